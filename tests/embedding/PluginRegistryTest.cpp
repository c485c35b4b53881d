/*
 * Checks that the registry finds a plugin only when both its key and the interface it was
 * registered under match, lists its keys in the order of registration, and keeps the first plugin
 * of a key.
 */
#include "embedding/PluginRegistry.h"

#include <gtest/gtest.h>

using namespace quillo;

namespace {

struct Greeter
{
    virtual ~Greeter() = default;
    virtual QString greet() = 0;
};
struct Counter
{
    virtual ~Counter() = default;
    virtual int count() = 0;
};
// One object with two unrelated bases, whose subobjects lie at different addresses. A lookup that
// mixed up the two pointers would call the wrong function.
struct Both : Greeter, Counter
{
    QString greet() override { return QStringLiteral("hi"); }
    int count() override { return 3; }
};

TEST(PluginRegistry, LooksUpByKeyAndInterfaceInRegistrationOrder)
{
    BinaryMessenger messenger;
    PluginRegistry registry(messenger);
    auto both = std::make_shared<Both>();
    EXPECT_TRUE(registry.registerPlugin<Greeter>(QStringLiteral("greeter"), both));
    EXPECT_TRUE(registry.registerPlugin<Counter>(QStringLiteral("counter"), both));
    EXPECT_EQ(registry.keys(), (QStringList{QStringLiteral("greeter"), QStringLiteral("counter")}));

    ASSERT_NE(registry.plugin<Greeter>(QStringLiteral("greeter")), nullptr);
    EXPECT_EQ(registry.plugin<Greeter>(QStringLiteral("greeter"))->greet(), QStringLiteral("hi"));
    EXPECT_EQ(registry.plugin<Counter>(QStringLiteral("counter"))->count(), 3);
    // The object does implement Counter, but this key was registered as Greeter, so the answer is
    // null and not a cast.
    EXPECT_EQ(registry.plugin<Counter>(QStringLiteral("greeter")), nullptr);
    EXPECT_EQ(registry.plugin<Greeter>(QStringLiteral("missing")), nullptr);
    EXPECT_EQ(&registry.messenger(), &messenger);
}

TEST(PluginRegistry, SecondRegistrationUnderAKeyIsRefused)
{
    BinaryMessenger messenger;
    PluginRegistry registry(messenger);
    auto first = std::make_shared<Both>();
    EXPECT_TRUE(registry.registerPlugin<Greeter>(QStringLiteral("k"), first));
    EXPECT_FALSE(registry.registerPlugin<Greeter>(QStringLiteral("k"), std::make_shared<Both>()));
    // Compares addresses as Greeter pointers, to show that the refused call did not replace the
    // first object.
    EXPECT_EQ(registry.plugin<Greeter>(QStringLiteral("k")).get(), static_cast<Greeter*>(first.get()));
    EXPECT_EQ(registry.keys().size(), 1);
}

} // namespace
