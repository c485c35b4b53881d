#pragma once

#include "app/common/Errors.h"
#include "app/service/AuthTypes.h"

#include <optional>

namespace quillo {

// The failure of every authentication request; its text is exactly the message.
class ApiException : public QuilloError
{
public:
    explicit ApiException(QString message, qint64 retryAfterSeconds = 0,
                          std::optional<EmailVerification> verification = std::nullopt);
    qint64 retryAfterSeconds() const noexcept { return m_retryAfterSeconds; }
    const std::optional<EmailVerification>& verification() const noexcept { return m_verification; }

private:
    qint64 m_retryAfterSeconds;
    std::optional<EmailVerification> m_verification;
};

// How the service refused a synchronisation request.
enum class SyncRefusal { auth, conflict, server };

// The failure of a synchronisation request: the service's refusal, recorded by its category name.
class SyncFailure : public QuilloError
{
public:
    explicit SyncFailure(SyncRefusal refusal);
    SyncRefusal refusal() const noexcept { return m_refusal; }
    // The refusal's name in SyncCategory.
    const QString& category() const noexcept;

private:
    SyncRefusal m_refusal;
};

// No answer arrived within the request's time limit.
class RequestTimeout : public QuilloError
{
public:
    RequestTimeout();
};

// The connection failed before an HTTP answer arrived (refused, reset, unknown host, TLS failure).
// `detail` is the network layer's own description, for the diagnostic log.
class ConnectionFailure : public QuilloError
{
public:
    explicit ConnectionFailure(QString detail);
    const QString& detail() const noexcept { return m_detail; }

private:
    QString m_detail;
};

// The service answered with a redirect to another origin, which is not followed (it would carry the
// token and the body elsewhere). A failure of the service: "server" for sync, the generic text for the
// authentication requests.
class RedirectRefused : public QuilloError
{
public:
    RedirectRefused();
};

// The service's address is plain http to another machine: the token, passwords and every secret would
// travel readable by anyone on the way, so no request is sent. Loopback addresses may use http.
class InsecureAddress : public QuilloError
{
public:
    InsecureAddress();
};

// The closed set of sync error categories, stored as the error of the sync bookkeeping.
namespace SyncCategory {
inline const QString auth = QStringLiteral("auth");
inline const QString conflict = QStringLiteral("conflict");
inline const QString server = QStringLiteral("server");
inline const QString timeout = QStringLiteral("timeout");
inline const QString network = QStringLiteral("network");
inline const QString response = QStringLiteral("response");
inline const QString storage = QStringLiteral("storage");
inline const QString insecure = QStringLiteral("insecure");
} // namespace SyncCategory

} // namespace quillo
