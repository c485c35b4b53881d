#pragma once

#include "app/service/AuthTypes.h"
#include "app/service/HttpClient.h"
#include "app/service/ServiceErrors.h"

#include <QCoroTask>
#include <QString>

#include <chrono>
#include <exception>
#include <nlohmann/json_fwd.hpp>

namespace quillo {

// How the system talks to the account service: framing, time limits, decoding, and how failures
// become messages a screen shows unchanged.
//
// A small value: create one wherever needed with `ApiClient()` (the process-wide base URL) or, in
// tests, `ApiClient(u"http://127.0.0.1:port"_s, shortTimeouts)`. It holds no token or connection, and
// a request keeps working when the ApiClient that started it is gone.
//
// Every authentication request raises ApiException with the user's message on failure (including
// time-outs and connection failures); `fetchCurrentEmail` passes RequestTimeout and ConnectionFailure
// through unchanged. Nothing here stores anything: completing a sign-in is SignIn.h.
// Time limits of the authentication requests; tests shorten them.
struct ApiTimeouts
{
    std::chrono::milliseconds postJson{60'000};
    std::chrono::milliseconds currentUser{15'000};
};

class ApiClient
{
public:
    using Timeouts = ApiTimeouts;

    ApiClient();
    explicit ApiClient(QString baseUrl, Timeouts timeouts = {});

    const QString& baseUrl() const { return m_baseUrl; }
    const Timeouts& timeouts() const { return m_timeouts; }

    // The base-URL rule: trim the setting, fall back to `builtInDefault` when that leaves nothing, then
    // drop every trailing "/".
    static QString normalizeBaseUrl(const QString& setting, const QString& builtInDefault);
    // The build's setting, unless the environment variable QUILLO_SERVICE_BASE_URL names another service
    // (a self-hosted one, or a test's); normalised once per process.
    static const QString& serviceBaseUrl();
    // The rule behind serviceBaseUrl(): a blank `environmentValue` leaves the build's setting in force.
    static QString serviceBaseUrlFrom(const QString& environmentValue);

    // --- Authentication requests ---
    // Named registerAccount because `register` is a reserved word.
    QCoro::Task<EmailVerification> registerAccount(QString email, QString password) const;
    QCoro::Task<AuthSession> verifyEmail(QString email, QString password, QString code) const;
    QCoro::Task<EmailVerification> resendVerification(QString email, QString password) const;
    QCoro::Task<AuthSession> login(QString email, QString password) const;
    QCoro::Task<PasswordResetTicket> requestPasswordReset(QString email) const;
    QCoro::Task<> resetPassword(QString email, QString resetCode, QString newPassword) const;
    QCoro::Task<> changePassword(QString accessToken, QString oldPassword, QString newPassword) const;
    // The e-mail of the token's user, or empty text when the answer has none.
    QCoro::Task<QString> fetchCurrentEmail(QString accessToken) const;

    // --- Building blocks ---
    // POST with a time limit; a time-out or connection failure becomes an ApiException.
    QCoro::Task<HttpResponse> postJson(QString url, QByteArray body, HttpHeaders headers) const;
    // Empty body → {}; not UTF-8 or not JSON → ApiException; a non-object → {}.
    static nlohmann::ordered_json decodeJsonObject(const HttpResponse& response);
    // For a status of 400 or more: the ApiException the caller throws.
    static ApiException errorFromResponse(const HttpResponse& response, const nlohmann::ordered_json& object);
    // Reads a token answer; QuilloError "服务器返回的认证信息无效" when token or e-mail is missing.
    static AuthSession sessionFromResponse(const nlohmann::ordered_json& object);

    // The header "Authorization" with the bearer token.
    static QPair<QByteArray, QByteArray> bearerHeader(const QString& accessToken);
    static QPair<QByteArray, QByteArray> jsonContentType();

private:
    QString m_baseUrl;
    Timeouts m_timeouts;
};

} // namespace quillo
