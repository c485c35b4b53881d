#pragma once

#include "app/service/HttpClient.h"
#include "app/vault/Account.h"

#include <QCoroTask>
#include <QList>
#include <QString>

#include <chrono>

namespace quillo {

// Where and as whom the sync requests go.
struct SyncEndpoint
{
    QString baseUrl;
    QString accessToken;
    std::chrono::milliseconds timeout{15'000};
};

// Sends a sync request with its time limit and checks the status: 401/403 → SyncFailure "auth",
// 409 → "conflict", 404 passes only with `allowNotFound`, anything else outside 2xx → "server".
// RequestTimeout and ConnectionFailure pass through for the engine to classify.
QCoro::Task<HttpResponse> sendSyncRequest(HttpRequest request, bool allowNotFound,
                                          std::chrono::milliseconds timeout);

// The longest account list taken from the service: twice the 5,000 accounts it keeps for one user.
inline constexpr size_t kMaxRemoteAccounts = 10'000;

// The three requests of synchronisation. Status failures raise SyncFailure (sendSyncRequest);
// RequestTimeout and ConnectionFailure pass through; a body of the wrong form raises FormatError
// ("Invalid account list", "Account list too long", "Account confirmation mismatch", or the account
// reader's own) or a JSON
// parse failure.
QCoro::Task<QList<Account>> listRemoteAccounts(SyncEndpoint endpoint);
// Uploads one account and checks that the service confirms exactly what was sent.
QCoro::Task<> upsertRemoteAccount(SyncEndpoint endpoint, Account account);
// Deletes one account; an account the service no longer knows (404) counts as deleted.
QCoro::Task<> deleteRemoteAccount(SyncEndpoint endpoint, QString id);

} // namespace quillo
