#include "app/vault/VaultText.h"

#include "app/common/Crypto.h"

namespace quillo {

namespace {

struct LastVault
{
    std::string text;
    QList<Account> accounts;
    bool valid = false;
};

// Per thread: the search service and the app read on their own threads without a lock.
thread_local LastVault last;

} // namespace

void forgetLastVaultText()
{
    last.valid = false;
    crypto::wipe(last.text.data(), last.text.size());
    last.text.clear();
    last.accounts.clear();
}

QList<Account> accountsOfVaultText(const std::string& text)
{
    if (last.valid && last.text == text) return last.accounts;
    QList<Account> accounts = accountsFromJsonText(std::string_view(text));
    last.valid = false; // a throwing copy must not leave a text paired with other accounts
    last.text = text;
    last.accounts = accounts;
    last.valid = true;
    return accounts;
}

} // namespace quillo
