/*
 * Follows a device report from the raw hardware identifiers to the PUT request that the service
 * receives. Identifiers are cleaned of noise and placeholders, hashed into a stable id in UUID
 * form, and sent together with facts about the machine. The fixture joins a method channel that
 * plays the hardware side, a store in a temporary directory that remembers ids, and a fake service
 * that records requests. When no usable identifier can be read, the reporter falls back to a
 * remembered hardware id, or else to an id derived from a stored installation id.
 */
#include "app/service/DeviceReporter.h"

#include "app/common/DisplayText.h"
#include "app/service/DeviceIdentity.h"
#include "app/vault/LocalStore.h"
#include "app/vault/VaultRepository.h"
#include "embedding/MethodChannel.h"
#include "tests/support/Await.h"
#include "tests/support/FakeAccountService.h"
#include "tests/support/FakeDeviceInfo.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestText.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace quillo;
using quillo::test::str;
using namespace std::chrono_literals;
using quillo::test::FakeAccountService;
using quillo::test::run;

namespace {

const QString kDevices = str(u"/api/devices/current");
// The expected ids and the full body below are literals that belong to this value and to kSerial;
// changing either one means working them out again.
const QString kUuid = str(u"4C4C4544-0042-3510-8052-B4C04F4E3732");
const QString kSerial = str(u"PF2ABCDE");

// --- cleanIdentifier ---

struct CleanCase
{
    const char* name;
    // Absent and blank input give the same empty result, so callers need only one check for a
    // missing identifier.
    std::optional<QString> input;
    QString expected;
};
void PrintTo(const CleanCase& c, std::ostream* os) { *os << c.name; }

class CleanIdentifier : public ::testing::TestWithParam<CleanCase>
{
};

TEST_P(CleanIdentifier, RemovesNoiseAndPlaceholders)
{
    EXPECT_EQ(cleanIdentifier(GetParam().input), GetParam().expected);
}

// Noise is removed before placeholders are recognised, which is why " Default string " is caught
// despite its blanks. Placeholders match in any case, and the O.E.M. phrase with or without dots.
// Real values keep their case: "AbC-123" is unchanged, and "  pf2abcde\r" followed by a NUL
// becomes "pf2abcde".
INSTANTIATE_TEST_SUITE_P(
    Values, CleanIdentifier,
    ::testing::Values(CleanCase{"absent", std::nullopt, QString()},
                      CleanCase{"kept_with_case", str(u"AbC-123"), str(u"AbC-123")},
                      CleanCase{"blanks_nul_cr", QString(str(u"  pf2abcde\r") + QChar(0)), str(u"pf2abcde")},
                      CleanCase{"oem_placeholder", str(u"To Be Filled By O.E.M."), QString()},
                      CleanCase{"oem_short", str(u"TO BE FILLED BY OEM"), QString()},
                      CleanCase{"default_string", str(u" Default string "), QString()},
                      CleanCase{"system_serial", str(u"System Serial Number"), QString()},
                      CleanCase{"zero", str(u"0"), QString()},
                      CleanCase{"not_available", str(u"Not Available"), QString()},
                      CleanCase{"zero_uuid", str(u"00000000-0000-0000-0000-000000000000"), QString()},
                      CleanCase{"ff_uuid", str(u"FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF"), QString()},
                      CleanCase{"only_noise", QString(QChar(0)) + str(u"\r "), QString()}),
    [](const auto& info) { return std::string(info.param.name); });

// --- derivedDeviceId ---

TEST(DerivedDeviceId, MatchesTheSha256Construction)
{
    // Expected values computed independently from SHA-256 of "A|B" with the version/variant bits set.
    EXPECT_EQ(derivedDeviceId(kUuid, kSerial), str(u"cff115b3-a795-4fb4-86dd-44bfb8fc4d88"));
    // One identifier is enough for an id, but the result differs from the one for both. A machine
    // whose serial becomes readable later would thus derive a new id.
    EXPECT_EQ(derivedDeviceId(kUuid, std::nullopt), str(u"2d1ac170-77b8-44c9-8941-d993b21db7f8"));
    EXPECT_EQ(derivedDeviceId(std::nullopt, kSerial), str(u"7f7b0e44-4e18-41e6-ae48-158160c20c50"));
    // A placeholder and a blank value both clean to nothing, and then there is no id at all rather
    // than a hash of nothing, which all such machines would share.
    EXPECT_FALSE(derivedDeviceId(str(u"unknown"), str(u"  ")).has_value());
}

TEST(DerivedDeviceId, IgnoresCaseAndNoiseAndCarriesVersionBits)
{
    // cleanIdentifier keeps the case, so the derivation itself has to level it.
    EXPECT_EQ(derivedDeviceId(kUuid.toLower(), str(u" pf2abcde\r")), derivedDeviceId(kUuid, kSerial));
    for (const QString& seed : {str(u"a"), str(u"b"), str(u"machine"), kUuid}) {
        const QString id = *derivedDeviceId(seed, std::nullopt);
        // Stops the test before the indexing below if the id is too short.
        ASSERT_EQ(id.size(), 36);
        // In the 8-4-4-4-12 layout the third group starts at 8+1+4+1 = 14, and its first digit is
        // the version.
        EXPECT_EQ(id.at(14), u'4');
        // The fourth group starts at 14+4+1 = 19. Its two top bits are fixed to 10, which leaves
        // the hex digits 8, 9, a and b.
        EXPECT_TRUE(QStringLiteral("89ab").contains(id.at(19))) << id.toStdString();
        EXPECT_EQ(id, id.toLower());
    }
}

// --- reportDevice ---

class DeviceReport : public ::testing::Test
{
protected:
    // Every test starts with both identifiers readable; a test that needs something else calls
    // setHardware again, which replaces the handler.
    DeviceReport() { setHardware({{str(u"smbios_uuid"), kUuid}, {str(u"board_serial"), kSerial}}); }

    // The host side of "collect": answers the given map, or an error when `fail` is set.
    void setHardware(QList<QPair<QString, QString>> entries, bool fail = false)
    {
        // Captured by value, because the handler is called long after setHardware has returned.
        host.setMethodCallHandler([entries, fail](const MethodCall& call, MethodResult result) {
            if (call.method != u"collect") return result.notImplemented();
            if (fail) return result.error(QStringLiteral("unavailable"));
            EncodableMap map;
            for (const auto& [k, v] : entries)
                map.emplace_back(EncodableValue(k), EncodableValue(v));
            result.success(EncodableValue(map));
        });
    }

    // Each call builds a new reporter over the same store, device and channel. Remembered ids
    // therefore carry over between calls, as after a restart, while anything held in the reporter
    // itself does not.
    DeviceReporter reporter()
    {
        return DeviceReporter(repository, device, package, messenger, {service.baseUrl(), 400ms});
    }

    nlohmann::ordered_json lastBody()
    {
        const auto puts = service.requests("PUT", kDevices);
        EXPECT_FALSE(puts.isEmpty());
        // The expectation above does not leave the function, so this return keeps last() from
        // being called on an empty list.
        if (puts.isEmpty()) return {};
        return nlohmann::ordered_json::parse(puts.last().body.toStdString());
    }

    // The order matters: the store needs the directory and the repository needs the store, and
    // destruction runs in reverse. A new directory per test keeps remembered ids from leaking
    // between tests.
    QTemporaryDir dir;
    LocalStore store{LocalStore::fixedDirectory(dir.path()), &VaultRepository::migrateVaults};
    VaultRepository repository{store};
    FakeAccountService service;
    test::FakeDeviceInfo device;
    PackageInformation package{str(u"quillo"), str(u"quillo"), str(u"1.2.3"), str(u"45")};
    BinaryMessenger messenger;
    // Stands in for the hardware side of the channel. The name must equal the one the reporter
    // calls, or every report would behave as if no handler were set.
    MethodChannel host{messenger, str(u"tessaro/hardware")};
};

TEST_F(DeviceReport, SendsTheFullBodyInOrderWithTheHardwareIdentity)
{
    // 345 minutes is 5 hours 45 minutes, so rounding to whole hours would show.
    device.offsetMinutes = 345;
    ASSERT_TRUE(run(reporter().reportDevice(str(u"tok-1"))).ok());

    const auto puts = service.requests("PUT", kDevices);
    ASSERT_EQ(puts.size(), 1);
    EXPECT_TRUE(puts[0].header("Authorization") == QByteArray("Bearer tok-1"));
    EXPECT_EQ(puts[0].header("Content-Type"), QByteArray("application/json"));
    // The whole body is compared as text, including member order. The id is the hash of both
    // identifiers, while hardware_info carries them in cleaned form. The memory size of
    // 17179869184 bytes is 16 GiB and does not fit into 32 bits.
    const std::string expected =
        R"({"installation_id":"cff115b3-a795-4fb4-86dd-44bfb8fc4d88","platform":"linux","hostname":"desk-7",)"
        R"("hardware_info":{"architecture":"x86_64","processor_count":8,"memory_bytes":17179869184,)"
        R"("smbios_uuid":"4C4C4544-0042-3510-8052-B4C04F4E3732","board_serial":"PF2ABCDE"},)"
        R"("manufacturer":"Dell Inc.","model":"OptiPlex 7080","os_name":"Debian GNU/Linux","os_version":"12",)"
        R"("is_physical_device":true,"identity_source":"hardware_sha256_v1","app_version":"1.2.3",)"
        R"("app_build":"45","locale":"zh_CN","timezone_offset_minutes":345})";
    EXPECT_EQ(puts[0].body.toStdString(), expected);
    // A successful reading is also stored, which the test with the failing channel further down
    // depends on.
    EXPECT_EQ(run(repository.readString(str(u"hardware_machine_id_v1"))).value->value_or(QString()),
              str(u"cff115b3-a795-4fb4-86dd-44bfb8fc4d88"));
}

TEST_F(DeviceReport, PlaceholdersFallBackToAStableInstallationIdentity)
{
    // Both values are placeholders, so neither one may reach the hash or the body.
    setHardware({{str(u"smbios_uuid"), str(u"00000000-0000-0000-0000-000000000000")},
                 {str(u"board_serial"), str(u"To Be Filled By O.E.M.")}});
    // Three hours behind UTC: the sign has to survive.
    device.offsetMinutes = -180;
    ASSERT_TRUE(run(reporter().reportDevice(std::nullopt)).ok());
    const auto first = lastBody();
    // An unusable identifier is left out of the body altogether, not sent as an empty string.
    EXPECT_FALSE(first["hardware_info"].contains("smbios_uuid"));
    EXPECT_FALSE(first["hardware_info"].contains("board_serial"));
    EXPECT_EQ(first["identity_source"], "installation_sha256_v1");
    EXPECT_EQ(first["timezone_offset_minutes"], -180);
    EXPECT_FALSE(service.requests("PUT", kDevices).last().header("Authorization").has_value());

    const auto stored = run(repository.readString(str(u"installation_id_v1"))).value->value_or(QString());
    ASSERT_EQ(stored.size(), 36);
    // The stored installation id itself is not sent; the service gets the id derived from it.
    EXPECT_EQ(QString::fromStdString(first["installation_id"].get<std::string>()),
              *derivedDeviceId(stored, std::nullopt));

    ASSERT_TRUE(run(reporter().reportDevice(QString())).ok()); // an empty token sends no header either
    // This report comes from a new reporter, so the equal id must come from the store.
    EXPECT_EQ(lastBody()["installation_id"], first["installation_id"]);
    EXPECT_FALSE(service.requests("PUT", kDevices).last().header("Authorization").has_value());
}

TEST_F(DeviceReport, RemembersTheHardwareIdentityWhenTheChannelLaterFails)
{
    ASSERT_TRUE(run(reporter().reportDevice(std::nullopt)).ok());
    // The first report has stored the hardware id; from here on the channel answers with an error.
    setHardware({}, true);
    ASSERT_TRUE(run(reporter().reportDevice(std::nullopt)).ok());
    const auto body = lastBody();
    // The remembered id keeps its hardware source, so the service still sees the same device. The
    // raw identifiers are missing because only the derived id was kept.
    EXPECT_EQ(body["identity_source"], "hardware_sha256_v1");
    EXPECT_EQ(body["installation_id"], "cff115b3-a795-4fb4-86dd-44bfb8fc4d88");
    EXPECT_FALSE(body["hardware_info"].contains("smbios_uuid"));
    EXPECT_FALSE(body["hardware_info"].contains("board_serial"));
}

TEST_F(DeviceReport, NoHardwareHandlerCountsAsNoIdentifiers)
{
    // An empty handler leaves the call unanswered by any host. The report must still succeed, and
    // with nothing remembered it uses the installation identity.
    host.setMethodCallHandler({});
    ASSERT_TRUE(run(reporter().reportDevice(std::nullopt)).ok());
    EXPECT_EQ(lastBody()["identity_source"], "installation_sha256_v1");
}

TEST_F(DeviceReport, OnlyAUuidIsHashedWithAnEmptySerialAndModelNameWinsWhenPresent)
{
    // The blank, the NUL and the lower case do not change the hash, which equals the one for kUuid
    // alone. The body carries the cleaned value in the case it was read.
    setHardware({{str(u"smbios_uuid"), str(u" ") + kUuid.toLower() + QChar(0)}});
    // Without a model name the body shows "OptiPlex 7080", as in the full-body test.
    device.facts.modelName = str(u"Dell OptiPlex");
    ASSERT_TRUE(run(reporter().reportDevice(std::nullopt)).ok());
    const auto body = lastBody();
    EXPECT_EQ(body["installation_id"], "2d1ac170-77b8-44c9-8941-d993b21db7f8");
    EXPECT_EQ(QString::fromStdString(body["hardware_info"]["smbios_uuid"].get<std::string>()),
              kUuid.toLower());
    EXPECT_EQ(body["model"], "Dell OptiPlex");
}

TEST_F(DeviceReport, FactsAreReadOncePerReporter)
{
    // One reporter is kept for both reports on purpose, since reporter() would build a new one
    // each time and the facts are held per object.
    const DeviceReporter one = reporter();
    ASSERT_TRUE(run(one.reportDevice(std::nullopt)).ok());
    ASSERT_TRUE(run(one.reportDevice(std::nullopt)).ok());
    EXPECT_EQ(device.factReads, 1);
}

TEST_F(DeviceReport, ErrorStatusAndTimeoutFailTheReport)
{
    service.script("PUT", kDevices, FakeAccountService::json(503, "{}"));
    const auto failed = run(reporter().reportDevice(std::nullopt));
    ASSERT_FALSE(failed.ok());
    // The status is part of the message, which makes it the only detail of the answer that reaches
    // the log.
    EXPECT_EQ(displayTextOf(failed.error), str(u"设备信息上报失败（503）"));

    service.script("PUT", kDevices, FakeAccountService::hang());
    // A timeout keeps its own type and is not turned into the message with a status. The fixture's
    // limit of 400 ms keeps the wait short.
    EXPECT_TRUE(run(reporter().reportDevice(std::nullopt)).errorAs<RequestTimeout>().has_value());
}

TEST_F(DeviceReport, BackgroundReportLogsItsFailureWithoutTheToken)
{
    // Has to exist before the report starts, or the line could be logged before anyone listens.
    test::LogCapture log;
    service.script("PUT", kDevices, FakeAccountService::json(500, "{}"));
    // Nothing is returned to wait on, so the log is the only place where the failure shows. The
    // reporter is a temporary, and the background work must hold its own copy of what it uses.
    startDeviceReport(reporter(), str(u"tok-secret-42"));
    ASSERT_TRUE(test::waitUntil([&] { return !log.lines().isEmpty(); }));
    EXPECT_EQ(log.lines().first(), str(u"Device report failed: 设备信息上报失败（500）"));
    EXPECT_FALSE(log.joined().contains(u"tok-secret-42"));
}

} // namespace
