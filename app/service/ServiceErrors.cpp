/*
 * Gives the service failures their user-facing texts and stores the details that handlers read
 * back, such as the retry delay or the refusal. The texts are fixed except in ApiException, which
 * takes its message from the caller.
 */
#include "app/service/ServiceErrors.h"

namespace quillo {

ApiException::ApiException(QString message, qint64 retryAfterSeconds,
                           std::optional<EmailVerification> verification)
    : QuilloError(std::move(message)), m_retryAfterSeconds(retryAfterSeconds),
      m_verification(std::move(verification))
{
}

SyncFailure::SyncFailure(SyncRefusal refusal)
    : QuilloError(QStringLiteral("同步请求被服务拒绝。")), m_refusal(refusal)
{
}

// The reference points to a SyncCategory constant, not into the exception, so it stays valid after
// the exception is gone.
const QString& SyncFailure::category() const noexcept
{
    switch (m_refusal) {
    case SyncRefusal::auth:
        return SyncCategory::auth;
    case SyncRefusal::conflict:
        return SyncCategory::conflict;
    case SyncRefusal::server:
        break;
    }
    return SyncCategory::server;
}

RequestTimeout::RequestTimeout() : QuilloError(QStringLiteral("请求超时，请检查网络后重试")) {}

ConnectionFailure::ConnectionFailure(QString detail)
    : QuilloError(QStringLiteral("网络连接失败，请检查网络后重试")), m_detail(std::move(detail))
{
}

InsecureAddress::InsecureAddress()
    : QuilloError(QStringLiteral("服务地址未加密（http），已拒绝连接；请改用 https 地址。"))
{
}

RedirectRefused::RedirectRefused() : QuilloError(QStringLiteral("服务暂时不可用，请稍后重试")) {}

} // namespace quillo
