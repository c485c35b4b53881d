/*
 * Carries out the account service's authentication requests and turns the answers into sessions,
 * verification states or messages for the user. A public request packs its arguments into an
 * AuthCall and awaits authRequest, which sends it, decodes the body with decodeJsonObject and
 * throws what errorFromResponse builds for a status of 400 or more. What comes back is a JSON
 * object that sessionFromResponse or pendingVerification reads, with defaults for absent fields.
 * The client holds just a base URL and time limits, and both travel as a copy inside the AuthCall.
 */
#include "app/service/ApiClient.h"

#include "app/common/Json.h"
#include "app/common/JsonFields.h"
#include "app/common/Text.h"

#include <nlohmann/json.hpp>

namespace quillo {

using nlohmann::ordered_json;
using namespace std::chrono_literals;
namespace jf = json_fields;

namespace {

// A POST that timed out may still have reached the service, hence the hint that an e-mail already
// received can be used.
const QString kAuthTimeoutMessage = QStringLiteral("请求超时，请检查网络后重试；已收到邮件可继续验证");
const QString kConnectionMessage = QStringLiteral("网络连接失败，请检查网络后重试");
const QString kUnavailableMessage = QStringLiteral("服务暂时不可用，请稍后重试");
const QString kInvalidRequestMessage = QStringLiteral("请求参数无效，请检查输入内容");
const QString kVerifyFirstMessage = QStringLiteral("请完成邮箱验证");
const QString kInvalidSessionMessage = QStringLiteral("服务器返回的认证信息无效");

// Compact output. With the replace handler, text that is not valid UTF-8 gets a replacement
// character; the default handler would throw from dump() instead.
QByteArray jsonBody(const ordered_json& object)
{
    return QByteArray::fromStdString(object.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
}

std::string utf8(const QString& text) { return text.toStdString(); }

// A "Retry-After" header holding whole seconds; an HTTP date or anything else gives none.
std::optional<qint64> retryAfterHeader(const HttpResponse& response)
{
    const std::optional<QByteArray> header = response.header("Retry-After");
    if (!header) return std::nullopt;
    const QByteArray value = header->trimmed();
    if (value.isEmpty()) return std::nullopt;
    // The digit test comes first because toLongLong would also accept a sign: "120" gives 120,
    // while "-5" and "1.5" give none.
    for (const char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    bool ok = false;
    const qint64 seconds = value.toLongLong(&ok);
    // A run of digits too long for 64 bits clears ok and counts as no header, not as a huge wait.
    return ok ? std::optional<qint64>(seconds) : std::nullopt;
}

// The shared road of every authentication request: send, decode, raise the service's error.
enum class Verb { Get, Post };

struct AuthCall
{
    // A copy, so that the request does not depend on the caller's ApiClient. postJson is a member
    // coroutine and runs on this copy, which lives in authRequest's frame until the answer is in.
    ApiClient client;
    Verb verb;
    // Not owned: the text must outlive the request, which the string literals passed below do. It
    // starts with "/", as it is appended directly to the base URL.
    const char* path;
    ordered_json body;
    std::optional<QString> accessToken;
};

// Takes the call by value so that it sits in the coroutine frame; the references below point into
// that frame and stay valid across each co_await.
QCoro::Task<ordered_json> authRequest(AuthCall call)
{
    const ApiClient& client = call.client;
    const Verb verb = call.verb;
    const QString path = QString::fromLatin1(call.path);
    const ordered_json& body = call.body;
    const std::optional<QString>& accessToken = call.accessToken;
    HttpHeaders headers;
    if (verb == Verb::Post) headers.append(ApiClient::jsonContentType());
    if (accessToken) headers.append(ApiClient::bearerHeader(*accessToken));
    // Arguments are named locals: g++ 12 destroys temporaries inside a co_await expression twice.
    const QString url = client.baseUrl() + path;
    HttpResponse response;
    if (verb == Verb::Post) {
        QByteArray payload = jsonBody(body);
        response = co_await client.postJson(url, std::move(payload), std::move(headers));
    } else {
        // GET bypasses postJson and uses the shorter currentUser limit. RequestTimeout and
        // ConnectionFailure are deliberately absent from the handlers below, so they reach the
        // caller as they are and it can tell "offline" from "refused".
        HttpRequest request{QByteArrayLiteral("GET"), QUrl(url), std::move(headers), {}};
        try {
            response = co_await sendHttpRequest(std::move(request), client.timeouts().currentUser);
        } catch (const RedirectRefused&) {
            throw ApiException(kUnavailableMessage);
        } catch (const FormatError&) {
            throw ApiException(kUnavailableMessage);
        } catch (const InsecureAddress& e) {
            throw ApiException(e.message());
        }
    }
    // Decoding precedes the status test because the error text is in the body. As a result, a 502
    // carrying an HTML page fails here with the "unavailable" message and does not get as far as
    // errorFromResponse.
    ordered_json object = ApiClient::decodeJsonObject(response);
    if (response.status >= 400) throw ApiClient::errorFromResponse(response, object);
    co_return object;
}

// Reads a successful answer, so the defaults assume that a code went out: codeSent is true and it
// lasts 600 seconds. The address the user typed stands in when the service does not repeat it.
EmailVerification pendingVerification(const ordered_json& answer, const QString& sentEmail,
                                      const QString& defaultMessage)
{
    EmailVerification verification;
    verification.email = jf::textForm(answer, "email").value_or(sentEmail);
    verification.message = jf::textForm(answer, "message").value_or(defaultMessage);
    verification.expiresInSeconds = jf::integer(answer, "expires_in_seconds").value_or(600);
    verification.resendAfterSeconds = jf::integer(answer, "resend_after_seconds").value_or(0);
    verification.codeSent = jf::boolean(answer, "code_sent").value_or(true);
    return verification;
}

} // namespace

ApiClient::ApiClient() : ApiClient(serviceBaseUrl()) {}

// Stores the address as given, without normalizeBaseUrl: a trailing "/" here would produce
// "//api/..." once a path is appended.
ApiClient::ApiClient(QString baseUrl, Timeouts timeouts) : m_baseUrl(std::move(baseUrl)), m_timeouts(timeouts)
{
}

QString ApiClient::normalizeBaseUrl(const QString& setting, const QString& builtInDefault)
{
    QString url = trimText(setting);
    if (url.isEmpty()) url = builtInDefault;
    // A loop rather than a pattern: every start reads this, and a regular expression would bring its
    // engine into the process for one character.
    while (url.endsWith(QLatin1Char('/')))
        url.chop(1);
    return url;
}

QString ApiClient::serviceBaseUrlFrom(const QString& environmentValue)
{
    // Order of precedence: the environment value, then the build's macro, then the fixed address.
    // The macro has to expand to a string literal, because QStringLiteral pastes a prefix onto it.
    const QString built =
        normalizeBaseUrl(QStringLiteral(QUILLO_SERVICE_BASE_URL), QStringLiteral("https://api.quillo.app"));
    return normalizeBaseUrl(environmentValue, built);
}

const QString& ApiClient::serviceBaseUrl()
{
    // The environment is read at the first call; changing the variable later in the process has no
    // effect.
    static const QString url = serviceBaseUrlFrom(qEnvironmentVariable("QUILLO_SERVICE_BASE_URL"));
    return url;
}

QPair<QByteArray, QByteArray> ApiClient::bearerHeader(const QString& accessToken)
{
    return {QByteArrayLiteral("Authorization"), "Bearer " + accessToken.toUtf8()};
}

QPair<QByteArray, QByteArray> ApiClient::jsonContentType()
{
    return {QByteArrayLiteral("Content-Type"), QByteArrayLiteral("application/json")};
}

// Translates transport failures only. A status of 400 or more returns as an ordinary response, and
// the caller has to check it. The arguments are taken by value because the coroutine may outlive
// the caller's variables.
QCoro::Task<HttpResponse> ApiClient::postJson(QString url, QByteArray body, HttpHeaders headers) const
{
    const std::chrono::milliseconds timeout = m_timeouts.postJson;
    HttpRequest request{QByteArrayLiteral("POST"), QUrl(url), std::move(headers), std::move(body)};
    try {
        HttpResponse response = co_await sendHttpRequest(std::move(request), timeout);
        co_return response;
    } catch (const RequestTimeout&) {
        throw ApiException(kAuthTimeoutMessage);
    } catch (const ConnectionFailure&) {
        throw ApiException(kConnectionMessage);
    } catch (const RedirectRefused&) {
        throw ApiException(kUnavailableMessage);
    } catch (const FormatError&) {
        throw ApiException(kUnavailableMessage);
    } catch (const InsecureAddress& e) {
        throw ApiException(e.message());
    }
}

ordered_json ApiClient::decodeJsonObject(const HttpResponse& response)
{
    if (response.body.isEmpty()) return ordered_json::object();
    ordered_json value;
    try {
        // Strict: malformed UTF-8 is refused rather than patched.
        const QString text = decodeUtf8Strict(response.body);
        // Both checks run ahead of the parser, so a FormatError from either one ends the decoding
        // before any value is built.
        checkJsonDepth(std::string_view(response.body.constData(), size_t(response.body.size())));
        value = ordered_json::parse(text.toStdString());
    } catch (const FormatError&) {
        throw ApiException(kUnavailableMessage);
    } catch (const ordered_json::parse_error&) {
        throw ApiException(kUnavailableMessage);
    }
    // Callers can then look up fields without testing the type first. A login answered with []
    // becomes {}, and sessionFromResponse rejects it for its missing token.
    if (!value.is_object()) return ordered_json::object();
    return value;
}

ApiException ApiClient::errorFromResponse(const HttpResponse& response, const ordered_json& object)
{
    const auto detailIt = object.is_object() ? object.find("detail") : object.end();
    // A null "detail" counts as absent. The pointer refers into `object`, so it is good only
    // within this call; what is returned holds copies.
    const ordered_json* detail = (detailIt != object.end() && !detailIt->is_null()) ? &*detailIt : nullptr;
    // Stays empty unless "detail" is an object, so the lookups below fall through to their
    // defaults. A "detail" that is a list, for instance, ends in the general "invalid request"
    // message.
    const ordered_json info = (detail && detail->is_object()) ? *detail : ordered_json::object();

    // The body's figure wins over the Retry-After header; 0 stands for "no wait given".
    std::optional<qint64> retry = jf::integer(info, "retry_after_seconds");
    if (!retry) retry = retryAfterHeader(response);
    const qint64 retryAfterSeconds = retry.value_or(0);

    QString message;
    if (detail && detail->is_string())
        message = QString::fromStdString(detail->get<std::string>());
    else
        message = jf::textForm(info, "message").value_or(kInvalidRequestMessage);

    std::optional<EmailVerification> verification;
    // The comparison with true also handles a missing flag, since an empty optional is not equal
    // to true.
    if (jf::boolean(info, "verification_required") == true) {
        EmailVerification v;
        v.email = jf::textForm(info, "email").value_or(QString());
        v.message = jf::textForm(info, "message").value_or(kVerifyFirstMessage);
        // Unlike pendingVerification, an error answer is not taken as proof that a code was sent:
        // the defaults here are 0 seconds and false.
        v.expiresInSeconds = jf::integer(info, "expires_in_seconds").value_or(0);
        // With no resend time of its own, the screen waits as long as the error asks: a
        // Retry-After of 30 makes both values 30.
        v.resendAfterSeconds = jf::integer(info, "resend_after_seconds").value_or(retryAfterSeconds);
        v.codeSent = jf::boolean(info, "code_sent").value_or(false);
        verification = v;
    }
    return ApiException(message, retryAfterSeconds, verification);
}

AuthSession ApiClient::sessionFromResponse(const ordered_json& object)
{
    AuthSession session;
    session.accessToken = jf::textForm(object, "access_token").value_or(QString());
    if (object.is_object()) {
        const auto user = object.find("user");
        if (user != object.end()) session.email = jf::textForm(*user, "email").value_or(QString());
    }
    // Keeps AuthSession's rule that neither member is empty. Missing fields have become empty text
    // by now, so one test covers both cases.
    if (session.accessToken.isEmpty() || session.email.isEmpty()) throw QuilloError(kInvalidSessionMessage);
    return session;
}

// --- Authentication requests ---
// Each builds its call as a named local before awaiting (see authRequest).

QCoro::Task<EmailVerification> ApiClient::registerAccount(QString email, QString password) const
{
    AuthCall call{
        *this, Verb::Post, "/api/auth/register", {{"email", utf8(email)}, {"password", utf8(password)}}, {}};
    const ordered_json answer = co_await authRequest(std::move(call));
    // The service decides between two outcomes: without a token the address still has to be
    // verified, with one the user is signed in at once and `session` is filled. An empty token
    // string takes the second path and is rejected by sessionFromResponse.
    const auto token = answer.find("access_token");
    if (token == answer.end() || token->is_null())
        co_return pendingVerification(answer, email, QStringLiteral("验证码已发送"));
    EmailVerification signedIn;
    signedIn.session = sessionFromResponse(answer);
    // This is the address as typed; session.email holds the one the service returned, and the two
    // may differ in form.
    signedIn.email = email;
    signedIn.message = QStringLiteral("注册成功");
    signedIn.expiresInSeconds = 0;
    signedIn.resendAfterSeconds = 0;
    signedIn.codeSent = true;
    co_return signedIn;
}

QCoro::Task<AuthSession> ApiClient::verifyEmail(QString email, QString password, QString code) const
{
    AuthCall call{*this,
                  Verb::Post,
                  "/api/auth/verify-email",
                  {{"email", utf8(email)}, {"verification_code", utf8(code)}, {"password", utf8(password)}},
                  {}};
    const ordered_json answer = co_await authRequest(std::move(call));
    co_return sessionFromResponse(answer);
}

QCoro::Task<EmailVerification> ApiClient::resendVerification(QString email, QString password) const
{
    AuthCall call{*this,
                  Verb::Post,
                  "/api/auth/resend-verification",
                  {{"email", utf8(email)}, {"password", utf8(password)}},
                  {}};
    const ordered_json answer = co_await authRequest(std::move(call));
    co_return pendingVerification(answer, email, QStringLiteral("验证码已重新发送"));
}

QCoro::Task<AuthSession> ApiClient::login(QString email, QString password) const
{
    AuthCall call{
        *this, Verb::Post, "/api/auth/login", {{"email", utf8(email)}, {"password", utf8(password)}}, {}};
    const ordered_json answer = co_await authRequest(std::move(call));
    co_return sessionFromResponse(answer);
}

QCoro::Task<PasswordResetTicket> ApiClient::requestPasswordReset(QString email) const
{
    AuthCall call{*this, Verb::Post, "/api/auth/forgot-password", {{"email", utf8(email)}}, {}};
    const ordered_json answer = co_await authRequest(std::move(call));
    co_return PasswordResetTicket{jf::textForm(answer, "message").value_or(QStringLiteral("请求已完成")),
                                  jf::textForm(answer, "reset_code")};
}

QCoro::Task<> ApiClient::resetPassword(QString email, QString resetCode, QString newPassword) const
{
    AuthCall call{
        *this,
        Verb::Post,
        "/api/auth/reset-password",
        {{"email", utf8(email)}, {"reset_code", utf8(resetCode)}, {"new_password", utf8(newPassword)}},
        {}};
    // The answer's content is dropped, but it has still been decoded: a success status with a body
    // that is not JSON raises ApiException.
    co_await authRequest(std::move(call));
}

QCoro::Task<> ApiClient::changePassword(QString accessToken, QString oldPassword, QString newPassword) const
{
    // The last member makes authRequest add the bearer header; the account is identified by the
    // token, so no e-mail is sent.
    AuthCall call{*this,
                  Verb::Post,
                  "/api/auth/change-password",
                  {{"old_password", utf8(oldPassword)}, {"new_password", utf8(newPassword)}},
                  accessToken};
    co_await authRequest(std::move(call));
}

QCoro::Task<QString> ApiClient::fetchCurrentEmail(QString accessToken) const
{
    // The empty object only fills the field: authRequest does not send a body with GET.
    AuthCall call{*this, Verb::Get, "/api/auth/me", ordered_json::object(), accessToken};
    const ordered_json answer = co_await authRequest(std::move(call));
    co_return jf::textForm(answer, "email").value_or(QString());
}

} // namespace quillo
