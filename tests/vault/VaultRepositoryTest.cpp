/*
 * Drives a VaultRepository over a JSON file in a temporary directory and checks both what its
 * calls return and what lands in the file. Tests of synchronisation share one path: a session is
 * saved, saved accounts build up pending changes with revisions, syncSnapshot captures them, and
 * the outcome goes back through markChangePushed and applyServerAccounts. Tests of damage and
 * migration instead write the file by hand before a store first reads it. Vaults and sync records
 * are keyed by the owner's e-mail, with the empty string standing for the vault of nobody signed
 * in.
 */
#include "app/common/Errors.h"
#include "tests/vault/VaultTestSupport.h"

#include <QFileInfo>

using namespace quillo;
using namespace quillo::test;
using Json = nlohmann::ordered_json;

namespace {

// Issuer and secret are the same for each account built here, so tests tell accounts apart by id
// and name. The fixed secret is also what SyncLossTest looks for in the kept copy.
Account account(const char* id, const char* name = "bob")
{
    Account a;
    a.id = QString::fromLatin1(id);
    a.name = QString::fromLatin1(name);
    a.issuer = QStringLiteral("Acme");
    a.secret = QStringLiteral("JBSWY3DP");
    return a;
}

// Keeps the list's order, so comparing the result checks the position of accounts as well as which
// ones are present.
QStringList idsOf(const QList<Account>& accounts)
{
    QStringList ids;
    for (const Account& a : accounts)
        ids.append(a.id);
    return ids;
}

// Relies on Json being ordered_json, which iterates in insertion order. With plain nlohmann::json
// the keys would come out sorted, and the checks on file layout and vault order would fail or mean
// nothing.
QStringList keysOf(const Json& object)
{
    QStringList keys;
    for (auto it = object.begin(); it != object.end(); ++it)
        keys.append(QString::fromStdString(it.key()));
    return keys;
}

using VaultRepositoryTest = VaultFixture;

TEST_F(VaultRepositoryTest, FirstStartGetsAnEmptyVaultLayout)
{
    // No account has been saved: reading alone is enough for the file to get its full layout.
    EXPECT_TRUE(wait(repository.loadAccounts()).isEmpty());
    const Json file = fileJson();
    EXPECT_EQ(keysOf(file),
              (QStringList{QStringLiteral("account_vaults_v2"), QStringLiteral("active_vault_owner_v2"),
                           QStringLiteral("accounts_list_v1")}));
    EXPECT_EQ(file["account_vaults_v2"], Json::object());
    EXPECT_EQ(file["active_vault_owner_v2"], "");
    // The list is stored as JSON text inside a JSON string, so an empty list is the two-character
    // string "[]" and not an empty array.
    EXPECT_EQ(file["accounts_list_v1"], "[]");
    // Laying out an empty vault does not count as a change for listeners.
    EXPECT_EQ(notifications, 0);
}

TEST_F(VaultRepositoryTest, SaveAppendsAndReplacesById)
{
    wait(repository.saveAccount(account("a")));
    wait(repository.saveAccount(account("b")));
    wait(repository.saveAccount(account("a", "renamed")));
    const QList<Account> accounts = wait(repository.loadAccounts());
    // Saving a known id takes the old entry out and puts the new one at the end: a, b and then a
    // again gives b, a.
    EXPECT_EQ(idsOf(accounts), (QStringList{QStringLiteral("b"), QStringLiteral("a")}));
    EXPECT_EQ(accounts[1].name, QStringLiteral("renamed"));
    EXPECT_EQ(notifications, 3);
    // The vault of the active owner holds the same text.
    const Json file = fileJson();
    // While nobody is signed in the active owner is the empty string, which is an ordinary key of
    // the vault map.
    EXPECT_EQ(file["account_vaults_v2"][""], file["accounts_list_v1"]);
    // Nobody ever signed in: nothing is recorded for synchronisation.
    EXPECT_FALSE(file.contains("cloud_sync_state_v1"));

    wait(repository.deleteAccount(QStringLiteral("b")));
    EXPECT_EQ(idsOf(wait(repository.loadAccounts())), QStringList{QStringLiteral("a")});
    EXPECT_FALSE(fileJson().contains("cloud_sync_state_v1"));
    // Three saves and one delete give four notifications; the loads in between add none.
    EXPECT_EQ(notifications, 4);
}

TEST_F(VaultRepositoryTest, StringsAndSyncSwitch)
{
    // A missing key gives an empty optional, which callers can tell from a stored empty string.
    EXPECT_FALSE(wait(repository.readString(QStringLiteral("installation_id_v1"))).has_value());
    wait(repository.writeString(QStringLiteral("installation_id_v1"), QStringLiteral("abc")));
    EXPECT_EQ(wait(repository.readString(QStringLiteral("installation_id_v1"))), QStringLiteral("abc"));
    EXPECT_FALSE(
        wait(repository.readString(QStringLiteral("account_vaults_v2"))).has_value()); // not a string

    // Nothing has been stored for the switch yet, so this is the default: synchronisation is on.
    EXPECT_TRUE(wait(repository.isSyncEnabled()));
    wait(repository.setSyncEnabled(false));
    EXPECT_FALSE(wait(repository.isSyncEnabled()));
    // The switch is stored as text, not as a JSON boolean, so a comparison with false would fail
    // here.
    EXPECT_EQ(document()["cloud_sync_enabled_v1"], "false");
    // Kept to show that setting the switch renews the epoch. Snapshots carry the epoch, and
    // ResultsOfAStaleSnapshotAreDropped relies on setSyncEnabled making earlier ones void.
    const Json epoch = document()["cloud_sync_epoch_v1"];
    wait(repository.setSyncEnabled(true));
    EXPECT_TRUE(wait(repository.isSyncEnabled()));
    EXPECT_NE(document()["cloud_sync_epoch_v1"], epoch);
}

TEST_F(VaultRepositoryTest, FirstSignInAdoptsTheSignedOutVault)
{
    wait(repository.saveAccount(account("a")));
    wait(repository.saveAccount(account("b")));
    wait(repository.saveSession(QStringLiteral("token-1"), QStringLiteral("one@example.com")));

    const Json doc = document();
    // The vault moves to the new owner and is not copied: the empty key is gone, so a later user
    // cannot adopt the same accounts again.
    EXPECT_EQ(keysOf(doc["account_vaults_v2"]), QStringList{QStringLiteral("one@example.com")});
    EXPECT_EQ(doc["active_vault_owner_v2"], "one@example.com");
    EXPECT_EQ(doc["cloud_sync_last_owner_v1"], "one@example.com");
    EXPECT_EQ(doc["auth_access_token_v1"], "token-1");
    EXPECT_EQ(doc["auth_user_email_v1"], "one@example.com");
    EXPECT_EQ(idsOf(wait(repository.loadAccounts())),
              (QStringList{QStringLiteral("a"), QStringLiteral("b")}));

    const SyncSnapshot snapshot = wait(repository.syncSnapshot());
    EXPECT_TRUE(snapshot.enabled);
    EXPECT_EQ(snapshot.email, QStringLiteral("one@example.com"));
    EXPECT_EQ(snapshot.accessToken, QStringLiteral("token-1"));
    EXPECT_EQ(snapshot.epoch, QString::fromStdString(doc["cloud_sync_epoch_v1"].get<std::string>()));
    // Both accounts were saved before any owner existed, so it is the sign-in that queued them.
    // The assertion ends the test before the indexing below could run past a shorter list.
    ASSERT_EQ(snapshot.pendingChanges.size(), 2);
    EXPECT_EQ(snapshot.pendingChanges[0].id, QStringLiteral("a"));
    EXPECT_FALSE(snapshot.pendingChanges[0].deleted);
    ASSERT_TRUE(snapshot.pendingChanges[0].account.has_value());
    EXPECT_EQ(snapshot.pendingChanges[0].account->name, QStringLiteral("bob"));
    EXPECT_EQ(snapshot.pendingChanges[1].id, QStringLiteral("b"));
    EXPECT_EQ(snapshot.pendingChanges[0].revision.size(), 36);

    // A second user gets a vault of their own; the first one's stays stored.
    wait(repository.clearSession());
    // Only the vault of the empty owner is adopted at sign-in. The accounts still visible after
    // clearSession belong to the first user, so the second user starts with nothing.
    wait(repository.saveSession(QStringLiteral("token-2"), QStringLiteral("two@example.com")));
    EXPECT_TRUE(wait(repository.loadAccounts()).isEmpty());
    const Json after = document();
    EXPECT_EQ(after["accounts_list_v1"], "[]");
    EXPECT_EQ(after["active_vault_owner_v2"], "two@example.com");
    // The second user is already the active owner, but their key enters the map only when their
    // vault is written. Until then the empty list is held by accounts_list_v1 alone.
    EXPECT_EQ(keysOf(after["account_vaults_v2"]),
              QStringList{QStringLiteral("one@example.com")}); // until it changes
    EXPECT_EQ(after["account_vaults_v2"]["one@example.com"], doc["account_vaults_v2"]["one@example.com"]);
}

// The account is saved without an owner and then gets one by signing in, and with synchronisation
// off neither step queues it. The single pending change after switching on shows that it had
// merely been left untracked.
TEST_F(VaultRepositoryTest, SignInWithSyncOffQueuesNothing)
{
    wait(repository.setSyncEnabled(false));
    wait(repository.saveAccount(account("a")));
    wait(repository.saveSession(QStringLiteral("t"), QStringLiteral("one@example.com")));
    EXPECT_TRUE(wait(repository.syncSnapshot()).pendingChanges.isEmpty());
    wait(repository.setSyncEnabled(true)); // switching on queues the untracked accounts
    EXPECT_EQ(wait(repository.syncSnapshot()).pendingChanges.size(), 1);
}

TEST_F(VaultRepositoryTest, SignedOutChangesAreRecordedForTheLastUser)
{
    wait(repository.saveSession(QStringLiteral("t"), QStringLiteral("one@example.com")));
    wait(repository.saveAccount(account("a")));
    // Pending changes are found by owner and then by account id, so an account has at most one
    // entry. This revision belongs to the save and is compared with that of the delete below.
    const Json firstRevision =
        document()["cloud_sync_state_v1"]["one@example.com"]["pending"]["a"]["revision"];
    wait(repository.clearSession());
    EXPECT_FALSE(document().contains("auth_access_token_v1"));
    EXPECT_FALSE(document().contains("auth_user_email_v1"));
    EXPECT_EQ(idsOf(wait(repository.loadAccounts())), QStringList{QStringLiteral("a")}); // same accounts
    // Nobody is signed in now, yet the delete must still reach the service later, so it is filed
    // under the owner who signed in last.
    wait(repository.deleteAccount(QStringLiteral("a")));
    const Json pending = document()["cloud_sync_state_v1"]["one@example.com"]["pending"];
    EXPECT_EQ(pending["a"]["deleted"], true);
    // The delete replaces the save's entry and gets a revision of its own. Otherwise a late
    // confirmation of the save would clear the delete before it was uploaded.
    EXPECT_NE(pending["a"]["revision"], firstRevision);
    // Without an e-mail the snapshot carries no pending changes.
    EXPECT_TRUE(wait(repository.syncSnapshot()).pendingChanges.isEmpty());
}

TEST_F(VaultRepositoryTest, EnqueueUntrackedChangesNothingWhenEverythingIsTracked)
{
    wait(repository.saveSession(QStringLiteral("t"), QStringLiteral("one@example.com")));
    wait(repository.saveAccount(account("a")));
    const int before = notifications;
    const QByteArray file = fileBytes();
    // The save while signed in has already queued a, so there is nothing to add. Comparing the raw
    // bytes also rules out a renewed revision or epoch, which would void snapshots in use, and the
    // counter rules out a needless notification.
    wait(repository.enqueueUntracked());
    EXPECT_EQ(notifications, before);
    EXPECT_EQ(fileBytes(), file);
}

TEST_F(VaultRepositoryTest, MarkChangePushedOnlyForTheSameRevision)
{
    wait(repository.saveSession(QStringLiteral("t"), QStringLiteral("one@example.com")));
    wait(repository.saveAccount(account("a")));
    wait(repository.saveAccount(account("b")));
    SyncSnapshot snapshot = wait(repository.syncSnapshot());
    ASSERT_EQ(snapshot.pendingChanges.size(), 2);

    // The snapshot still holds the revision of b from before this edit, as happens when a user
    // edits an account while its upload is under way.
    wait(repository.saveAccount(account("b", "edited"))); // a newer revision of b
    wait(repository.markChangePushed(snapshot, snapshot.pendingChanges[0]));
    // The call succeeds but confirms an outdated revision, so b stays pending. Clearing it here
    // would lose the edit, since nothing would upload it any more.
    wait(repository.markChangePushed(snapshot, snapshot.pendingChanges[1]));
    Json record = document()["cloud_sync_state_v1"]["one@example.com"];
    EXPECT_EQ(keysOf(record["pending"]), QStringList{QStringLiteral("b")});
    // A confirmed save moves the id from pending to knownIds. b is missing because its
    // confirmation was ignored as a whole.
    EXPECT_EQ(record["knownIds"], Json::array({"a"}));

    wait(repository.deleteAccount(QStringLiteral("a")));
    snapshot = wait(repository.syncSnapshot());
    // Confirming depends on the kind of change: the delete takes a out of knownIds, while the save
    // of b adds it, which turns ["a"] into ["b"].
    for (const PendingChange& change : snapshot.pendingChanges)
        wait(repository.markChangePushed(snapshot, change));
    record = document()["cloud_sync_state_v1"]["one@example.com"];
    EXPECT_EQ(record["pending"], Json::object());
    EXPECT_EQ(record["knownIds"], Json::array({"b"})); // a deleted, b confirmed
}

TEST_F(VaultRepositoryTest, ResultsOfAStaleSnapshotAreDropped)
{
    wait(repository.saveSession(QStringLiteral("t"), QStringLiteral("one@example.com")));
    wait(repository.saveAccount(account("a")));

    // Each of these voids the snapshots taken before it, even when it seems to change nothing:
    // signing in again with the same token and e-mail, or switching on what is already on.
    const std::vector<std::function<QCoro::Task<>()>> voiders = {
        [this] { return repository.clearSession(); },
        [this] { return repository.saveSession(QStringLiteral("t"), QStringLiteral("one@example.com")); },
        [this] { return repository.setSyncEnabled(true); },
    };
    for (const auto& voidSnapshot : voiders) {
        const SyncSnapshot snapshot = wait(repository.syncSnapshot());
        wait(voidSnapshot());
        // clearSession removes the e-mail. Signing in again brings back the same owner and the
        // same sync record, so what makes the snapshot stale is its age and not a different user.
        if (!document().contains("auth_user_email_v1"))
            wait(repository.saveSession(QStringLiteral("t"), QStringLiteral("one@example.com")));
        // Taken after the voiding step, so that a difference found below can come only from the
        // three calls made with the stale snapshot.
        const Json before = document()["cloud_sync_state_v1"];
        wait(repository.recordSyncError(snapshot, QStringLiteral("server")));
        // The account is never confirmed in this test, so it stays pending from round to round and
        // the index below has an entry to use.
        ASSERT_FALSE(snapshot.pendingChanges.isEmpty());
        wait(repository.markChangePushed(snapshot, snapshot.pendingChanges[0]));
        wait(repository.applyServerAccounts(snapshot, {}));
        EXPECT_EQ(document()["cloud_sync_state_v1"], before);
        EXPECT_EQ(idsOf(wait(repository.loadAccounts())), QStringList{QStringLiteral("a")});
    }

    // A current snapshot records.
    const SyncSnapshot current = wait(repository.syncSnapshot());
    // The same call as in the loop, now with a fresh snapshot. Without this counterpart the test
    // would also pass if recordSyncError did nothing at all.
    wait(repository.recordSyncError(current, QStringLiteral("server")));
    EXPECT_EQ(wait(repository.syncSnapshot()).error, QStringLiteral("server"));
    wait(repository.saveSession(QStringLiteral("t"), QStringLiteral("one@example.com"))); // sign-in clears it
    EXPECT_FALSE(wait(repository.syncSnapshot()).error.has_value());
}

TEST_F(VaultRepositoryTest, ApplyServerAccountsMerges)
{
    wait(repository.saveSession(QStringLiteral("t"), QStringLiteral("one@example.com")));
    // Once confirmed below, all four are known to the service. That matters for the merge: a known
    // account that is no longer listed was deleted elsewhere, while an unconfirmed one still has
    // to be uploaded.
    for (const char* id : {"kept", "dropped", "pendingDropped", "edited"})
        wait(repository.saveAccount(account(id)));
    SyncSnapshot snapshot = wait(repository.syncSnapshot());
    for (const PendingChange& change : snapshot.pendingChanges)
        wait(repository.markChangePushed(snapshot, change));
    // Local edits still waiting for upload.
    wait(repository.saveAccount(account("pendingDropped", "local")));
    wait(repository.saveAccount(account("edited", "local edit")));
    // Leaves an error in the record so that the merge can be seen to clear it.
    wait(repository.recordSyncError(wait(repository.syncSnapshot()), QStringLiteral("network")));

    clock.setSeconds(1'700'000'000);
    snapshot = wait(repository.syncSnapshot());
    // The answer lacks dropped and pendingDropped, has other names for edited and kept, and lists
    // new twice.
    const QList<Account> server = {account("edited", "server version"), account("kept", "server name"),
                                   account("new"), account("new")};
    wait(repository.applyServerAccounts(snapshot, server));

    const QList<Account> accounts = wait(repository.loadAccounts());
    // The two edits had moved their accounts to the end, giving kept, dropped, pendingDropped,
    // edited. The merge removes dropped, keeps pendingDropped because its edit is still waiting,
    // and appends new once despite the duplicate.
    EXPECT_EQ(idsOf(accounts), (QStringList{QStringLiteral("kept"), QStringLiteral("pendingDropped"),
                                            QStringLiteral("edited"), QStringLiteral("new")}));
    EXPECT_EQ(accounts[0].name, QStringLiteral("server name"));
    EXPECT_EQ(accounts[1].name, QStringLiteral("local"));
    // A pending local edit wins over the service's version. kept has no pending change, so it took
    // the service's name.
    EXPECT_EQ(accounts[2].name, QStringLiteral("local edit"));
    Json record = document()["cloud_sync_state_v1"]["one@example.com"];
    // The known ids follow the service's answer, in its order and without the duplicate.
    // pendingDropped leaves the list although its account stays in the vault.
    EXPECT_EQ(record["knownIds"], Json::array({"edited", "kept", "new"}));
    EXPECT_FALSE(record.contains("error"));
    EXPECT_FALSE(record.contains("lastSuccess")); // changes are still pending

    snapshot = wait(repository.syncSnapshot());
    // With these confirmations nothing is pending, which is what the next merge needs to record a
    // success and to let the service's versions through.
    for (const PendingChange& change : snapshot.pendingChanges)
        wait(repository.markChangePushed(snapshot, change));
    clock.setMicros(1'700'000'000'123'456);
    wait(repository.applyServerAccounts(wait(repository.syncSnapshot()), server));
    record = document()["cloud_sync_state_v1"]["one@example.com"];
    EXPECT_EQ(record["lastSuccess"], "2023-11-14T22:13:20.123Z");
    // The time is stored as text with milliseconds, so the last three digits of the clock's
    // microseconds are lost: 123456 is written as .123 and read back as 123000.
    EXPECT_EQ(wait(repository.syncSnapshot()).lastSuccessMicros, 1'700'000'000'123'000);
    // pendingDropped was accepted by the service but is no longer listed: this merge removes it.
    const QList<Account> merged = wait(repository.loadAccounts());
    EXPECT_EQ(idsOf(merged),
              (QStringList{QStringLiteral("kept"), QStringLiteral("edited"), QStringLiteral("new")}));
    // The edit is no longer pending, so this time the service's version replaces it.
    EXPECT_EQ(merged[1].name, QStringLiteral("server version"));
}

// A service that answers an empty list, or the same ids with other secrets, must not take the vault away
// unseen: past a few removals, or on any changed secret, the vault as it was is kept first.
struct LossCase
{
    // Printed with a failed check to tell which case it was.
    const char* what;
    int accounts;      // in the vault, all known to the service
    int listed;        // how many of them the service still lists
    bool otherSecrets; // the listed ones come back with another secret
    // This and the next count are what applyServerAccounts must report; the last field says
    // whether a copy of the vault must exist afterwards.
    int removed;
    int secretsChanged;
    bool kept;
};

// Each case runs in a fixture with its own temporary directory, so a copy kept by one case cannot
// be found by another.
class SyncLossTest : public VaultFixture, public ::testing::WithParamInterface<LossCase>
{
};

TEST_P(SyncLossTest, AMergeThatTakesMuchKeepsTheVaultFirst)
{
    const LossCase& c = GetParam();
    wait(repository.saveSession(QStringLiteral("t"), QStringLiteral("one@example.com")));
    QList<Account> vault;
    for (int i = 0; i < c.accounts; ++i)
        vault.append(account(QByteArray("id" + QByteArray::number(i)).constData()));
    wait(repository.saveAccounts(vault));
    // Confirming the uploads first matters: accounts still pending would survive the merge, and no
    // removal would be counted.
    SyncSnapshot snapshot = wait(repository.syncSnapshot());
    for (const PendingChange& change : snapshot.pendingChanges)
        wait(repository.markChangePushed(snapshot, change));
    wait(repository.applyServerAccounts(wait(repository.syncSnapshot()), vault)); // now all known

    // Takes the first accounts of the vault; with listed at 0 this is an empty answer from the
    // service.
    QList<Account> server = vault.mid(0, c.listed);
    if (c.otherSecrets)
        for (Account& a : server)
            a.secret = QStringLiteral("GEZDGNBVGY3TQOJQ");
    const SyncLosses losses = wait(repository.applyServerAccounts(wait(repository.syncSnapshot()), server));
    EXPECT_EQ(losses.removed, c.removed) << c.what;
    EXPECT_EQ(losses.secretsChanged, c.secretsChanged) << c.what;
    // With nothing pending the vault follows the service in every case, also when a copy is kept.
    // The copy comes in addition to the merge and does not hold it back.
    EXPECT_EQ(idsOf(wait(repository.loadAccounts())), idsOf(server)) << c.what;

    const QString copy = *repository.beforeSyncCopyPath();
    EXPECT_EQ(losses.keptCopy.has_value(), c.kept) << c.what;
    // Checked on disk as well as in the result, so that a small merge leaves no file behind and a
    // large one does not merely report a path.
    EXPECT_EQ(QFileInfo::exists(copy), c.kept) << c.what;
    if (!c.kept) return;
    EXPECT_EQ(*losses.keptCopy, copy);
    // In Qt's permission flags 0x0077 covers the group and other bits. The copy holds secrets in
    // plain text, so none of these may be set.
    EXPECT_EQ(QFileInfo(copy).permissions() & 0x0077, 0) << "owner-only";
    QFile file(copy);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const Json backup = Json::parse(file.readAll().toStdString());
    EXPECT_EQ(backup["format"], "tessaro.accounts");
    // The copy has the whole vault and not just what was lost: 5 accounts after the empty answer,
    // 3 when only the secrets differ.
    ASSERT_EQ(backup["accounts"].size(), size_t(c.accounts)) << c.what;
    EXPECT_EQ(backup["accounts"][0]["secret"], "JBSWY3DP"); // the secret before the sync
}

// Removing 5 of 5 accounts is enough for a copy and removing 2 of 4 is not, while changed secrets
// ask for one even when nothing is removed.
INSTANTIATE_TEST_SUITE_P(VaultRepository, SyncLossTest,
                         ::testing::Values(LossCase{"an empty answer", 5, 0, false, 5, 0, true},
                                           LossCase{"other secrets", 3, 3, true, 0, 3, true},
                                           LossCase{"a few deleted elsewhere", 4, 2, false, 2, 0, false},
                                           LossCase{"nothing lost", 3, 3, false, 0, 0, false}));

TEST_F(VaultRepositoryTest, WithoutItsCopyAMergeThatTakesMuchDoesNotHappen)
{
    wait(repository.saveSession(QStringLiteral("t"), QStringLiteral("one@example.com")));
    const QList<Account> vault = {account("a"), account("b"), account("c")};
    wait(repository.saveAccounts(vault));
    SyncSnapshot snapshot = wait(repository.syncSnapshot());
    for (const PendingChange& change : snapshot.pendingChanges)
        wait(repository.markChangePushed(snapshot, change));
    wait(repository.applyServerAccounts(wait(repository.syncSnapshot()), vault));
    // The copy's place is taken by something that is not ours to replace.
    ASSERT_TRUE(QDir().mkpath(*repository.beforeSyncCopyPath()));
    // An empty answer would remove all three accounts, so a copy is due first. When it cannot be
    // written the merge throws, and the vault checked below is still whole.
    EXPECT_THROW(wait(repository.applyServerAccounts(wait(repository.syncSnapshot()), {})), StateError);
    EXPECT_EQ(idsOf(wait(repository.loadAccounts())), idsOf(vault));
}

TEST_F(VaultRepositoryTest, DamagedVaultFailsReadsAndChangesWithoutWriting)
{
    // The file itself is valid JSON, but the list text inside it is cut off after "[1". The damage
    // shows only when that inner text is parsed.
    writeFile(QByteArrayLiteral(
        R"({"account_vaults_v2": {}, "active_vault_owner_v2": "", "accounts_list_v1": "[1"})"));
    const QByteArray before = fileBytes();
    EXPECT_THROW(wait(repository.loadAccounts()), FormatError);
    // A save has to parse the existing list before it can add to it. Treating a damaged list as
    // empty would overwrite accounts that might still be recovered.
    EXPECT_THROW(wait(repository.saveAccount(account("a"))), FormatError);
    EXPECT_THROW(wait(repository.deleteAccount(QStringLiteral("a"))), FormatError);
    EXPECT_EQ(fileBytes(), before);
    EXPECT_EQ(notifications, 0);

    // Here the list text parses, but a name is a number. Wrong types raise TypeError, wrong syntax
    // FormatError.
    writeFile(QByteArrayLiteral(R"({"account_vaults_v2": {}, "accounts_list_v1": "[{\"name\": 5}]"})"));
    // The fixture's store has already read the earlier file, so the new content is read through a
    // store of its own.
    LocalStore fresh(LocalStore::fixedDirectory(dir.path()), &VaultRepository::migrateVaults);
    VaultRepository other(fresh);
    EXPECT_THROW(wait(other.loadAccounts()), TypeError);
}

TEST_F(VaultRepositoryTest, AnUnchangedVaultTextIsParsedOnce)
{
    wait(repository.saveAccounts({account("a"), account("b")}));
    // The load's check, the list and the sync bookkeeping all read the same text: one parse, shared.
    const QList<Account> first = wait(repository.loadAccounts());
    wait(repository.enqueueUntracked());
    const QList<Account> second = wait(repository.loadAccounts());
    // isSharedWith is true only while both lists use the same underlying data. Two parses would
    // give equal lists with separate data, so comparing contents could not show that the second
    // parse was spared.
    EXPECT_TRUE(second.isSharedWith(first));

    // A changed text is read afresh, and a damaged one neither answers from nor spoils what was kept.
    wait(repository.saveAccount(account("c")));
    const QList<Account> changed = wait(repository.loadAccounts());
    EXPECT_FALSE(changed.isSharedWith(first));
    EXPECT_EQ(idsOf(changed), (QStringList{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")}));
    // Kept so that the intact file can be put back after the damaged one has been read.
    const QByteArray good = fileBytes();
    writeFile(QByteArrayLiteral(R"({"account_vaults_v2": {}, "accounts_list_v1": "[{\"name\": 5}]"})"));
    LocalStore damaged(LocalStore::fixedDirectory(dir.path()), &VaultRepository::migrateVaults);
    // The temporary repository lives until the end of the full expression, so it outlasts the task
    // that wait runs.
    EXPECT_THROW(wait(VaultRepository(damaged).loadAccounts()), TypeError);
    writeFile(good);
    LocalStore again(LocalStore::fixedDirectory(dir.path()), &VaultRepository::migrateVaults);
    // The restored text must give the full list again, even though a parse has failed in between.
    EXPECT_EQ(idsOf(wait(VaultRepository(again).loadAccounts())), idsOf(changed));
}

// A reader (a store that does not write) lists accounts without building the sync record; the record is
// still there for what needs it, damage inside it still fails the read, and an older layout, whose migration
// needs the record, is read whole.
TEST_F(VaultRepositoryTest, AReaderListsWithoutBuildingTheSyncRecordButNeverLosesIt)
{
    wait(repository.saveSession(QStringLiteral("token"), QStringLiteral("me@example.com")));
    wait(repository.saveAccounts({account("a"), account("b")}));
    // Makes the store read-only before the repository over it exists, so no step of the repository
    // runs while the store could still write.
    const auto readerOf = [this](LocalStore& store) {
        store.setWritable(false);
        return std::make_unique<VaultRepository>(store);
    };

    LocalStore signedIn(LocalStore::fixedDirectory(dir.path()), &VaultRepository::migrateVaults);
    auto reader = readerOf(signedIn);
    EXPECT_EQ(idsOf(wait(reader->loadAccounts())), (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
    // Listing did not build the sync record, but asking for a snapshot still finds both changes
    // queued by the save.
    EXPECT_EQ(wait(reader->syncSnapshot()).pendingChanges.size(), 2);

    Json damaged = fileJson();
    // dump would escape a control character into valid JSON. A marker is written instead and
    // swapped for the raw byte in the finished text.
    damaged["cloud_sync_state_v1"]["me@example.com"]["pending"]["a"]["revision"] = "MARK";
    std::string text = damaged.dump();
    text.replace(text.find("MARK"), 4, "\x01"); // a raw control character inside a string
    writeFile(QByteArray::fromStdString(text));
    LocalStore broken(LocalStore::fixedDirectory(dir.path()), &VaultRepository::migrateVaults);
    // The damage sits in the sync record, which a listing does not use, yet the listing fails too
    // and does not pass the file off as sound.
    EXPECT_THROW(wait(readerOf(broken)->loadAccounts()), FormatError);

    const QString oldList = accountsToJsonText({account("x1"), account("y1")});
    const Json revision = {{"revision", "r"}, {"deleted", false}};
    // An older layout without a vault map: one list for two users, whose sync records tell whose
    // account is whose. x1 is pending for x, y1 is known to y.
    const Json old = {{"accounts_list_v1", oldList.toStdString()},
                      {"cloud_sync_last_owner_v1", "y@example.com"},
                      {"cloud_sync_state_v1",
                       {{"x@example.com", {{"pending", {{"x1", revision}}}, {"knownIds", Json::array()}}},
                        {"y@example.com", {{"pending", Json::object()}, {"knownIds", {"y1"}}}}}}};
    writeFile(QByteArray::fromStdString(old.dump()));
    LocalStore older(LocalStore::fixedDirectory(dir.path()), &VaultRepository::migrateVaults);
    // The last owner y becomes the active one, so only y1 is listed. A reader that skipped the
    // sync record here could not tell that x1 belongs to x.
    EXPECT_EQ(idsOf(wait(readerOf(older)->loadAccounts())), QStringList{QStringLiteral("y1")});
    EXPECT_EQ(Json::parse(fileBytes().toStdString()), old); // a reader's migration stays in memory
}

// Older stores kept one list and one sync state for everybody.
TEST_F(VaultRepositoryTest, MigratesASingleOldListToTheEmptyOwner)
{
    const QString oldList = accountsToJsonText({account("a"), account("b")});
    // The list is encoded twice: oldList is already JSON text, and dump turns it into a quoted and
    // escaped JSON string. The unrelated key shows that migration leaves foreign entries alone.
    writeFile(QByteArray(R"({"other": 1, "accounts_list_v1": )") +
              Json(oldList.toStdString()).dump().c_str() + "}");
    EXPECT_EQ(idsOf(wait(repository.loadAccounts())),
              (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
    const Json file = fileJson();
    // Existing keys keep their places and new ones are appended. Unlike a first start, there is
    // old data here, so a backup of it is stored too.
    EXPECT_EQ(keysOf(file),
              (QStringList{QStringLiteral("other"), QStringLiteral("accounts_list_v1"),
                           QStringLiteral("account_vault_migration_backup_v2"),
                           QStringLiteral("account_vaults_v2"), QStringLiteral("active_vault_owner_v2")}));
    EXPECT_EQ(file["account_vault_migration_backup_v2"],
              (Json{{"accounts", oldList.toStdString()}, {"sync", Json::object()}, {"activeEmail", ""}}));
    EXPECT_EQ(file["account_vaults_v2"], (Json{{"", oldList.toStdString()}}));
    // No e-mail was stored, so the accounts stay with the empty owner until somebody signs in and
    // adopts them.
    EXPECT_FALSE(file.contains("cloud_sync_last_owner_v1"));
}

TEST_F(VaultRepositoryTest, MigratesUnderTheStoredEmail)
{
    const QString oldList = accountsToJsonText({account("a")});
    // With no sync state to consult, the stored e-mail alone decides who gets the list and who
    // counts as the last owner.
    Json old = {{"auth_user_email_v1", "me@example.com"}, {"accounts_list_v1", oldList.toStdString()}};
    writeFile(QByteArray::fromStdString(old.dump()));
    EXPECT_EQ(idsOf(wait(repository.loadAccounts())), QStringList{QStringLiteral("a")});
    const Json file = fileJson();
    EXPECT_EQ(file["active_vault_owner_v2"], "me@example.com");
    EXPECT_EQ(file["cloud_sync_last_owner_v1"], "me@example.com");
    EXPECT_EQ(file["account_vaults_v2"], (Json{{"me@example.com", oldList.toStdString()}}));
}

TEST_F(VaultRepositoryTest, MigrationSplitsMixedIdsByOwner)
{
    const QString oldList = accountsToJsonText({account("x1"), account("y1"), account("x2"), account("n1")});
    const Json revision = {{"revision", "r"}, {"deleted", false}};
    // The ids cover the different claims. x2 is pending for x only and goes to x. y1 is pending
    // for x but known to y, and goes to y. x1 is known to both and ends up with x. n1 is claimed
    // by nobody and goes to the active owner y.
    Json old = {
        {"accounts_list_v1", oldList.toStdString()},
        {"cloud_sync_last_owner_v1", "y@example.com"},
        {"cloud_sync_state_v1",
         {{"x@example.com",
           {{"pending", {{"x2", revision}, {"y1", revision}}},
            {"knownIds", {"x1", "gone"}},
            {"error", "server"},
            {"lastSuccess", "2023-01-01T00:00:00.000Z"}}},
          {"y@example.com", {{"pending", Json::object()}, {"knownIds", {"y1", "x1"}}, {"error", "auth"}}}}}};
    writeFile(QByteArray::fromStdString(old.dump()));

    EXPECT_EQ(idsOf(wait(repository.loadAccounts())),
              (QStringList{QStringLiteral("y1"), QStringLiteral("n1")}));
    const Json file = fileJson();
    EXPECT_EQ(file["active_vault_owner_v2"], "y@example.com");
    // Vaults in the order their owners were first met: x1 (x), y1 (y).
    EXPECT_EQ(keysOf(file["account_vaults_v2"]),
              (QStringList{QStringLiteral("x@example.com"), QStringLiteral("y@example.com")}));
    EXPECT_EQ(idsOf(accountsFromJsonText(QString::fromStdString(file["account_vaults_v2"]["x@example.com"]))),
              (QStringList{QStringLiteral("x1"), QStringLiteral("x2")}));
    const Json x = file["cloud_sync_state_v1"]["x@example.com"];
    const Json y = file["cloud_sync_state_v1"]["y@example.com"];
    EXPECT_EQ(keysOf(x["pending"]), QStringList{QStringLiteral("x2")}); // y1 belongs to y, who knows it
    // gone has no account in the list, yet x keeps it: only ids that turned out to belong to
    // another owner are taken out of a record.
    EXPECT_EQ(x["knownIds"], Json::array({"x1", "gone"}));
    EXPECT_FALSE(x.contains("error")); // pending lost an entry
    EXPECT_FALSE(x.contains("lastSuccess"));
    // x1 went to x, so y no longer knows it. Had it stayed, y's next merge could take its absence
    // for a deletion.
    EXPECT_EQ(y["knownIds"], Json::array({"y1"}));
    EXPECT_EQ(y["error"], "auth"); // nothing pending was lost
    // The backup has the sync state as it was before the split, including the entries removed
    // above.
    EXPECT_EQ(file["account_vault_migration_backup_v2"]["sync"], old["cloud_sync_state_v1"]);
    EXPECT_EQ(file["account_vault_migration_backup_v2"]["activeEmail"], "y@example.com");
}

TEST(VaultMigration, SingleRecordOwnerBecomesActiveAndMigrationRunsOnce)
{
    Json doc = {{"cloud_sync_state_v1",
                 {{"solo@example.com", {{"pending", Json::object()}, {"knownIds", Json::array()}}}}}};
    // Works on a bare document without a store and returns true when it changed something. With
    // neither an e-mail nor a last owner stored, the only sync record names the owner.
    EXPECT_TRUE(VaultRepository::migrateVaults(doc));
    EXPECT_EQ(doc["active_vault_owner_v2"], "solo@example.com");
    EXPECT_EQ(doc["cloud_sync_last_owner_v1"], "solo@example.com");
    EXPECT_EQ(doc["accounts_list_v1"], "[]");
    const Json once = doc;
    // A document that already has the new layout is left as it is. A second run would otherwise
    // put already split data over the backup.
    EXPECT_FALSE(VaultRepository::migrateVaults(doc));
    EXPECT_EQ(doc, once);
}

} // namespace
