#pragma once

#include "app/vault/Account.h"

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

namespace quillo {

// The vault after taking in the service's account list, and what the service is now known to hold.
struct MergeResult
{
    QList<Account> accounts; // the new active vault
    QStringList knownIds;    // the service's ids, each once, in the service's order
};

// Merges the service's list into the local vault. No I/O: the repository applies the result in one change.
//  - `local`: the active vault in its order; `server`: the service's list;
//  - `pending`: ids with a local change not yet pushed; `known`: ids the service held after the last merge.
// Rules: a pending id keeps its local state; a server account that the incoming check (AccountCheck.h)
// refuses keeps the local state of its id too (and adds nothing), one it accepts comes in cleaned; a known id
// missing from the service (and not pending) was deleted there and goes; every other server account replaces
// the local one in place or is appended in the service's order (a repeated server id: its last copy wins, at
// the first one's place).
MergeResult mergeServerAccounts(const QList<Account>& local, const QList<Account>& server,
                                const QSet<QString>& pending, const QSet<QString>& known);

} // namespace quillo
