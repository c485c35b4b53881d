/*
 * Checks which identifiers the "collect" call answers, with a temporary directory in place of
 * /sys. FakeSysfs writes the attribute files and hands out sources that point into it; the channel
 * tests register the handler with these, call it through a MethodChannel on the same messenger and
 * compare the whole answer as a std::map. The machine identity tests call the derivation or the
 * collector directly. They cover the rule that an identifier derived from the machine id fills the
 * smbios_uuid key when no product UUID can be read.
 */
#include "host/HardwareChannel.h"

#include "embedding/ChannelErrors.h"
#include "embedding/MethodChannel.h"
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
    // The directory is made first because QFile creates files but no directories. It exists for an
    // empty map too, so such a case has an id directory with nothing in it.
    explicit FakeSysfs(const std::map<QString, QByteArray>& files)
    {
        QDir(m_root.path()).mkpath(QStringLiteral("class/dmi/id"));
        for (const auto& [name, content] : files) {
            QFile file(m_root.path() + QStringLiteral("/class/dmi/id/") + name);
            // EXPECT and not ASSERT: a failed ASSERT returns from the function, which GoogleTest
            // does not allow in a constructor.
            EXPECT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(content);
        }
    }
    QString root() const { return m_root.path(); }
    // Machine ids are looked for inside the fake tree only, never on the machine running the test.
    HardwareSources sources() const
    {
        return HardwareSources{root(), {root() + QStringLiteral("/etc/machine-id")}};
    }
    void writeMachineId(const QByteArray& content) const
    {
        // Opening with WriteOnly truncates, so a second call would replace the id. Without a call
        // the path in sources() names a file that does not exist.
        QDir(m_root.path()).mkpath(QStringLiteral("etc"));
        QFile file(m_root.path() + QStringLiteral("/etc/machine-id"));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    }

private:
    // Owns the tree and deletes it on destruction, so the object has to outlive each call that
    // reads from its sources.
    QTemporaryDir m_root;
};

// Makes the answer comparable as a whole, so that a surplus key fails a test just like a wrong
// value. An answer that is no map gives an empty result; an entry whose key or value is not text
// is left out. Both have already failed the test through the EXPECTs, and the checks after them
// only prevent a null dereference.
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

// One machine and its answer: files maps attribute file names to their raw content, expected maps
// answer keys to texts. A key left out of expected must also be absent from the answer.
struct CollectCase
{
    // Becomes part of the test's name, so it must be unique within the suite and consist of
    // letters, digits or underscores.
    const char* name;
    std::map<QString, QByteArray> files;
    std::map<QString, QString> expected;
};

class CollectTest : public ::testing::TestWithParam<CollectCase>
{
};

TEST_P(CollectTest, AnswersTheIdentifiersTheMachineOffers)
{
    const CollectCase& c = GetParam();
    FakeSysfs sysfs(c.files);
    BinaryMessenger messenger;
    registerHardwareChannel(messenger, sysfs.sources());
    // The call reaches the handler only if messenger and channel name both match those of the
    // registration.
    MethodChannel channel(messenger, QStringLiteral("tessaro/hardware"));

    const auto outcome = test::run(channel.invokeMethod(QStringLiteral("collect")));
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(toStdMap(*outcome.value), c.expected);
}

// Written as the answer is expected to give it, so file content and answer differ only in the line
// break.
const QString uuid = QStringLiteral("4c4c4544-0042-3510-8052-b3c04f4e3632");

// The board_serial key carries the product serial if there is one, and the board's own serial
// otherwise. With both files present "PF2ABC12" wins over "BOARD-9"; a product serial of " \n"
// counts as blank, so "BOARD-9" is used. No case writes a machine id, which is why smbios_uuid is
// absent wherever product_uuid is.
INSTANTIATE_TEST_SUITE_P(
    Dmi, CollectTest,
    ::testing::Values(CollectCase{"UuidAndProductSerial",
                                  {{QStringLiteral("product_uuid"), uuid.toUtf8() + '\n'},
                                   {QStringLiteral("product_serial"), "PF2ABC12\n"},
                                   {QStringLiteral("board_serial"), "BOARD-9\n"}},
                                  {{QStringLiteral("smbios_uuid"), uuid},
                                   {QStringLiteral("board_serial"), QStringLiteral("PF2ABC12")}}},
                      CollectCase{"BoardSerialWhenNoProductSerial",
                                  {{QStringLiteral("product_uuid"), uuid.toUtf8() + '\n'},
                                   {QStringLiteral("board_serial"), "BOARD-9\n"}},
                                  {{QStringLiteral("smbios_uuid"), uuid},
                                   {QStringLiteral("board_serial"), QStringLiteral("BOARD-9")}}},
                      CollectCase{"BoardSerialWhenProductSerialBlank",
                                  {{QStringLiteral("product_serial"), " \n"},
                                   {QStringLiteral("board_serial"), "BOARD-9\n"}},
                                  {{QStringLiteral("board_serial"), QStringLiteral("BOARD-9")}}},
                      CollectCase{"OnlyUuidWithoutSerials",
                                  {{QStringLiteral("product_uuid"), uuid.toUtf8() + '\n'}},
                                  {{QStringLiteral("smbios_uuid"), uuid}}},
                      // Placeholders are the caller's to filter: passed exactly as read.
                      CollectCase{
                          "PlaceholderPassedAsRead",
                          {{QStringLiteral("product_serial"), "To Be Filled By O.E.M.\n"}},
                          {{QStringLiteral("board_serial"), QStringLiteral("To Be Filled By O.E.M.")}}},
                      CollectCase{"NothingReadable", {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HardwareChannel, ArgumentsAreIgnored)
{
    FakeSysfs sysfs({{QStringLiteral("product_uuid"), uuid.toUtf8() + '\n'}});
    BinaryMessenger messenger;
    registerHardwareChannel(messenger, sysfs.sources());
    MethodChannel channel(messenger, QStringLiteral("tessaro/hardware"));
    const auto outcome = test::run(
        channel.invokeMethod(QStringLiteral("collect"), EncodableMap{{QStringLiteral("verbose"), true}}));
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(toStdMap(*outcome.value), (std::map<QString, QString>{{QStringLiteral("smbios_uuid"), uuid}}));
}

// A machine id and the identifier derived from it for "app.quillo.Quillo", computed apart with Python's
// hmac module.
const QByteArray machineId = "0123456789abcdef0123456789abcdef";
// Kept as a literal, so a change to the derivation fails here instead of quietly giving the same
// machine a new identifier.
const QString derivedFromMachineId = QStringLiteral("9f14f7ed-0b2e-448c-9eb8-380011bf043b");

TEST(MachineIdentity, DerivesTheApplicationScopedIdentifier)
{
    const std::optional<QString> id =
        machineScopedId(QString::fromLatin1(machineId), QStringLiteral("app.quillo.Quillo"));
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(*id, derivedFromMachineId);
    // Index 14 is the first character of the third group, where a UUID holds its version: 8
    // digits, a hyphen, 4 digits and a hyphen come before it.
    EXPECT_EQ(id->at(14), u'4');
    // Another application gets another identifier from the same machine.
    EXPECT_NE(machineScopedId(QString::fromLatin1(machineId), QStringLiteral("org.example.Other")), id);
}

TEST(MachineIdentity, RejectsTextsThatAreNoMachineId)
{
    // In turn: a word, an empty text, 16 digits where 32 are needed, nothing but zeros, and 32
    // characters of which the last, "g", is no hexadecimal digit.
    for (const char* text : {"uninitialized", "", "0123456789abcdef", "00000000000000000000000000000000",
                             "0123456789abcdef0123456789abcdeg"})
        EXPECT_FALSE(
            machineScopedId(QString::fromLatin1(text), QStringLiteral("app.quillo.Quillo")).has_value())
            << text;
}

TEST(MachineIdentity, UnreadableProductUuidFallsBackToTheMachineId)
{
    // There is no product_uuid file, so smbios_uuid can only come from the machine id, while the
    // serial is still read from its own file.
    FakeSysfs sysfs({{QStringLiteral("board_serial"), "BOARD-9\n"}});
    sysfs.writeMachineId(machineId + '\n');
    const auto answer = toStdMap(EncodableValue(collectHardwareIdentifiers(sysfs.sources())));
    EXPECT_EQ(answer,
              (std::map<QString, QString>{{QStringLiteral("smbios_uuid"), derivedFromMachineId},
                                          {QStringLiteral("board_serial"), QStringLiteral("BOARD-9")}}));
    // The raw machine id never leaves the machine.
    for (const auto& [key, value] : answer)
        EXPECT_FALSE(value.contains(QString::fromLatin1(machineId), Qt::CaseInsensitive))
            << key.toStdString();
}

TEST(MachineIdentity, AReadableProductUuidComesFirst)
{
    FakeSysfs sysfs({{QStringLiteral("product_uuid"), uuid.toUtf8() + '\n'}});
    // Both sources are present. The derived identifier must neither replace the UUID nor appear
    // beside it, which the comparison of whole maps shows.
    sysfs.writeMachineId(machineId + '\n');
    EXPECT_EQ(toStdMap(EncodableValue(collectHardwareIdentifiers(sysfs.sources()))),
              (std::map<QString, QString>{{QStringLiteral("smbios_uuid"), uuid}}));
}

TEST(MachineIdentity, NoMachineIdLeavesTheKeyOut)
{
    FakeSysfs sysfs({});
    // The file can be read, but its text is refused as a machine id. The key is then left out, not
    // filled with an empty value.
    sysfs.writeMachineId("uninitialized\n");
    EXPECT_TRUE(toStdMap(EncodableValue(collectHardwareIdentifiers(sysfs.sources()))).empty());
}

TEST(HardwareChannel, MethodNamesAreComparedExactly)
{
    FakeSysfs sysfs({});
    BinaryMessenger messenger;
    registerHardwareChannel(messenger, sysfs.sources());
    MethodChannel channel(messenger, QStringLiteral("tessaro/hardware"));
    // Differs from "collect" only in its first letter. The refusal has to be an error, since an
    // empty map is the regular answer of a machine that offers nothing.
    const auto outcome = test::run(channel.invokeMethod(QStringLiteral("Collect")));
    EXPECT_TRUE(outcome.errorAs<MethodNotImplemented>().has_value());
}

} // namespace
