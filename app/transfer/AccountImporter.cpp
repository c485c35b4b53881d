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
    for (const Account& account : accounts) {
        const QString key = duplicateKey(account);
        if (keys.contains(key) || ids.contains(account.id)) {
            ++outcome.skippedCount;
            continue;
        }
        co_await repository.saveAccount(account);
        keys.insert(key);
        ids.insert(account.id);
        ++outcome.importedCount;
    }
    co_return outcome;
}

} // namespace quillo
