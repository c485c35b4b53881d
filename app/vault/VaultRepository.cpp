/*
 * Keeps the accounts, the session and the sync bookkeeping of the app in one JSON document that
 * LocalStore reads and writes. Reads await a document and decode it; edits are lambdas handed
 * through change(), which awaits the store and then emits changed(). The active vault is held
 * twice, as the plain list and under its owner, and a local edit also leaves a pending entry with
 * a fresh revision in the owner's sync record. A sync takes syncSnapshot() first, then reports
 * back through markChangePushed, applyServerAccounts or recordSyncError, which do nothing to the
 * document if the session has moved on since.
 */
#include "app/vault/VaultRepository.h"

#include "app/common/Errors.h"
#include "app/common/JsonFields.h"
#include "app/common/SafeFile.h"
#include "app/common/Text.h"
#include "app/vault/NativeBackup.h"
#include "app/vault/SyncMerge.h"
#include "app/vault/VaultText.h"

#include <QDateTime>
#include <QHash>
#include <QSet>

#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>

namespace quillo {

namespace {

using Json = nlohmann::ordered_json;

// An absent switch means on, so a store that never set it syncs. A present one must be exactly the
// string "true": "TRUE" or a JSON boolean true counts as off, which is why setSyncEnabled writes
// text.
bool syncEnabled(const Json& document)
{
    const auto it = document.find(StoreKeys::syncEnabled);
    if (it == document.end()) return true;
    return it->is_string() && it->get_ref<const std::string&>() == "true";
}

} // namespace

// A missing or null list is an empty vault, but a value of another type raises FormatError. Edits
// call this before writeActiveVault, so a damaged list stops them before it could be overwritten
// by an empty one.
QList<Account> activeVaultAccounts(const StoreDocument& document)
{
    const auto it = document.find(StoreKeys::accountsList);
    if (it == document.end() || it->is_null()) return {};
    if (!it->is_string()) throw FormatError(QStringLiteral("保存的账户列表已损坏。"));
    return accountsOfVaultText(it->get_ref<const std::string&>());
}

namespace {

// Stores the active vault under "accounts_list_v1" and under the active owner's member of the vaults.
void writeActiveVault(Json& document, const QList<Account>& accounts)
{
    const std::string text = accountsToJsonText(accounts).toStdString();
    // With no active owner the name is the empty string, so accounts made while signed out live
    // under the member "". saveSession looks for them there.
    const std::string owner =
        json_fields::string(document, StoreKeys::activeVaultOwner).value_or(QString()).toStdString();
    document[StoreKeys::accountsList] = text;
    // Looked up only after the list above is stored: an ordered_json object keeps its members in a
    // vector, and adding one may move the others and leave an earlier reference dangling.
    Json& vaults = document[StoreKeys::accountVaults];
    if (!vaults.is_object()) vaults = Json::object();
    vaults[owner] = text;
}

// The sync record (a pending entry per account not yet pushed) and the migration's backup are most of a
// signed-in store's members; a list of accounts needs neither. (A function: g++ 12 cannot build this list
// inside a coroutine.)
std::vector<std::string> membersAListLeavesOut()
{
    return {StoreKeys::syncState, StoreKeys::migrationBackup};
}

// The owner under whose record local changes are kept: the signed-in user, else the last one.
std::optional<QString> changeOwner(const Json& document)
{
    // After a sign-out the last owner still collects changes, so edits made meanwhile are pending
    // when that user returns.
    if (auto email = json_fields::string(document, StoreKeys::userEmail)) return email;
    return json_fields::string(document, StoreKeys::syncLastOwner);
}

// The owner's sync record, created on demand as {"pending": {}, "knownIds": []}.
Json& syncRecord(Json& document, const QString& owner)
{
    // Indexing a missing member inserts null, which the type checks then turn into the right empty
    // container. Callers can therefore use "pending" as an object and "knownIds" as an array
    // without checking again. A member of the wrong type is replaced and its content dropped.
    Json& state = document[StoreKeys::syncState];
    if (!state.is_object()) state = Json::object();
    Json& record = state[owner.toStdString()];
    if (!record.is_object()) record = Json::object();
    if (!record.contains("pending") || !record["pending"].is_object()) record["pending"] = Json::object();
    if (!record.contains("knownIds") || !record["knownIds"].is_array()) record["knownIds"] = Json::array();
    return record;
}

// The read-only counterpart of syncRecord: it creates nothing and gives null where the record is
// missing or not an object. The pointer leads into the document, so it must not outlive it.
const Json* existingRecord(const Json& document, const QString& owner)
{
    const auto state = document.find(StoreKeys::syncState);
    if (state == document.end() || !state->is_object()) return nullptr;
    const auto record = state->find(owner.toStdString());
    if (record == state->end() || !record->is_object()) return nullptr;
    return &*record;
}

// Built member by member: an initializer list would copy each value through a reference wrapper, which
// costs more than the rest of an entry when thousands are made at once.
Json pendingEntry(bool deleted, const QString& revision)
{
    Json entry = Json::object();
    auto& members = entry.get_ref<Json::object_t&>();
    members.reserve(2);
    members.emplace_back("revision", revision.toStdString());
    members.emplace_back("deleted", deleted);
    return entry;
}

// An id has one pending entry, and a new change replaces the old one: saving and then deleting an
// account leaves just the deletion. The fresh revision is what lets markChangePushed notice that
// the entry was replaced during a push.
void setPending(Json& record, const QString& id, bool deleted)
{
    record["pending"][id.toStdString()] = pendingEntry(deleted, newAccountId());
}

// setPending for each of `ids` in turn, in one pass: the pending object's members are found through a hash
// of their names, where looking each up in the object itself would cost time in its size (an import into
// a signed-in vault would be quadratic).
void setPendingAll(Json& record, const QStringList& ids, bool deleted)
{
    // Getting the reference throws if "pending" is not an object, so the record has to come from
    // syncRecord.
    auto& entries = record["pending"].get_ref<Json::object_t&>();
    std::unordered_map<std::string, size_t> position;
    position.reserve(entries.size() + size_t(ids.size()));
    for (auto entry = entries.begin(); entry != entries.end(); ++entry)
        position.emplace(entry->first, size_t(entry - entries.begin()));
    const QStringList revisions = newAccountIds(ids.size());
    for (qsizetype i = 0; i < ids.size(); ++i) {
        std::string name = ids[i].toStdString();
        // The map holds indexes, not iterators, because emplace_back may reallocate the vector.
        // entries.size() is the index a new entry is about to get; for a name already present
        // emplace changes nothing and returns the old index. With two entries and ids [A, B, A], A
        // goes to index 2, B to 3, and the second A overwrites index 2 with a newer revision.
        const auto [at, added] = position.emplace(name, entries.size());
        if (added)
            entries.emplace_back(std::move(name), pendingEntry(deleted, revisions[i]));
        else
            (entries.begin() + std::ptrdiff_t(at->second))->second = pendingEntry(deleted, revisions[i]);
    }
}

// With nobody signed in and no last owner there is no record to write to, and the change goes
// unrecorded. Accounts saved in that state are queued by enqueueUntracked after the first sign-in.
void recordLocalChange(Json& document, const QString& id, bool deleted)
{
    if (const std::optional<QString> owner = changeOwner(document))
        setPending(syncRecord(document, *owner), id, deleted);
}

// Anything that is not an array gives an empty set, and elements that are not strings are skipped.
QSet<QString> stringSet(const Json& array)
{
    QSet<QString> set;
    if (!array.is_array()) return set;
    for (const Json& element : array)
        if (element.is_string()) set.insert(QString::fromStdString(element.get<std::string>()));
    return set;
}

QSet<QString> memberNames(const Json& object)
{
    QSet<QString> set;
    if (!object.is_object()) return set;
    for (auto it = object.begin(); it != object.end(); ++it)
        set.insert(QString::fromStdString(it.key()));
    return set;
}

// The switch and the sign-in as the document holds them now.
SyncSnapshot sessionOf(const Json& document)
{
    SyncSnapshot session;
    session.enabled = syncEnabled(document);
    session.email = json_fields::string(document, StoreKeys::userEmail);
    session.accessToken = json_fields::string(document, StoreKeys::accessToken);
    session.epoch = json_fields::string(document, StoreKeys::syncEpoch);
    return session;
}

bool isSnapshotCurrent(const Json& document, const SyncSnapshot& snapshot)
{
    return isSnapshotStillCurrent(snapshot, sessionOf(document));
}

// Whether every account of the active vault is known to the service or pending for it.
bool everyAccountTracked(const Json& document, const Json& record)
{
    // value() supplies the empty default for a missing member, but it throws on a record that is
    // not an object; existingRecord has already ruled that out.
    const QSet<QString> known = stringSet(record.value("knownIds", Json::array()));
    const QSet<QString> pending = memberNames(record.value("pending", Json::object()));
    for (const Account& account : activeVaultAccounts(document))
        if (!known.contains(account.id) && !pending.contains(account.id)) return false;
    return true;
}

} // namespace

// The email test on `then` means a snapshot taken while signed out is never current, so callers
// may dereference snapshot.email once this has returned true. The epoch catches what the other
// fields miss: switching sync off and on again leaves email and token equal but the epoch
// different.
bool isSnapshotStillCurrent(const SyncSnapshot& then, const SyncSnapshot& now)
{
    return now.enabled && then.email && now.email == then.email && now.accessToken == then.accessToken &&
           now.epoch == then.epoch;
}

VaultRepository::VaultRepository(LocalStore& store, Clock clock, QObject* parent)
    : QObject(parent), m_store(store), m_clock(std::move(clock))
{
}

// Every change is built as a named local before it is awaited: g++ 12 destroys lambda temporaries of a
// co_await expression twice.
QCoro::Task<> VaultRepository::change(LocalStore::Change change)
{
    // The signal follows the finished update, so listeners that read again see the new document.
    // If the update throws, no signal is sent. An edit that returned early without touching the
    // document still leads to one.
    co_await m_store.updateDocument(std::move(change));
    Q_EMIT changed();
}

// Reads

QCoro::Task<QList<Account>> VaultRepository::loadAccounts()
{
    const auto document = co_await m_store.readDocumentWithout(membersAListLeavesOut());
    co_return activeVaultAccounts(*document);
}

// The key is taken by value because the coroutine may resume after the caller's argument is gone;
// the other coroutines here do the same.
QCoro::Task<std::optional<QString>> VaultRepository::readString(QString key)
{
    const auto document = co_await m_store.readDocument();
    co_return json_fields::string(*document, key.toUtf8().constData());
}

QCoro::Task<bool> VaultRepository::isSyncEnabled()
{
    const auto document = co_await m_store.readDocument();
    co_return syncEnabled(*document);
}

QCoro::Task<SyncSnapshot> VaultRepository::syncSnapshot()
{
    const auto document = co_await m_store.readDocument();
    SyncSnapshot snapshot = sessionOf(*document);
    // Without a signed-in user there is no record to read, so the result carries only the session
    // fields.
    if (!snapshot.email) co_return snapshot;
    const Json* record = existingRecord(*document, *snapshot.email);
    if (!record) co_return snapshot;

    const auto pending = record->find("pending");
    if (pending != record->end() && pending->is_object() && !pending->empty()) {
        QHash<QString, Account> accounts; // by id: a search per pending change would be quadratic
        for (const Account& account : activeVaultAccounts(*document))
            accounts.insert(account.id, account);
        // Changes come out in the order of the pending object, which ordered_json keeps as the
        // order of insertion.
        for (auto it = pending->begin(); it != pending->end(); ++it) {
            PendingChange change;
            change.id = QString::fromStdString(it.key());
            if (it->is_object()) {
                const auto revision = it->find("revision");
                if (revision != it->end() && revision->is_string())
                    change.revision = QString::fromStdString(revision->get<std::string>());
                const auto deleted = it->find("deleted");
                // Only a JSON true marks a deletion; a missing or mistyped flag is read as a save.
                change.deleted = deleted != it->end() && deleted->is_boolean() && deleted->get<bool>();
            }
            // A deleted id is normally no longer in the vault, so nothing is found and
            // change.account keeps its initial value.
            if (const auto account = accounts.constFind(change.id); account != accounts.constEnd())
                change.account = *account;
            snapshot.pendingChanges.append(std::move(change));
        }
    }
    if (const std::optional<QString> text = json_fields::string(*record, "lastSuccess")) {
        // A text that does not parse leaves lastSuccessMicros unset. The stored time is read to
        // the millisecond, so 1500 ms becomes 1500000 µs.
        const QDateTime time = QDateTime::fromString(*text, Qt::ISODateWithMs);
        if (time.isValid()) snapshot.lastSuccessMicros = time.toMSecsSinceEpoch() * 1000;
    }
    snapshot.error = json_fields::string(*record, "error");
    co_return snapshot;
}

// Changes

QCoro::Task<> VaultRepository::saveAccount(Account account)
{
    // Removing by id and then appending serves both new and edited accounts, and an edited one
    // moves to the end: saving B into [A, B, C] gives [A, C, B]. The lambda holds its own copy of
    // the account.
    LocalStore::Change edit = [account](Json& document) {
        QList<Account> accounts = activeVaultAccounts(document);
        accounts.removeIf([&](const Account& a) { return a.id == account.id; });
        accounts.append(account);
        writeActiveVault(document, accounts);
        recordLocalChange(document, account.id, false);
    };
    co_await change(std::move(edit));
}

QCoro::Task<> VaultRepository::saveAccounts(QList<Account> incoming)
{
    if (incoming.isEmpty()) co_return;
    // The result of one saveAccount per account, in one change: each id ends up once, at the position
    // of its last save, and each gets its own pending entry in save order.
    LocalStore::Change edit = [incoming](Json& document) {
        QSet<QString> incomingIds;
        for (const Account& account : incoming)
            incomingIds.insert(account.id);
        QList<Account> accounts = activeVaultAccounts(document);
        accounts.removeIf([&](const Account& a) { return incomingIds.contains(a.id); });
        // A later insert overwrites an earlier one, so the hash ends with the last index of an id.
        // For incoming [A1, B, A2], where A1 and A2 share an id, it holds A at 2 and B at 1; the
        // loop below skips index 0 and appends B, then A2.
        QHash<QString, qsizetype> lastSave;
        for (qsizetype i = 0; i < incoming.size(); ++i)
            lastSave.insert(incoming[i].id, i);
        for (qsizetype i = 0; i < incoming.size(); ++i)
            if (lastSave.value(incoming[i].id) == i) accounts.append(incoming[i]);
        writeActiveVault(document, accounts);
        if (const std::optional<QString> owner = changeOwner(document)) {
            // Duplicates stay in this list on purpose of matching single saves: setPendingAll
            // gives a repeated id the revision of its last occurrence.
            QStringList ids;
            ids.reserve(incoming.size());
            for (const Account& account : incoming)
                ids.append(account.id);
            setPendingAll(syncRecord(document, *owner), ids, false);
        }
    };
    co_await change(std::move(edit));
}

// The pending deletion is recorded even if the id was not in the vault, and it stays until
// markChangePushed clears it.
QCoro::Task<> VaultRepository::deleteAccount(QString id)
{
    LocalStore::Change edit = [id](Json& document) {
        QList<Account> accounts = activeVaultAccounts(document);
        accounts.removeIf([&](const Account& a) { return a.id == id; });
        writeActiveVault(document, accounts);
        recordLocalChange(document, id, true);
    };
    co_await change(std::move(edit));
}

// Writes the member just as given, with no new epoch and no pending entry, so account and session
// changes go through the methods made for them.
QCoro::Task<> VaultRepository::writeString(QString key, QString value)
{
    LocalStore::Change edit = [key, value](Json& document) {
        document[key.toStdString()] = value.toStdString();
    };
    co_await change(std::move(edit));
}

QCoro::Task<> VaultRepository::saveSession(QString accessToken, QString email)
{
    LocalStore::Change edit = [accessToken, email](Json& document) {
        const std::string owner = email.toStdString();
        // The vault of the previous owner needs no saving here, as writeActiveVault has kept its
        // member up to date with the list.
        Json& vaults = document[StoreKeys::accountVaults];
        if (!vaults.is_object()) vaults = Json::object();
        // The first user to sign in on this device adopts the accounts made while signed out.
        if (json_fields::string(document, StoreKeys::activeVaultOwner).value_or(QString()).isEmpty() &&
            !document.contains(StoreKeys::syncLastOwner) && !vaults.contains(owner)) {
            // The accounts under "" move to the new owner and that member is removed, so a later
            // user cannot adopt them too: {"": [A, B]} becomes {"ann": [A, B]}. With nothing under
            // "", the owner starts with an empty list.
            Json text = "[]";
            if (const auto it = vaults.find(""); it != vaults.end()) {
                if (it->is_string()) text = *it;
                vaults.erase("");
            }
            vaults[owner] = text;
        }
        document[StoreKeys::activeVaultOwner] = owner;
        const auto vault = vaults.find(owner);
        // The list must follow the new active owner, or the next edit would store one user's
        // accounts under another's name. An owner without a readable vault gets "[]".
        document[StoreKeys::accountsList] = vault != vaults.end() && vault->is_string() ? *vault : Json("[]");
        document[StoreKeys::syncLastOwner] = owner;
        // A new epoch makes snapshots taken before this sign-in stale, even if the same user
        // returns with the same token.
        document[StoreKeys::syncEpoch] = newAccountId().toStdString();
        document[StoreKeys::accessToken] = accessToken.toStdString();
        document[StoreKeys::userEmail] = owner;
        syncRecord(document, email).erase("error");
    };
    co_await change(std::move(edit));
    // Runs as a second change, after the session is stored, because it looks up the signed-in
    // email in the document.
    co_await enqueueUntracked();
}

// Only token and email go. The active owner, the list and the last owner stay, so the accounts
// remain visible after signing out and further edits are recorded for the same user.
QCoro::Task<> VaultRepository::clearSession()
{
    LocalStore::Change edit = [](Json& document) {
        document[StoreKeys::syncEpoch] = newAccountId().toStdString();
        document.erase(StoreKeys::accessToken);
        document.erase(StoreKeys::userEmail);
    };
    co_await change(std::move(edit));
}

QCoro::Task<> VaultRepository::setSyncEnabled(bool enabled)
{
    LocalStore::Change edit = [enabled](Json& document) {
        // Changed in both directions, so a sync begun before an off-and-on switch cannot write its
        // result afterwards.
        document[StoreKeys::syncEpoch] = newAccountId().toStdString();
        document[StoreKeys::syncEnabled] = enabled ? "true" : "false";
    };
    co_await change(std::move(edit));
    if (enabled) co_await enqueueUntracked();
}

// Synchronisation bookkeeping

QCoro::Task<> VaultRepository::enqueueUntracked()
{
    // This first read avoids a store update and a changed() signal when there is nothing to queue.
    // With no record yet it goes on, and the edit creates one.
    const auto document = co_await m_store.readDocument();
    const std::optional<QString> email = json_fields::string(*document, StoreKeys::userEmail);
    if (!email || !syncEnabled(*document)) co_return;
    if (const Json* record = existingRecord(*document, *email);
        record && everyAccountTracked(*document, *record))
        co_return;

    LocalStore::Change edit = [email](Json& document) {
        // The document may have changed since it was read.
        if (json_fields::string(document, StoreKeys::userEmail) != email || !syncEnabled(document)) return;
        const QList<Account> accounts = activeVaultAccounts(document);
        Json& record = syncRecord(document, *email);
        // Ids already pending are left out, since queueing them again would replace their
        // revision, and could turn a pending deletion into a save.
        const QSet<QString> known = stringSet(record["knownIds"]);
        const QSet<QString> pending = memberNames(record["pending"]);
        QStringList untracked;
        for (const Account& account : accounts) {
            if (!known.contains(account.id) && !pending.contains(account.id)) untracked.append(account.id);
        }
        setPendingAll(record, untracked, false);
    };
    co_await change(std::move(edit));
}

// The category stays in the record until the next sign-in or a merge that is applied erases it.
QCoro::Task<> VaultRepository::recordSyncError(SyncSnapshot snapshot, QString category)
{
    LocalStore::Change edit = [snapshot, category](Json& document) {
        if (!isSnapshotCurrent(document, snapshot)) return;
        syncRecord(document, *snapshot.email)["error"] = category.toStdString();
    };
    co_await change(std::move(edit));
}

QCoro::Task<> VaultRepository::markChangePushed(SyncSnapshot snapshot, PendingChange pushed)
{
    LocalStore::Change edit = [snapshot, pushed](Json& document) {
        if (!isSnapshotCurrent(document, snapshot)) return;
        Json& record = syncRecord(document, *snapshot.email);
        Json& pending = record["pending"];
        const std::string id = pushed.id.toStdString();
        const auto entry = pending.find(id);
        if (entry == pending.end() || !entry->is_object()) return;
        const auto revision = entry->find("revision");
        // If the account was edited while revision r1 was being pushed, the entry now holds r2;
        // removing it would lose the second edit.
        if (revision == entry->end() || !revision->is_string() ||
            revision->get_ref<const std::string&>() != pushed.revision.toStdString())
            return; // changed again meanwhile: the newer revision is pushed later
        pending.erase(id);
        Json& known = record["knownIds"];
        const auto position = std::find(known.begin(), known.end(), Json(id));
        // The id leaves "pending" and, for a save, enters "knownIds" in the same change, so
        // enqueueUntracked does not see it as untracked in between. A pushed deletion is taken out
        // of "knownIds" too. The search keeps the array free of duplicates.
        if (pushed.deleted) {
            if (position != known.end()) known.erase(position);
        } else if (position == known.end()) {
            known.push_back(id);
        }
    };
    co_await change(std::move(edit));
}

// The copy lies beside the store file under one fixed name: "store.json" gives
// "store.json.before-sync". A store without a file path has no place for it.
std::optional<QString> VaultRepository::beforeSyncCopyPath() const
{
    const std::optional<QString> store = m_store.filePath();
    if (!store) return std::nullopt;
    return *store + QStringLiteral(".before-sync");
}

namespace {

// How many accounts of `before` are gone from `after`, and how many kept their id with another secret.
SyncLosses lossesOf(const QList<Account>& before, const QList<Account>& after)
{
    // The pointers lead into `after`, which outlives the hash. Accounts found only in `after` are
    // not counted. For before [A, B, C] and after [A with another secret, C, D], the result is one
    // removed and one secret changed.
    QHash<QString, const Account*> kept;
    kept.reserve(after.size());
    for (const Account& account : after)
        kept.insert(account.id, &account);
    SyncLosses losses;
    for (const Account& account : before) {
        const auto found = kept.constFind(account.id);
        if (found == kept.constEnd())
            ++losses.removed;
        else if ((*found)->secret != account.secret)
            ++losses.secretsChanged;
    }
    return losses;
}

} // namespace

QCoro::Task<SyncLosses> VaultRepository::applyServerAccounts(SyncSnapshot snapshot,
                                                             QList<Account> serverAccounts)
{
    const qint64 now = m_clock();
    const std::optional<QString> copyPath = beforeSyncCopyPath();
    // Shared between the edit, which is moved into the store, and this coroutine, which reads it
    // after the update. If the snapshot is stale the counts keep their initial values and the
    // server's list is ignored.
    auto losses = std::make_shared<SyncLosses>();
    LocalStore::Change edit = [snapshot, serverAccounts, now, copyPath, losses](Json& document) {
        if (!isSnapshotCurrent(document, snapshot)) return;
        Json& record = syncRecord(document, *snapshot.email);
        const QList<Account> before = activeVaultAccounts(document);
        const MergeResult merged = mergeServerAccounts(before, serverAccounts, memberNames(record["pending"]),
                                                       stringSet(record["knownIds"]));
        *losses = lossesOf(before, merged.accounts);
        // Removals up to and including kQuietSyncRemovals pass without a copy, but a single
        // changed secret is enough to require one.
        if (losses->removed > kQuietSyncRemovals || losses->secretsChanged > 0) {
            // The copy is on the disk before the vault changes; without it the merge does not happen.
            if (!copyPath) throw StateError(QStringLiteral("Unable to get application support directory"));
            writeFileAtomically(*copyPath, nativeBackupContent(before, now), QStringLiteral("同步前的备份"));
            losses->keptCopy = copyPath;
        }
        writeActiveVault(document, merged.accounts);
        Json knownIds = Json::array();
        for (const QString& id : merged.knownIds)
            knownIds.push_back(id.toStdString());
        record["knownIds"] = std::move(knownIds);
        record.erase("error");
        // With changes still pending the sync is not complete, so the earlier "lastSuccess" stays.
        // Entries can be left here when an account was edited during the sync.
        if (record["pending"].empty()) record["lastSuccess"] = isoTimestampUtc(now).toStdString();
    };
    co_await change(std::move(edit));
    co_return *losses;
}

} // namespace quillo
