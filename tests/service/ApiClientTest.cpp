/*
 * Checks how the service client turns settings, HTTP answers and exceptions into the values and
 * texts that callers see. Most request tests script an answer into a local FakeAccountService,
 * point an ApiClient or a plain HttpRequest at its base URL, and let run wait for the task; the
 * outcome then holds a value or an exception pointer. The decoding and display tests call the
 * helpers directly with hand-built responses, parsed JSON or exceptions. An answer has to be
 * scripted before its request is run, and a count of -1 keeps it in force for repeated attempts.
 */
#include "app/service/ApiClient.h"

#include "app/common/DisplayText.h"
#include "app/service/RemoteAccounts.h"
#include "app/service/UpdateChecker.h"
#include "tests/support/Await.h"
#include "tests/support/FakeAccountService.h"
#include "tests/support/TestText.h"

#include <QTcpServer>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace quillo;
using quillo::test::str;
using namespace std::chrono_literals;
using quillo::test::FakeAccountService;
using quillo::test::run;

namespace {

// --- Base URL ---

struct BaseUrlCase
{
    // Becomes the last part of the GoogleTest name, so it must be unique within the table and use
    // only letters, digits and underscores.
    const char* name;
    QString setting;
    QString expected;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// struct. Without it a failing case would be printed as raw bytes.
void PrintTo(const BaseUrlCase& c, std::ostream* os) { *os << c.name; }

class BaseUrl : public ::testing::TestWithParam<BaseUrlCase>
{
};

TEST_P(BaseUrl, IsTrimmedDefaultedAndLosesTrailingSlashes)
{
    // The default differs from every setting in the table, so getting it back proves that the
    // fallback was taken.
    EXPECT_EQ(ApiClient::normalizeBaseUrl(GetParam().setting, str(u"https://default.example")),
              GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rule, BaseUrl,
    ::testing::Values(
        BaseUrlCase{"plain", str(u"https://a.example"), str(u"https://a.example")},
        BaseUrlCase{"blanks_and_two_slashes", str(u"  https://a.example/api// \n"),
                    str(u"https://a.example/api")},
        BaseUrlCase{"only_white_space", str(u" \t\u3000\uFEFF "), str(u"https://default.example")},
        BaseUrlCase{"empty", QString(), str(u"https://default.example")},
        BaseUrlCase{"loopback_http", str(u"http://127.0.0.1:8080/"), str(u"http://127.0.0.1:8080")}),
    [](const auto& info) { return std::string(info.param.name); });

// The table cases register as Rule/BaseUrl and the plain tests as BaseUrl, so the filter BaseUrl.*
// runs only the plain ones.
TEST(BaseUrl, BuildSettingIsNormalisedOnce)
{
    const QString& url = ApiClient::serviceBaseUrl();
    EXPECT_FALSE(url.isEmpty());
    EXPECT_FALSE(url.endsWith(u'/'));
    // Equal addresses, not just equal texts, show that both calls return the same stored string.
    EXPECT_EQ(&url, &ApiClient::serviceBaseUrl());
    EXPECT_EQ(ApiClient().baseUrl(), url);
}

TEST(BaseUrl, EnvironmentNamesAnotherServiceOnlyWhenNotBlank)
{
    const QString built = ApiClient::serviceBaseUrlFrom(QString());
    // The expected value is built from the same macro as the program, so the test holds whatever
    // service address the build sets.
    EXPECT_EQ(built, ApiClient::normalizeBaseUrl(QStringLiteral(QUILLO_SERVICE_BASE_URL),
                                                 str(u"https://api.quillo.app")));
    // A blank override counts as none, while a real one gets the same trimming and slash removal
    // as the build setting.
    EXPECT_EQ(ApiClient::serviceBaseUrlFrom(str(u" \t\n")), built);
    EXPECT_EQ(ApiClient::serviceBaseUrlFrom(str(u" http://127.0.0.1:8181// ")),
              str(u"http://127.0.0.1:8181"));
}

// --- Failure mapping of authentication requests ---

struct FailureCase
{
    const char* name;
    FakeAccountService::Answer answer;
    // Expected both as the exception's own message and as the text from displayTextOf.
    QString message;
    // Zero stands for no usable waiting time in the answer.
    qint64 retryAfterSeconds;
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

// Sends status, body and headers as given, for rows whose body is not valid JSON.
FakeAccountService::Answer raw(int status, QByteArray body, HttpHeaders headers = {})
{
    return {status, std::move(body), std::move(headers), FakeAccountService::Behaviour::Answer};
}

// Used when the body is empty, or is JSON without a usable detail text.
const QString kInvalidRequest = str(u"请求参数无效，请检查输入内容");
// Used when a body is present but cannot be decoded as JSON, even with status 200.
const QString kUnavailable = str(u"服务暂时不可用，请稍后重试");

// The body is judged before the status: HTML gives the same message with 200 as with 502. A detail
// text is shown as it is, an object gives its message member (the number 42 becomes "42"), and
// null or an array falls back to kInvalidRequest. For the waiting time an integer
// retry_after_seconds of 30 beats a Retry-After header of 90; the header counts alone, whatever
// its case, but a date in it or a quoted "30" in the member gives 0.
std::vector<FailureCase> failureCases()
{
    using F = FakeAccountService;
    return {
        {"status_500_empty_body", raw(500, {}), kInvalidRequest, 0},
        {"html_body_with_200", raw(200, "<html><body>Bad gateway</body></html>"), kUnavailable, 0},
        {"html_body_with_502", raw(502, "<html>oops</html>"), kUnavailable, 0},
        {"body_not_utf8", raw(400, "{\"detail\":\"\xff\xfe\"}"), kUnavailable, 0},
        {"detail_text", F::json(400, R"({"detail":"邮箱格式不正确"})"), str(u"邮箱格式不正确"), 0},
        {"detail_message_member", F::json(429, R"({"detail":{"message":"请求过于频繁"}})"),
         str(u"请求过于频繁"), 0},
        {"detail_message_not_text", F::json(400, R"({"detail":{"message":42}})"), str(u"42"), 0},
        {"detail_null", F::json(400, R"({"detail":null})"), kInvalidRequest, 0},
        {"detail_array", F::json(400, R"({"detail":[{"msg":"x"}]})"), kInvalidRequest, 0},
        {"retry_member_beats_header",
         F::json(429, R"({"detail":{"retry_after_seconds":30}})", {{"Retry-After", "90"}}), kInvalidRequest,
         30},
        {"retry_header_alone", F::json(429, R"({"detail":"slow down"})", {{"retry-after", " 90 "}}),
         str(u"slow down"), 90},
        {"retry_header_http_date",
         F::json(429, R"({"detail":"x"})", {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}), str(u"x"), 0},
        {"retry_member_not_integer", F::json(429, R"({"detail":{"retry_after_seconds":"30"}})"),
         kInvalidRequest, 0},
        {"error_body_array", F::json(400, R"([1,2])"), kInvalidRequest, 0},
        {"success_body_array_has_no_session", F::json(200, R"([{"access_token":"t"}])"),
         str(u"服务器返回的认证信息无效"), 0},
        {"success_without_user", F::json(200, R"({"access_token":"t"})"), str(u"服务器返回的认证信息无效"),
         0},
        {"answer_never_comes", F::hang(), str(u"请求超时，请检查网络后重试；已收到邮件可继续验证"), 0},
        {"connection_closed", F::closeConnection(), str(u"网络连接失败，请检查网络后重试"), 0},
    };
}

class LoginFailure : public ::testing::TestWithParam<FailureCase>
{
protected:
    // GoogleTest builds a new fixture for each case, so no scripted answer reaches the next one.
    FakeAccountService service;
};

TEST_P(LoginFailure, BecomesTheUsersMessage)
{
    // The count of -1 matters for the closed connection, where a resend must meet the same answer.
    service.script("POST", str(u"/api/auth/login"), GetParam().answer, -1);
    // The short limits let the row without an answer end quickly; the other rows have to be
    // answered within the same 300 ms.
    const ApiClient client(service.baseUrl(), {300ms, 300ms});
    const auto outcome = run(client.login(str(u"a@example.com"), str(u"pw")));
    ASSERT_FALSE(outcome.ok());
    std::optional<QString> text;
    // Rethrowing is how the type behind an exception_ptr is reached. Only ApiException carries a
    // waiting time and a verification, so those checks sit in its handler. An exception of neither
    // type leaves the test body and fails it.
    try {
        std::rethrow_exception(outcome.error);
    } catch (const ApiException& e) {
        text = e.message();
        EXPECT_EQ(e.retryAfterSeconds(), GetParam().retryAfterSeconds);
        EXPECT_FALSE(e.verification().has_value());
    } catch (const QuilloError& e) {
        text = e.message(); // the plain failure of a token answer without session
    }
    EXPECT_EQ(text, GetParam().message);
    EXPECT_EQ(displayTextOf(outcome.error), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(Mapping, LoginFailure, ::testing::ValuesIn(failureCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LoginFailure, RefusedConnectionIsANetworkFailure)
{
    quint16 port = 0;
    {
        // Port 0 lets the system choose a free port. The inner scope closes the listener again, so
        // the later connection to that port finds nobody listening.
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
        port = probe.serverPort();
    }
    const ApiClient client(QStringLiteral("http://127.0.0.1:%1").arg(port), {2000ms, 2000ms});
    // errorAs gives an empty optional when the failure has another type, so the assertion also
    // checks the type.
    const auto error = run(client.login(str(u"a@example.com"), str(u"pw"))).errorAs<ApiException>();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->message(), str(u"网络连接失败，请检查网络后重试"));
}

TEST(ErrorFromResponse, VerificationRequiredAloneUsesDefaults)
{
    // The body stays empty because the decoded object is passed separately; only the status and
    // headers come from the response.
    HttpResponse response{403, {{"Retry-After", "45"}}, {}};
    const auto object = nlohmann::ordered_json::parse(R"({"detail":{"verification_required":true}})");
    const ApiException e = ApiClient::errorFromResponse(response, object);
    EXPECT_EQ(e.message(), kInvalidRequest);
    // Without retry_after_seconds in the detail, the 45 comes from the header. It also serves
    // below as the resend delay, because resend_after_seconds is absent too.
    EXPECT_EQ(e.retryAfterSeconds(), 45);
    ASSERT_TRUE(e.verification().has_value());
    EXPECT_EQ(e.verification()->email, QString());
    // The verification has its own default text, which differs from the exception's
    // kInvalidRequest.
    EXPECT_EQ(e.verification()->message, str(u"请完成邮箱验证"));
    EXPECT_EQ(e.verification()->expiresInSeconds, 0);
    EXPECT_EQ(e.verification()->resendAfterSeconds, 45);
    EXPECT_FALSE(e.verification()->codeSent);
    EXPECT_FALSE(e.verification()->session.has_value());
}

TEST(ErrorFromResponse, VerificationMembersAreRead)
{
    HttpResponse response{403, {}, {}};
    // The three times 300, 20 and 5 all differ, so members read into the wrong field would show.
    // The resend delay takes its own 20 here and not the retry value.
    const auto object = nlohmann::ordered_json::parse(
        R"({"detail":{"verification_required":true,"email":"u@x.cn","message":"先验证","expires_in_seconds":300,
            "resend_after_seconds":20,"code_sent":true,"retry_after_seconds":5,"code":"unverified"}})");
    const ApiException e = ApiClient::errorFromResponse(response, object);
    EXPECT_EQ(e.message(), str(u"先验证"));
    EXPECT_EQ(e.retryAfterSeconds(), 5);
    ASSERT_TRUE(e.verification().has_value());
    EXPECT_EQ(e.verification()->email, str(u"u@x.cn"));
    EXPECT_EQ(e.verification()->expiresInSeconds, 300);
    EXPECT_EQ(e.verification()->resendAfterSeconds, 20);
    EXPECT_TRUE(e.verification()->codeSent);
}

TEST(ErrorFromResponse, VerificationRequiredMustBeExactlyTrue)
{
    // The JSON text "true" is not the boolean true, so the answer remains an ordinary failure.
    const auto object = nlohmann::ordered_json::parse(R"({"detail":{"verification_required":"true"}})");
    EXPECT_FALSE(ApiClient::errorFromResponse(HttpResponse{403, {}, {}}, object).verification().has_value());
}

// --- Sync requests ---

struct SyncStatusCase
{
    const char* name;
    int status;
    // Affects 404 alone: the 403 and 500 rows set it and still expect a failure.
    bool allowNotFound;
    std::optional<QString> category; // absent: the response is returned
};
void PrintTo(const SyncStatusCase& c, std::ostream* os) { *os << c.name; }

class SyncStatus : public ::testing::TestWithParam<SyncStatusCase>
{
protected:
    FakeAccountService service;
};

TEST_P(SyncStatus, IsChecked)
{
    service.script("DELETE", str(u"/api/accounts/x"), FakeAccountService::json(GetParam().status, "{}"));
    // Method and path must match the scripted pair, or the fake would not give the answer under
    // test.
    HttpRequest request{"DELETE", QUrl(service.baseUrl() + u"/api/accounts/x"), {}, {}};
    const auto outcome = run(sendSyncRequest(request, GetParam().allowNotFound, 2000ms));
    if (!GetParam().category) {
        ASSERT_TRUE(outcome.ok());
        EXPECT_EQ(outcome.value->status, GetParam().status);
    } else {
        const auto failure = outcome.errorAs<SyncFailure>();
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(failure->category(), *GetParam().category);
    }
}

// 401 and 403 share the auth category, 409 has its own, and the remaining failures count as
// server. The two 404 rows differ only in the flag, which turns the failure into a returned
// response.
INSTANTIATE_TEST_SUITE_P(Statuses, SyncStatus,
                         ::testing::Values(SyncStatusCase{"ok_200", 200, false, {}},
                                           SyncStatusCase{"no_content_204", 204, false, {}},
                                           SyncStatusCase{"unauthorized_401", 401, false, SyncCategory::auth},
                                           SyncStatusCase{"forbidden_403", 403, true, SyncCategory::auth},
                                           SyncStatusCase{"conflict_409", 409, false, SyncCategory::conflict},
                                           SyncStatusCase{"not_found_404", 404, false, SyncCategory::server},
                                           SyncStatusCase{"not_found_404_allowed", 404, true, {}},
                                           SyncStatusCase{"server_500", 500, true, SyncCategory::server},
                                           SyncStatusCase{"bad_request_400", 400, false,
                                                          SyncCategory::server}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SyncRequest, TimeoutAndConnectionFailureAreToldApart)
{
    FakeAccountService service;
    HttpRequest request{"GET", QUrl(service.baseUrl() + u"/api/accounts"), {}, {}};
    service.script("GET", str(u"/api/accounts"), FakeAccountService::hang());
    EXPECT_TRUE(run(sendSyncRequest(request, false, 200ms)).errorAs<RequestTimeout>().has_value());

    // The network layer resends once on a connection closed before any answer: close every attempt.
    FakeAccountService closing;
    closing.script("GET", str(u"/api/accounts"), FakeAccountService::closeConnection(), -1);
    request.url = QUrl(closing.baseUrl() + u"/api/accounts");
    // The limit is generous so that the closed connection ends the request, not the clock.
    const auto closed = run(sendSyncRequest(request, false, 2000ms));
    EXPECT_TRUE(closed.errorAs<ConnectionFailure>().has_value());
    // Guards the type relation as well: if ConnectionFailure derived from RequestTimeout, a caller
    // could no longer tell them apart.
    EXPECT_FALSE(closed.errorAs<RequestTimeout>().has_value());
}

// --- Update-check decoding ---

TEST(LenientDecoding, EmptyAndNonObjectBodiesGiveEmptyObjectMalformedThrows)
{
    // Valid JSON of the wrong kind is replaced by an empty object, so callers can look up members
    // without checking the type. Only text that cannot be parsed throws.
    EXPECT_TRUE(decodeJsonObjectLenient(HttpResponse{200, {}, {}}).empty());
    EXPECT_TRUE(decodeJsonObjectLenient(HttpResponse{200, {}, "[1]"}).is_object());
    EXPECT_TRUE(decodeJsonObjectLenient(HttpResponse{200, {}, "\"x\""}).empty());
    EXPECT_THROW(decodeJsonObjectLenient(HttpResponse{200, {}, "<html>"}), std::exception);
}

TEST(ErrorDetailText, ReadsDetailInAnyForm)
{
    using nlohmann::ordered_json;
    // A detail that is not text is written out as compact JSON, and null or a missing member gives
    // the default. This differs from the login mapping above, where an array becomes
    // kInvalidRequest.
    EXPECT_EQ(errorDetailText(ordered_json::parse(R"({"detail":"维护中"})")), str(u"维护中"));
    EXPECT_EQ(errorDetailText(ordered_json::parse(R"({"detail":{"a":1}})")), str(u"{\"a\":1}"));
    EXPECT_EQ(errorDetailText(ordered_json::parse(R"({"detail":null})")), str(u"请求失败"));
    EXPECT_EQ(errorDetailText(ordered_json::object()), str(u"请求失败"));
}

// --- Display text ---

TEST(DisplayText, OwnFailuresShowTheirMessageOthersLoseTheFirstExceptionPrefix)
{
    EXPECT_EQ(displayTextOf(std::make_exception_ptr(ApiException(str(u"邮箱或密码错误"), 3))),
              str(u"邮箱或密码错误"));
    EXPECT_EQ(displayTextOf(std::make_exception_ptr(FormatError(str(u"无效的二维码")))),
              str(u"无效的二维码"));
    EXPECT_EQ(displayTextOf(std::make_exception_ptr(QuilloError(str(u"当前未登录。")))),
              str(u"当前未登录。"));
    // Only the leading "Exception: " is removed; the second one belongs to the message and stays.
    EXPECT_EQ(
        displayTextOf(std::make_exception_ptr(std::runtime_error("Exception: disk full, Exception: again"))),
        str(u"disk full, Exception: again"));
    EXPECT_EQ(displayTextOf(std::make_exception_ptr(std::runtime_error("plain"))), str(u"plain"));
    // A thrown int has no message to read, so the general text for unknown errors appears.
    EXPECT_EQ(displayTextOf(std::make_exception_ptr(42)), str(u"未知错误"));
}

} // namespace
