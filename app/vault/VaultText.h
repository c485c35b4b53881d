#pragma once

#include "app/vault/Account.h"

#include <QList>

#include <string>

namespace quillo {

// The accounts of a vault as the store keeps it (the JSON text of an array of accounts). The store's
// reads (the load's check, the list, the sync bookkeeping, each change) meet the same unchanged text over
// and over; the last text read on this thread is kept with its accounts, so one text is parsed once.
// A damaged text raises like accountsFromJsonText and is not kept.
QList<Account> accountsOfVaultText(const std::string& text);

// Forgets this thread's kept text and accounts (its text wiped): a locked store leaves no decrypted vault
// behind.
void forgetLastVaultText();

} // namespace quillo
