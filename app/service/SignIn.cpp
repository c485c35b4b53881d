#include "app/service/SignIn.h"

#include "app/vault/VaultRepository.h"

namespace quillo {

namespace {
const QString kAccessTokenKey = QString::fromLatin1(StoreKeys::accessToken);
const QString kUserEmailKey = QString::fromLatin1(StoreKeys::userEmail);
} // namespace

QCoro::Task<QString> completeSignIn(VaultRepository& repository, DeviceReporter reporter, AuthSession session)
{
    co_await repository.saveSession(session.accessToken, session.email);
    startDeviceReport(std::move(reporter), session.accessToken);
    co_return session.email;
}

QCoro::Task<RestoredSignIn> restoreSignIn(VaultRepository& repository, ApiClient client,
                                          DeviceReporter reporter)
{
    const std::optional<QString> token = co_await repository.readString(kAccessTokenKey);
    if (!token || token->isEmpty()) {
        // A stored e-mail without a token stays signed out here; sync records "auth" for it.
        startDeviceReport(std::move(reporter), std::nullopt);
        co_return RestoredSignIn{};
    }
    std::optional<QString> confirmed;
    try {
        confirmed = co_await client.fetchCurrentEmail(*token);
    } catch (...) {
        // No network, time-out, a refused token: keep what the store says; sync reports a refused token.
    }
    if (confirmed) startDeviceReport(std::move(reporter), *token);
    // An answer without an e-mail confirms the token but names nobody: show the stored address then.
    if (confirmed && !confirmed->isEmpty()) co_return RestoredSignIn{true, *confirmed};
    const std::optional<QString> storedEmail = co_await repository.readString(kUserEmailKey);
    co_return RestoredSignIn{storedEmail.has_value() || confirmed.has_value(), storedEmail};
}

QCoro::Task<> changePasswordWithStoredToken(VaultRepository& repository, ApiClient client,
                                            QString oldPassword, QString newPassword)
{
    const std::optional<QString> token = co_await repository.readString(kAccessTokenKey);
    if (!token || token->isEmpty()) throw QuilloError(QStringLiteral("当前未登录。"));
    co_await client.changePassword(*token, std::move(oldPassword), std::move(newPassword));
}

} // namespace quillo
