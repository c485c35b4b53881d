/*
 * Exercises the update check from the HTTP request to the text a user reads. A checker talks to a
 * fake account service, whose recorded requests and scripted answers show what is sent and how
 * answers and failures are read. The text tests pass hand-made update infos to the functions that
 * word the gate and the dialogs, and the address tests use a launcher that records instead of
 * opening. Where a case table is used, one test body runs once per row.
 */
#include "app/service/UpdateChecker.h"

#include "app/common/DisplayText.h"
#include "app/platform/UrlLauncher.h"
#include "app/service/UpdateTexts.h"
#include "tests/support/Await.h"
#include "tests/support/FakeAccountService.h"
#include "tests/support/TestText.h"

#include <gtest/gtest.h>

using namespace quillo;
using quillo::test::str;
using namespace std::chrono_literals;
using quillo::test::FakeAccountService;
using quillo::test::run;

namespace {

const QString kUpdate = str(u"/api/app/update-check");

class UpdateCheck : public ::testing::Test
{
protected:
    // The returned checker is a temporary that lives to the end of the full expression, so it
    // outlasts the run() around its call. Storing the pending check and running it later would
    // leave it without its checker. The short 300ms matters to the never_answers case, which has
    // to end in a failure by itself.
    UpdateChecker checker() const { return UpdateChecker({service.baseUrl(), 300ms}); }
    FakeAccountService service;
};

TEST_F(UpdateCheck, SendsVersionAndPlatformWithoutAuthorization)
{
    ASSERT_TRUE(run(checker().checkForUpdate(str(u"1.0.0"))).ok());
    const auto requests = service.requests("POST", kUpdate);
    ASSERT_EQ(requests.size(), 1);
    // Compared byte for byte, so key order and the absence of spaces are part of the expectation.
    EXPECT_EQ(requests[0].body, QByteArray(R"({"current_version":"1.0.0","platform":"linux"})"));
    EXPECT_EQ(requests[0].header("Content-Type"), QByteArray("application/json"));
    EXPECT_FALSE(requests[0].header("Authorization").has_value());
}

struct ReadingCase
{
    const char* name;
    QByteArray body;
    UpdateInfo expected;
};
// GoogleTest finds this by argument-dependent lookup and prints the case name in failures, so it
// must stay in the namespace of its type.
void PrintTo(const ReadingCase& c, std::ostream* os) { *os << c.name; }

// The fixture already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would add a second Test base.
class UpdateReading : public UpdateCheck, public ::testing::WithParamInterface<ReadingCase>
{
};

TEST_P(UpdateReading, ReadsTheAnswer)
{
    service.setUpdateAnswer(200, GetParam().body);
    const auto outcome = run(checker().checkForUpdate(str(u"1.0.0")));
    ASSERT_TRUE(outcome.ok()) << displayTextOf(outcome.error).toStdString();
    const UpdateInfo& info = *outcome.value;
    const UpdateInfo& want = GetParam().expected;
    EXPECT_EQ(info.hasUpdate, want.hasUpdate);
    EXPECT_EQ(info.forceUpdate, want.forceUpdate);
    EXPECT_EQ(info.latestVersion, want.latestVersion);
    EXPECT_EQ(info.minSupportedVersion, want.minSupportedVersion);
    EXPECT_EQ(info.downloadUrl, want.downloadUrl);
    EXPECT_EQ(info.releaseNotes, want.releaseNotes);
}

// Flags count only as the JSON value true: the text "true" and the number 1 both read as false, as
// does a missing flag. Texts are more lenient: 2 becomes "2", 1.5 becomes "1.5" and true becomes
// "true". A missing or null optional member stays nullopt, and the unknown member extra is
// ignored.
INSTANTIATE_TEST_SUITE_P(
    Answers, UpdateReading,
    ::testing::Values(
        ReadingCase{
            "full",
            R"({"latest_version":"2.1.0","has_update":true,"force_update":true,"min_supported_version":"2.0.0",
                        "download_url":"https://x.example/q.deb","release_notes":"修复问题","extra":1})",
            {true, true, str(u"2.1.0"), str(u"2.0.0"), str(u"https://x.example/q.deb"), str(u"修复问题")}},
        ReadingCase{"flags_must_be_json_true",
                    R"({"latest_version":"2","has_update":"true","force_update":1})",
                    {false, false, str(u"2"), std::nullopt, std::nullopt, std::nullopt}},
        ReadingCase{
            "number_version_and_nulls",
            R"({"latest_version":2,"has_update":false,"force_update":true,"min_supported_version":null,"download_url":null})",
            {false, true, str(u"2"), std::nullopt, std::nullopt, std::nullopt}},
        ReadingCase{"non_text_members_as_text",
                    R"({"latest_version":"3","min_supported_version":1.5,"release_notes":true})",
                    {false, false, str(u"3"), str(u"1.5"), std::nullopt, str(u"true")}}),
    [](const auto& info) { return std::string(info.param.name); });

struct FailingCase
{
    const char* name;
    FakeAccountService::Answer answer;
    std::optional<QString> message; // absent: a failure that is not ours (parser, transport)
};
void PrintTo(const FailingCase& c, std::ostream* os) { *os << c.name; }

class UpdateFailure : public UpdateCheck, public ::testing::WithParamInterface<FailingCase>
{
};

TEST_P(UpdateFailure, FailsTheCheckAndTheMandatoryCheckOnlyLogs)
{
    // Two checks follow and the second must meet the same failure, so the scripted answer has to
    // outlast the first request.
    service.script("POST", kUpdate, GetParam().answer, -1);
    const auto outcome = run(checker().checkForUpdate(str(u"1.0.0")));
    ASSERT_FALSE(outcome.ok());
    if (GetParam().message) {
        EXPECT_EQ(displayTextOf(outcome.error), *GetParam().message);
    }

    // A failed check becomes a success with an empty inner optional. The outer value belongs to
    // the outcome; the inner one says whether there is an answer to act on.
    const auto mandatory = run(checker().runMandatoryUpdateCheck(str(u"1.0.0")));
    ASSERT_TRUE(mandatory.ok());
    EXPECT_FALSE(mandatory.value->has_value());
}

// Status 503 or 400 fails with the service's detail text, or with a general message when there is
// none. With status 200, a missing or empty latest_version and an empty body share one message.
INSTANTIATE_TEST_SUITE_P(
    Answers, UpdateFailure,
    ::testing::Values(
        FailingCase{"status_503_with_detail", FakeAccountService::json(503, R"({"detail":"维护中"})"),
                    str(u"维护中")},
        FailingCase{"status_400_without_detail", FakeAccountService::json(400, "{}"), str(u"请求失败")},
        FailingCase{"missing_latest_version", FakeAccountService::json(200, R"({"has_update":true})"),
                    str(u"服务器返回的更新信息无效")},
        FailingCase{"empty_latest_version", FakeAccountService::json(200, R"({"latest_version":""})"),
                    str(u"服务器返回的更新信息无效")},
        FailingCase{"empty_body", FakeAccountService::json(200, ""), str(u"服务器返回的更新信息无效")},
        FailingCase{"html_body", FakeAccountService::json(200, "<html>"), std::nullopt},
        FailingCase{"never_answers", FakeAccountService::hang(), std::nullopt},
        FailingCase{"connection_closed", FakeAccountService::closeConnection(), std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpdateCheck, MandatoryCheckGivesTheAnswerForTheGateToDecide)
{
    // The check hands on has_update false together with force_update true as they came, without
    // reconciling them.
    service.setUpdateAnswer(200, R"({"latest_version":"2.0","has_update":false,"force_update":true})");
    const auto outcome = run(checker().runMandatoryUpdateCheck(str(u"1.0.0")));
    ASSERT_TRUE(outcome.ok());
    ASSERT_TRUE(outcome.value->has_value());
    EXPECT_TRUE((*outcome.value)->forceUpdate);
    // The manual check of the same answer says "up to date" with the service's version.
    const UpdateDialogText dialog = manualCheckDialog(**outcome.value, str(u"1.0.0"));
    // In the manual dialog has_update decides: false means up to date even though force_update is
    // true.
    EXPECT_EQ(dialog.title, str(u"已是最新版本"));
    EXPECT_EQ(dialog.message, str(u"你当前使用的是最新版本（2.0）。"));
    EXPECT_FALSE(dialog.offerDownload);
}

// --- Texts ---

UpdateInfo info(bool has, bool force, std::optional<QString> min, std::optional<QString> url,
                std::optional<QString> notes)
{
    return {has, force, str(u"2.0.0"), std::move(min), std::move(url), std::move(notes)};
}

TEST(UpdateTexts, GateBody)
{
    EXPECT_EQ(updateGateTitle(), str(u"需要更新后继续使用"));
    EXPECT_EQ(updateGateBody(info(true, true, str(u"1.5.0"), str(u"https://d.example"), str(u"说明\n")),
                             str(u"1.0.0")),
              str(u"当前版本：1.0.0\n最低支持版本：1.5.0\n下载地址：https://d.example\n更新说明：说明"));
    // Without a minimum version the latest, 2.0.0, takes its place. An empty address counts as
    // absent and drops its line.
    EXPECT_EQ(updateGateBody(info(false, true, std::nullopt, str(u""), std::nullopt), str(u"1.0.0")),
              str(u"当前版本：1.0.0\n最低支持版本：2.0.0"));
}

TEST(UpdateTexts, ManualDialogs)
{
    const auto forced =
        manualCheckDialog(info(true, true, std::nullopt, str(u"https://d.example"), str(u"n")), str(u"1.0"));
    EXPECT_EQ(forced.title, str(u"需要强制更新"));
    EXPECT_EQ(forced.message, str(u"当前版本：1.0\n最低支持版本：2.0.0\n下载地址：https://d.example"));
    EXPECT_TRUE(forced.offerDownload);

    const auto fresh = manualCheckDialog(
        info(true, false, std::nullopt, str(u"https://d.example"), str(u"新功能\n")), str(u"1.0"));
    EXPECT_EQ(fresh.title, str(u"发现新版本"));
    // Only the ends are trimmed: a line break inside stays where the notes put it.
    EXPECT_EQ(fresh.message,
              str(u"当前版本：1.0\n最新版本：2.0.0\n更新说明：新功能\n\n下载地址：https://d.example"));
    EXPECT_TRUE(fresh.offerDownload);

    // Here the notes' line break ends the whole message and is trimmed; in the case above it stood
    // before the address line and left an empty line there.
    const auto noAddress =
        manualCheckDialog(info(true, false, std::nullopt, std::nullopt, str(u"说明\n")), str(u"1.0"));
    EXPECT_EQ(noAddress.message, str(u"当前版本：1.0\n最新版本：2.0.0\n更新说明：说明"));
    EXPECT_FALSE(noAddress.offerDownload);

    const auto failed = manualCheckFailureDialog(str(u"维护中"));
    EXPECT_EQ(failed.title, str(u"检查更新失败"));
    EXPECT_EQ(failed.message, str(u"请稍后再试。\n维护中"));
}

// --- Download address ---

class RecordingLauncher : public UrlLauncher
{
public:
    bool result = true;
    QList<QUrl> opened;
    bool openUrl(const QUrl& url) override
    {
        opened.append(url);
        return result;
    }
};

struct UrlCase
{
    const char* name;
    QString address;
    bool valid;
};
void PrintTo(const UrlCase& c, std::ostream* os) { *os << c.name; }

class DownloadUrl : public ::testing::TestWithParam<UrlCase>
{
};

TEST_P(DownloadUrl, OnlyHttpsWithHostIsOpened)
{
    RecordingLauncher launcher;
    if (GetParam().valid) {
        EXPECT_NO_THROW(openDownloadUrl(launcher, GetParam().address));
        ASSERT_EQ(launcher.opened.size(), 1);
        EXPECT_EQ(launcher.opened[0], QUrl(GetParam().address.trimmed()));
    } else {
        try {
            openDownloadUrl(launcher, GetParam().address);
            // Reached when nothing was thrown; without it, a call that silently did nothing would
            // pass.
            ADD_FAILURE() << "opened";
        } catch (const QuilloError& e) {
            EXPECT_EQ(e.message(), str(u"下载地址必须使用 HTTPS。"));
        }
        EXPECT_TRUE(launcher.opened.isEmpty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, DownloadUrl,
    ::testing::Values(UrlCase{"https", str(u"https://d.example/q.deb"), true},
                      UrlCase{"blanks_around", str(u"  https://d.example/q.deb \n"), true},
                      UrlCase{"upper_case_scheme", str(u"HTTPS://d.example/"), true},
                      UrlCase{"http", str(u"http://d.example/q.deb"), false},
                      UrlCase{"no_host", str(u"https:///path"), false},
                      UrlCase{"file", str(u"file:///etc/passwd"), false},
                      UrlCase{"javascript", str(u"javascript:alert(1)"), false},
                      UrlCase{"not_a_url", str(u"下载"), false}, UrlCase{"empty", QString(), false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DownloadUrl, PlatformFailureHasItsOwnMessage)
{
    RecordingLauncher launcher;
    // The address itself is acceptable, so the launcher's false return is what causes the failure,
    // and its message differs from that of a refused address.
    launcher.result = false;
    try {
        openDownloadUrl(launcher, str(u"https://d.example"));
        ADD_FAILURE() << "no failure";
    } catch (const QuilloError& e) {
        EXPECT_EQ(e.message(), str(u"无法打开下载地址。"));
    }
}

} // namespace
