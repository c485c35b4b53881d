/*
 * Runs the account requests of ApiClient against a FakeAccountService and checks both directions:
 * what the client makes of the answer, and what the service received. The fake holds users, tokens
 * and codes of its own, so a test either prepares that state and takes the built-in answer, or
 * scripts an answer to reach a special case. Request bodies are compared as exact text, which
 * makes the order of the JSON members part of the expectation. Failures arrive in the outcome as
 * exceptions and are examined through errorAs or displayTextOf.
 */
#include "app/common/DisplayText.h"
#include "app/service/ApiClient.h"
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

const QString kEmail = str(u"lin@example.com");
// The blanks inside and at the end are deliberate: a client that trimmed passwords would fail the
// body comparisons.
const QString kPassword = str(u"Secret pass 1 ");

class AuthRequests : public ::testing::Test
{
protected:
    // Must be declared before the client, whose initialiser asks it for the base URL; members are
    // initialised in order of declaration.
    FakeAccountService service;
    ApiClient client{service.baseUrl(), {2000ms, 2000ms}};

    // Returns the request sent to a path and fails the test unless there was exactly one, so it
    // has to be called before a second request goes to the same path.
    FakeAccountService::Request onlyRequest(const char* path)
    {
        // /api/auth/me is looked up as GET and every other path as POST. QByteArrayView makes this
        // a comparison of characters; two plain char pointers would compare addresses.
        const auto requests = service.requests(path == QByteArrayView("/api/auth/me") ? "GET" : "POST",
                                               QString::fromLatin1(path));
        // ASSERT macros need a function returning void, so the test goes on after a mismatch;
        // value(0) then yields a default request instead of reading past an empty list.
        EXPECT_EQ(requests.size(), 1);
        return requests.value(0);
    }
};

TEST_F(AuthRequests, RegisterWaitingForVerificationSendsEmailAndPasswordInOrder)
{
    const auto outcome = run(client.registerAccount(kEmail, kPassword));
    ASSERT_TRUE(outcome.ok());
    // Nothing is scripted here, so these values are the fake's own registration answer.
    EXPECT_EQ(outcome.value->email, kEmail);
    EXPECT_EQ(outcome.value->message, str(u"验证码已发送至邮箱"));
    EXPECT_EQ(outcome.value->expiresInSeconds, 600);
    EXPECT_EQ(outcome.value->resendAfterSeconds, 60);
    EXPECT_TRUE(outcome.value->codeSent);
    EXPECT_FALSE(outcome.value->session.has_value());

    const auto request = onlyRequest("/api/auth/register");
    EXPECT_EQ(request.header("Content-Type"), QByteArray("application/json"));
    EXPECT_FALSE(request.header("Authorization").has_value());
    // Comparing inside EXPECT_TRUE means a failure shows the expression, not the body that was
    // received.
    EXPECT_TRUE(request.body == R"({"email":"lin@example.com","password":"Secret pass 1 "})");
}

TEST_F(AuthRequests, RegisterAnswerWithoutMembersUsesDefaults)
{
    // With no members to read, the address comes from the request, the code lasts 600 seconds,
    // resending needs no wait, and the code counts as sent.
    service.script("POST", str(u"/api/auth/register"), FakeAccountService::json(200, "{}"));
    const auto outcome = run(client.registerAccount(kEmail, kPassword));
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(outcome.value->email, kEmail);
    EXPECT_EQ(outcome.value->message, str(u"验证码已发送"));
    EXPECT_EQ(outcome.value->expiresInSeconds, 600);
    EXPECT_EQ(outcome.value->resendAfterSeconds, 0);
    EXPECT_TRUE(outcome.value->codeSent);
}

TEST_F(AuthRequests, RegisterThatSignsInAtOnceCarriesTheSession)
{
    service.setRegistrationSignsIn(true);
    const auto outcome = run(client.registerAccount(kEmail, kPassword));
    ASSERT_TRUE(outcome.ok());
    ASSERT_TRUE(outcome.value->session.has_value());
    EXPECT_EQ(outcome.value->session->email, kEmail);
    EXPECT_FALSE(outcome.value->session->accessToken.isEmpty());
    EXPECT_EQ(outcome.value->message, str(u"注册成功"));
    // A registration that signs in at once has nothing left to verify, so the validity is 0 and
    // not the default of 600. codeSent is true all the same, so callers must look at the session
    // to tell the two results apart.
    EXPECT_EQ(outcome.value->expiresInSeconds, 0);
    EXPECT_TRUE(outcome.value->codeSent);
}

TEST_F(AuthRequests, RegisterWithTokenButNoUserFails)
{
    // A token without a user is an error, whereas an answer without either is read as waiting for
    // verification.
    service.script("POST", str(u"/api/auth/register"),
                   FakeAccountService::json(200, R"({"access_token":"t"})"));
    const auto outcome = run(client.registerAccount(kEmail, kPassword));
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(displayTextOf(outcome.error), str(u"服务器返回的认证信息无效"));
}

TEST_F(AuthRequests, VerifyEmailGivesTheSessionAndSendsTheCode)
{
    // The third argument false adds the account as unverified, which lets the check on the
    // verified flag show a change.
    service.addUser(kEmail, kPassword, false);
    const auto outcome = run(
        client.verifyEmail(kEmail, kPassword, QString::fromLatin1(FakeAccountService::kVerificationCode)));
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(outcome.value->email, kEmail);
    EXPECT_TRUE(service.user(kEmail)->verified);
    const auto request = onlyRequest("/api/auth/verify-email");
    // The code comes before the password here, although the call takes them the other way round.
    // The literal 246810 has to match kVerificationCode.
    EXPECT_TRUE(request.body ==
                R"({"email":"lin@example.com","verification_code":"246810","password":"Secret pass 1 "})");
}

TEST_F(AuthRequests, WrongVerificationCodeIsTheServicesMessage)
{
    service.addUser(kEmail, kPassword, false);
    // Any code other than kVerificationCode would do; the text checked below is the one the
    // service sends.
    const auto error = run(client.verifyEmail(kEmail, kPassword, str(u"000000"))).errorAs<ApiException>();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->message(), str(u"验证码错误或已过期"));
}

TEST_F(AuthRequests, ResendVerificationReadsTheAnswerWithDefaults)
{
    service.addUser(kEmail, kPassword, false);
    // An explicit false must win over the default of true, while the missing members still get
    // their defaults. The default message is the one for resending, not the one used by
    // registration.
    service.script("POST", str(u"/api/auth/resend-verification"),
                   FakeAccountService::json(200, R"({"code_sent":false})"));
    const auto outcome = run(client.resendVerification(kEmail, kPassword));
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(outcome.value->email, kEmail);
    EXPECT_EQ(outcome.value->message, str(u"验证码已重新发送"));
    EXPECT_EQ(outcome.value->expiresInSeconds, 600);
    EXPECT_FALSE(outcome.value->codeSent);
    const auto request = onlyRequest("/api/auth/resend-verification");
    EXPECT_TRUE(request.body == R"({"email":"lin@example.com","password":"Secret pass 1 "})");
}

TEST_F(AuthRequests, LoginGivesTheSessionAsTheServiceSpellsTheEmail)
{
    service.addUser(kEmail, kPassword);
    // The scripted address differs from the typed one only in case, so the check shows that the
    // session keeps the service's spelling.
    service.script(
        "POST", str(u"/api/auth/login"),
        FakeAccountService::json(200, R"({"access_token":"abc","user":{"email":"Lin@Example.com"}})"));
    const auto outcome = run(client.login(str(u"lin@example.com"), kPassword));
    ASSERT_TRUE(outcome.ok());
    EXPECT_TRUE(outcome.value->accessToken == str(u"abc"));
    EXPECT_EQ(outcome.value->email, str(u"Lin@Example.com"));
}

TEST_F(AuthRequests, LoginOfUnverifiedAccountCarriesTheVerification)
{
    service.addUser(kEmail, kPassword, false);
    // Correct credentials for an unverified account still give a failure. The exception carries
    // the data needed to continue with verification, so callers should look at it before showing
    // just the message.
    const auto error = run(client.login(kEmail, kPassword)).errorAs<ApiException>();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->message(), str(u"请先完成邮箱验证"));
    ASSERT_TRUE(error->verification().has_value());
    EXPECT_EQ(error->verification()->email, kEmail);
    EXPECT_EQ(error->verification()->resendAfterSeconds, 60);
    EXPECT_TRUE(error->verification()->codeSent);
}

TEST_F(AuthRequests, ForgotPasswordReadsMessageAndResetCode)
{
    // No user was added: the fake answers a reset request for an unknown address too.
    const auto outcome = run(client.requestPasswordReset(kEmail));
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(outcome.value->message, str(u"重置验证码已发送"));
    EXPECT_EQ(outcome.value->resetCode, QString::fromLatin1(FakeAccountService::kResetCode));
    EXPECT_TRUE(onlyRequest("/api/auth/forgot-password").body == R"({"email":"lin@example.com"})");
}

TEST_F(AuthRequests, ForgotPasswordEmptyAnswer)
{
    service.script("POST", str(u"/api/auth/forgot-password"), FakeAccountService::json(200, "{}"));
    const auto outcome = run(client.requestPasswordReset(kEmail));
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(outcome.value->message, str(u"请求已完成"));
    // The message has a default but the code has none, so an absent code remains distinguishable
    // from one that was sent.
    EXPECT_FALSE(outcome.value->resetCode.has_value());
}

TEST_F(AuthRequests, ResetPasswordChangesThePassword)
{
    service.addUser(kEmail, kPassword);
    ASSERT_TRUE(
        run(client.resetPassword(kEmail, QString::fromLatin1(FakeAccountService::kResetCode), str(u"new pw")))
            .ok());
    // Reads the fake's stored account, which proves that the new password arrived and not merely
    // that the answer was a success.
    EXPECT_TRUE(service.user(kEmail)->password == str(u"new pw"));
    // Has to come before the second reset below, since onlyRequest accepts a single request per
    // path.
    EXPECT_TRUE(onlyRequest("/api/auth/reset-password").body ==
                R"({"email":"lin@example.com","reset_code":"135790","new_password":"new pw"})");
    // Shows that the success above depended on the right code.
    EXPECT_FALSE(run(client.resetPassword(kEmail, str(u"999999"), str(u"x"))).ok());
}

TEST_F(AuthRequests, ChangePasswordSendsBearerToken)
{
    service.addUser(kEmail, kPassword);
    // The fake must have issued the token, because it rejects unknown ones, as the next test
    // relies on.
    const QString token = service.issueToken(kEmail);
    ASSERT_TRUE(run(client.changePassword(token, kPassword, str(u"next"))).ok());
    const auto request = onlyRequest("/api/auth/change-password");
    EXPECT_TRUE(request.header("Authorization") == "Bearer " + token.toUtf8());
    EXPECT_EQ(request.header("Content-Type"), QByteArray("application/json"));
    // The body names no account; the service finds it through the bearer token.
    EXPECT_TRUE(request.body == R"({"old_password":"Secret pass 1 ","new_password":"next"})");
    EXPECT_TRUE(service.user(kEmail)->password == str(u"next"));
}

TEST_F(AuthRequests, ChangePasswordWithRejectedTokenIsAnOrdinaryFailure)
{
    // The token was never issued. The rejection arrives as an ApiException with the service's
    // text, unlike sendSyncRequest, which reports 401 as a SyncFailure in the auth category.
    const auto error =
        run(client.changePassword(str(u"stale"), kPassword, str(u"next"))).errorAs<ApiException>();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->message(), str(u"登录已过期"));
}

TEST_F(AuthRequests, FetchCurrentEmailUsesGetWithBearer)
{
    service.addUser(kEmail, kPassword);
    const QString token = service.issueToken(kEmail);
    const auto outcome = run(client.fetchCurrentEmail(token));
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(*outcome.value, kEmail);
    const auto request = onlyRequest("/api/auth/me");
    EXPECT_TRUE(request.header("Authorization") == "Bearer " + token.toUtf8());
    // As a GET request it sends the token in the header and no body.
    EXPECT_TRUE(request.body.isEmpty());
}

TEST_F(AuthRequests, FetchCurrentEmailPassesTimeoutAndConnectionFailureThroughUnmapped)
{
    // Only the second limit is lowered to 200 ms; the first stays as in the fixture.
    const ApiClient quick(service.baseUrl(), {2000ms, 200ms});
    service.script("GET", str(u"/api/auth/me"), FakeAccountService::hang());
    // The original exception type is kept here, while login turns the same events into an
    // ApiException with a message for the user.
    EXPECT_TRUE(run(quick.fetchCurrentEmail(str(u"t"))).errorAs<RequestTimeout>().has_value());
    service.script("GET", str(u"/api/auth/me"), FakeAccountService::json(200, "{}"));
    const auto empty = run(quick.fetchCurrentEmail(str(u"t")));
    ASSERT_TRUE(empty.ok());
    // An answer without an address is a success with an empty string, so callers have to check for
    // that themselves.
    EXPECT_EQ(*empty.value, QString());
    // The closed connection has to be repeated because the network layer tries once more before
    // giving up.
    service.script("GET", str(u"/api/auth/me"), FakeAccountService::closeConnection(), -1);
    EXPECT_TRUE(run(quick.fetchCurrentEmail(str(u"t"))).errorAs<ConnectionFailure>().has_value());
}

TEST_F(AuthRequests, RequestOutlivesTheClientThatStartedIt)
{
    service.addUser(kEmail, kPassword);
    // The temporary client is destroyed at the end of this statement, before run drives the task
    // to its end. The task therefore has to own whatever it needs, such as the base URL and
    // limits; a reference to the client would dangle.
    auto task = ApiClient(service.baseUrl()).login(kEmail, kPassword);
    const auto outcome = run(std::move(task));
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(outcome.value->email, kEmail);
}

} // namespace
