#include "embedding/ChannelErrors.h"
#include "embedding/MethodChannel.h"
#include "host/HardwareChannel.h"
#include "tests/support/Await.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <map>

using namespace quillo;

namespace {

// A fake /sys with only the DMI attribute files a case gives (content written as the kernel does, with
// a trailing line break).
class FakeSysfs
{
public:
    explicit FakeSysfs(const std::map<QString, QByteArray>& files)
    {
        QDir(m_root.path()).mkpath(QStringLiteral("class/dmi/id"));
        for (const auto& [name, content] : files) {
            QFile file(m_root.path() + QStringLiteral("/class/dmi/id/") + name);
            EXPECT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(content);
        }
    }
    QString root() const { return m_root.path(); }

private:
    QTemporaryDir m_root;
};

std::map<QString, QString> toStdMap(const EncodableValue& value)
{
    std::map<QString, QString> out;
    const EncodableMap* map = value.asMap();
    EXPECT_NE(map, nullptr);
    if (!map) return out;
    for (const auto& [key, item] : *map) {
        EXPECT_NE(key.asString(), nullptr);
        EXPECT_NE(item.asString(), nullptr);
        if (key.asString() && item.asString()) out[*key.asString()] = *item.asString();
    }
    return out;
}

struct CollectCase
{
    const char* name;
    std::map<QString, QByteArray> files;
    std::map<QString, QString> expected;
};

class CollectTest : public ::testing::TestWithParam<CollectCase>
{};

TEST_P(CollectTest, AnswersTheIdentifiersTheMachineOffers)
{
    const CollectCase& c = GetParam();
    FakeSysfs sysfs(c.files);
    BinaryMessenger messenger;
    registerHardwareChannel(messenger, sysfs.root());
    MethodChannel channel(messenger, QStringLiteral("tessaro/hardware"));

    const auto outcome = test::run(channel.invokeMethod(QStringLiteral("collect")));
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(toStdMap(*outcome.value), c.expected);
}

const QString uuid = QStringLiteral("4c4c4544-0042-3510-8052-b3c04f4e3632");

INSTANTIATE_TEST_SUITE_P(
    Dmi, CollectTest,
    ::testing::Values(
        CollectCase{"UuidAndProductSerial",
                    {{QStringLiteral("product_uuid"), uuid.toUtf8() + '\n'},
                     {QStringLiteral("product_serial"), "PF2ABC12\n"},
                     {QStringLiteral("board_serial"), "BOARD-9\n"}},
                    {{QStringLiteral("smbios_uuid"), uuid}, {QStringLiteral("board_serial"), QStringLiteral("PF2ABC12")}}},
        CollectCase{"BoardSerialWhenNoProductSerial",
                    {{QStringLiteral("product_uuid"), uuid.toUtf8() + '\n'}, {QStringLiteral("board_serial"), "BOARD-9\n"}},
                    {{QStringLiteral("smbios_uuid"), uuid}, {QStringLiteral("board_serial"), QStringLiteral("BOARD-9")}}},
        CollectCase{"BoardSerialWhenProductSerialBlank",
                    {{QStringLiteral("product_serial"), " \n"}, {QStringLiteral("board_serial"), "BOARD-9\n"}},
                    {{QStringLiteral("board_serial"), QStringLiteral("BOARD-9")}}},
        CollectCase{"OnlyUuidWithoutSerials",
                    {{QStringLiteral("product_uuid"), uuid.toUtf8() + '\n'}},
                    {{QStringLiteral("smbios_uuid"), uuid}}},
        // Placeholders are the caller's to filter: passed exactly as read.
        CollectCase{"PlaceholderPassedAsRead",
                    {{QStringLiteral("product_serial"), "To Be Filled By O.E.M.\n"}},
                    {{QStringLiteral("board_serial"), QStringLiteral("To Be Filled By O.E.M.")}}},
        CollectCase{"NothingReadable", {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HardwareChannel, ArgumentsAreIgnored)
{
    FakeSysfs sysfs({{QStringLiteral("product_uuid"), uuid.toUtf8() + '\n'}});
    BinaryMessenger messenger;
    registerHardwareChannel(messenger, sysfs.root());
    MethodChannel channel(messenger, QStringLiteral("tessaro/hardware"));
    const auto outcome = test::run(channel.invokeMethod(
        QStringLiteral("collect"), EncodableMap{{QStringLiteral("verbose"), true}}));
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(toStdMap(*outcome.value), (std::map<QString, QString>{{QStringLiteral("smbios_uuid"), uuid}}));
}

TEST(HardwareChannel, MethodNamesAreComparedExactly)
{
    FakeSysfs sysfs({});
    BinaryMessenger messenger;
    registerHardwareChannel(messenger, sysfs.root());
    MethodChannel channel(messenger, QStringLiteral("tessaro/hardware"));
    const auto outcome = test::run(channel.invokeMethod(QStringLiteral("Collect")));
    EXPECT_TRUE(outcome.errorAs<MethodNotImplemented>().has_value());
}

} // namespace
