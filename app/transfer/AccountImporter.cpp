#include "app/transfer/AccountImporter.h"

#include "app/vault/VaultRepository.h"

#include <QSet>

namespace quillo {

QCoro::Task<ImportOutcome> importAccounts(VaultRepository& repository, QList<Account> accounts)
{
    const QList<Account> stored = co_await repository.loadAccounts();
    QSet<QString> keys;
    QSet<QString> ids;
    for (const Account& account : stored) {
        keys.insert(duplicateKey(account));
        ids.insert(account.id);
    }

    ImportOutcome outcome;
    QList<Account> added;
    for (const Account& account : accounts) {
        const QString key = duplicateKey(account);
        if (keys.contains(key) || ids.contains(account.id)) {
            ++outcome.skippedCount;
            continue;
        }
        added.append(account);
        keys.insert(key);
        ids.insert(account.id);
        ++outcome.importedCount;
    }
    // One change for the whole import: a failure or an interruption adds nothing, and the store is
    // written once instead of once per account.
    co_await repository.saveAccounts(std::move(added));
    co_return outcome;
}

} // namespace quillo
