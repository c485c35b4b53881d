#pragma once

#include "app/vault/Account.h"
#include "app/vault/LocalStore.h"
#include "app/vault/VaultRepository.h"
#include "tools/EventSpin.h"

#include <QList>
#include <QTemporaryDir>
#include <QWidget>

#include <memory>

namespace quillo {

// An account of the sample vaults the pictures show.
inline Account sampleAccount(const QString& issuer, const QString& name, const QString& secret,
                             const QString& algorithm = QStringLiteral("SHA1"), qint64 digits = 6,
                             qint64 period = 30)
{
    Account account;
    account.id = newAccountId();
    account.issuer = issuer;
    account.name = name;
    account.secret = secret;
    account.algorithm = algorithm;
    account.digits = digits;
    account.period = period;
    return account;
}

// The vault a screenshot scene draws: a store of its own in a temporary directory. Scenes derive from it,
// so their widgets go before the store does.
struct SceneStore
{
    SceneStore()
        : store(std::make_unique<LocalStore>(LocalStore::fixedDirectory(dir.path()),
                                             &VaultRepository::migrateVaults)),
          repository(std::make_unique<VaultRepository>(*store))
    {
    }

    // Saves the accounts one at a time, as the app does.
    void seed(const QList<Account>& accounts)
    {
        for (const Account& account : accounts) {
            Account copy = account;
            auto saving = repository->saveAccount(std::move(copy));
            spinUntil([&] { return saving.isReady(); });
        }
    }

    QTemporaryDir dir;
    std::unique_ptr<LocalStore> store;
    std::unique_ptr<VaultRepository> repository;
};

// The visible popup of type `Popup` in `window` (a dialog, a chooser) once it is shown and drawn; null when
// none came.
template <typename Popup> Popup* waitForVisible(QWidget* window)
{
    Popup* found = nullptr;
    spinUntil([&] {
        for (Popup* popup : window->findChildren<Popup*>())
            if (popup->isVisible()) found = popup;
        return found != nullptr;
    });
    settleEvents();
    return found;
}

} // namespace quillo
