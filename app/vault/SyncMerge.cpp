#include "app/vault/SyncMerge.h"

#include "app/vault/AccountCheck.h"

#include <QHash>

#include <optional>
#include <vector>

namespace quillo {

MergeResult mergeServerAccounts(const QList<Account>& local, const QList<Account>& server,
                                const QSet<QString>& pending, const QSet<QString>& known)
{
    // The vault indexed by id, in vault order; a removed slot stays empty so that positions hold.
    std::vector<std::optional<Account>> slots;
    QHash<QString, size_t> position;
    const auto put = [&](const Account& account) {
        const auto it = position.constFind(account.id);
        if (it != position.constEnd() && slots[*it]) {
            slots[*it] = account;
        } else {
            position.insert(account.id, slots.size());
            slots.push_back(account);
        }
    };
    for (const Account& account : local)
        put(account);

    QSet<QString> serverIds;
    for (const Account& account : server)
        serverIds.insert(account.id);
    // The service deleted these; a waiting local change keeps them.
    for (const QString& id : known) {
        if (serverIds.contains(id) || pending.contains(id)) continue;
        if (const auto it = position.constFind(id); it != position.constEnd()) {
            slots[*it].reset();
            position.remove(id);
        }
    }
    // The service's accounts come in through the same check as every other way in. One it refuses changes
    // nothing here: a local copy stays as it is (it is not counted as deleted either, as the service still
    // holds its id).
    for (const Account& account : server) {
        if (pending.contains(account.id)) continue;
        if (std::optional<Account> accepted = checkIncomingAccount(account).account) put(*accepted);
    }

    MergeResult result;
    for (const auto& account : slots)
        if (account) result.accounts.append(*account);
    QSet<QString> seen;
    for (const Account& account : server) {
        if (seen.contains(account.id)) continue;
        seen.insert(account.id);
        result.knownIds.append(account.id);
    }
    return result;
}

} // namespace quillo
