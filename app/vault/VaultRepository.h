#pragma once

#include "app/common/Clock.h"
#include "app/vault/Account.h"
#include "app/vault/LocalStore.h"

#include <QCoroTask>
#include <QObject>

#include <optional>

namespace quillo {

// One pending local change of the record of the change owner.
struct PendingChange
{
    QString id;
    QString revision;
    bool deleted = false;
    std::optional<Account> account; // the account with that id in the active vault, if any
};

// What the sync engine reads before talking to the service.
struct SyncSnapshot
{
    bool enabled = true;
    std::optional<QString> email;
    std::optional<QString> accessToken;
    std::optional<QString> epoch;
    QList<PendingChange> pendingChanges;
    std::optional<qint64> lastSuccessMicros;
    std::optional<QString> error;
};

// Whether a sync result read under `then` may still be recorded `now`: sync is on, and since `then` nobody
// signed in or out and the switch was not flipped (same user, token and epoch). The engine checks it between
// steps and the repository again inside each change, so both apply one rule.
bool isSnapshotStillCurrent(const SyncSnapshot& then, const SyncSnapshot& now);

// What one merge of the service's list took from the vault. Once it takes more than a few accounts or
// changes a secret, the vault as it was is kept first in `keptCopy` (a native backup beside the store).
struct SyncLosses
{
    int removed = 0;
    int secretsChanged = 0;
    std::optional<QString> keptCopy;
};

// Removals a sync may make without keeping a copy first: an account or two deleted on another device.
inline constexpr int kQuietSyncRemovals = 2;

// The accounts of the active vault of a store document; a damaged vault text fails with the parser's error.
QList<Account> activeVaultAccounts(const StoreDocument& document);

namespace StoreKeys {
inline constexpr char accountsList[] = "accounts_list_v1";
inline constexpr char accountVaults[] = "account_vaults_v2";
inline constexpr char activeVaultOwner[] = "active_vault_owner_v2";
inline constexpr char migrationBackup[] = "account_vault_migration_backup_v2";
inline constexpr char syncState[] = "cloud_sync_state_v1";
inline constexpr char syncEpoch[] = "cloud_sync_epoch_v1";
inline constexpr char syncEnabled[] = "cloud_sync_enabled_v1";
inline constexpr char syncLastOwner[] = "cloud_sync_last_owner_v1";
inline constexpr char accessToken[] = "auth_access_token_v1";
inline constexpr char userEmail[] = "auth_user_email_v1";
inline constexpr char installationId[] = "installation_id_v1";
inline constexpr char hardwareMachineId[] = "hardware_machine_id_v1";
inline constexpr char autoLockMinutes[] = "vault_auto_lock_minutes_v1";
} // namespace StoreKeys

// The one owner of persisted state: per-owner vaults, the sign-in, the sync switch and the sync
// bookkeeping. Every change is one LocalStore change; `changed` is emitted after each successful one.
// All coroutine parameters are taken by value: they must outlive suspension.
class VaultRepository : public QObject
{
    Q_OBJECT

public:
    explicit VaultRepository(LocalStore& store, Clock clock = systemClock(), QObject* parent = nullptr);

    // The migration of the older single-list layout; LocalStore runs it on every load. On the current
    // layout it restores a missing "accounts_list_v1" from the active vault and checks that the active
    // vault can be read (a failure fails the load). Both live in VaultMigration.cpp.
    static bool migrateVaults(StoreDocument& document);
    static bool restoreActiveList(StoreDocument& document);

    // Reads
    QCoro::Task<QList<Account>> loadAccounts();
    QCoro::Task<std::optional<QString>> readString(QString key);
    QCoro::Task<bool> isSyncEnabled();
    QCoro::Task<SyncSnapshot> syncSnapshot();

    // Changes
    QCoro::Task<> saveAccount(Account account);
    // Several saveAccount calls as one change: one write, all or nothing (the import).
    QCoro::Task<> saveAccounts(QList<Account> accounts);
    QCoro::Task<> deleteAccount(QString id);
    QCoro::Task<> writeString(QString key, QString value);
    QCoro::Task<> saveSession(QString accessToken, QString email);
    QCoro::Task<> clearSession();
    QCoro::Task<> setSyncEnabled(bool enabled);

    // Synchronisation bookkeeping
    QCoro::Task<> enqueueUntracked();
    QCoro::Task<> recordSyncError(SyncSnapshot snapshot, QString category);
    QCoro::Task<> markChangePushed(SyncSnapshot snapshot, PendingChange change);
    QCoro::Task<SyncLosses> applyServerAccounts(SyncSnapshot snapshot, QList<Account> serverAccounts);
    // Where applyServerAccounts keeps the vault before a merge that takes much: beside the store file.
    std::optional<QString> beforeSyncCopyPath() const;

Q_SIGNALS:
    void changed();

private:
    QCoro::Task<> change(LocalStore::Change change);

    LocalStore& m_store;
    Clock m_clock;
};

} // namespace quillo
