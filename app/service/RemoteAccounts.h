#pragma once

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

// The three requests of synchronisation. Status failures raise SyncFailure (ApiClient::sendSyncRequest);
// RequestTimeout and ConnectionFailure pass through; a body of the wrong form raises FormatError
// ("Invalid account list", "Account confirmation mismatch", or the account reader's own) or a JSON
// parse failure.
QCoro::Task<QList<Account>> listRemoteAccounts(SyncEndpoint endpoint);
// Uploads one account and checks that the service confirms exactly what was sent.
QCoro::Task<> upsertRemoteAccount(SyncEndpoint endpoint, Account account);
// Deletes one account; an account the service no longer knows (404) counts as deleted.
QCoro::Task<> deleteRemoteAccount(SyncEndpoint endpoint, QString id);

} // namespace quillo
