#pragma once

#include "app/vault/Account.h"

#include <QCoroTask>
#include <QList>

namespace quillo {

class VaultRepository;

struct ImportOutcome
{
    int importedCount = 0;
    int skippedCount = 0; // duplicates of a stored account (same duplicateKey or same id)
};

// Adds the accounts that are not in the vault yet, in order, as one change (the same accounts and pending
// entries as one saveAccount each); an account that duplicates one added earlier in the same call is
// skipped too. A failing save is raised and adds nothing.
QCoro::Task<ImportOutcome> importAccounts(VaultRepository& repository, QList<Account> accounts);

} // namespace quillo
