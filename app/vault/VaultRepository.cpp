#include "app/vault/VaultRepository.h"

#include "app/common/Errors.h"
#include "app/common/Text.h"
#include "app/vault/VaultText.h"

#include <QDateTime>
#include <QHash>
#include <QSet>
#include <nlohmann/json.hpp>
#include <vector>

namespace quillo {

namespace {

using Json = nlohmann::ordered_json;

std::optional<QString> stringAt(const Json& document, const char* key)
{
    const auto it = document.find(key);
    if (it == document.end() || !it->is_string()) return std::nullopt;
    return QString::fromStdString(it->get<std::string>());
}

bool syncEnabled(const Json& document)
{
    const auto it = document.find(StoreKeys::syncEnabled);
    if (it == document.end()) return true;
    return it->is_string() && it->get_ref<const std::string&>() == "true";
}

// The accounts of the active vault; a damaged vault text fails with the parser's error.
QList<Account> activeAccounts(const Json& document)
{
    const auto it = document.find(StoreKeys::accountsList);
    if (it == document.end() || it->is_null()) return {};
    if (!it->is_string()) throw FormatError(QStringLiteral("保存的账户列表已损坏。"));
    return accountsOfVaultText(it->get_ref<const std::string&>());
}

// Stores the active vault under "accounts_list_v1" and under the active owner's member of the vaults.
void writeActiveVault(Json& document, const QList<Account>& accounts)
{
    const std::string text = accountsToJsonText(accounts).toStdString();
    const std::string owner =
        stringAt(document, StoreKeys::activeVaultOwner).value_or(QString()).toStdString();
    document[StoreKeys::accountsList] = text;
    Json& vaults = document[StoreKeys::accountVaults];
    if (!vaults.is_object()) vaults = Json::object();
    vaults[owner] = text;
}

// The owner under whose record local changes are kept: the signed-in user, else the last one.
std::optional<QString> changeOwner(const Json& document)
{
    if (auto email = stringAt(document, StoreKeys::userEmail)) return email;
    return stringAt(document, StoreKeys::syncLastOwner);
}

// The owner's sync record, created on demand as {"pending": {}, "knownIds": []}.
Json& syncRecord(Json& document, const QString& owner)
{
    Json& state = document[StoreKeys::syncState];
    if (!state.is_object()) state = Json::object();
    Json& record = state[owner.toStdString()];
    if (!record.is_object()) record = Json::object();
    if (!record.contains("pending") || !record["pending"].is_object()) record["pending"] = Json::object();
    if (!record.contains("knownIds") || !record["knownIds"].is_array()) record["knownIds"] = Json::array();
    return record;
}

const Json* existingRecord(const Json& document, const QString& owner)
{
    const auto state = document.find(StoreKeys::syncState);
    if (state == document.end() || !state->is_object()) return nullptr;
    const auto record = state->find(owner.toStdString());
    if (record == state->end() || !record->is_object()) return nullptr;
    return &*record;
}

void setPending(Json& record, const QString& id, bool deleted)
{
    record["pending"][id.toStdString()] =
        Json{{"revision", newAccountId().toStdString()}, {"deleted", deleted}};
}

void recordLocalChange(Json& document, const QString& id, bool deleted)
{
    if (const std::optional<QString> owner = changeOwner(document))
        setPending(syncRecord(document, *owner), id, deleted);
}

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

// Whether a sync result may still be recorded: sync is on and nobody signed in or out, and the switch
// was not flipped, since the snapshot was read.
bool isSnapshotCurrent(const Json& document, const SyncSnapshot& snapshot)
{
    return syncEnabled(document) && snapshot.email &&
           stringAt(document, StoreKeys::userEmail) == snapshot.email &&
           stringAt(document, StoreKeys::accessToken) == snapshot.accessToken &&
           stringAt(document, StoreKeys::syncEpoch) == snapshot.epoch;
}

// Whether every account of the active vault is known to the service or pending for it.
bool everyAccountTracked(const Json& document, const Json& record)
{
    const QSet<QString> known = stringSet(record.value("knownIds", Json::array()));
    const QSet<QString> pending = memberNames(record.value("pending", Json::object()));
    for (const Account& account : activeAccounts(document))
        if (!known.contains(account.id) && !pending.contains(account.id)) return false;
    return true;
}

} // namespace

VaultRepository::VaultRepository(LocalStore& store, Clock clock, QObject* parent)
    : QObject(parent), m_store(store), m_clock(std::move(clock))
{
}

// Every change is built as a named local before it is awaited: g++ 12 destroys lambda temporaries of a
// co_await expression twice.
QCoro::Task<> VaultRepository::change(LocalStore::Change change)
{
    co_await m_store.updateDocument(std::move(change));
    Q_EMIT changed();
}

// Reads

QCoro::Task<QList<Account>> VaultRepository::loadAccounts()
{
    const auto document = co_await m_store.readDocument();
    co_return activeAccounts(*document);
}

QCoro::Task<std::optional<QString>> VaultRepository::readString(QString key)
{
    const auto document = co_await m_store.readDocument();
    co_return stringAt(*document, key.toUtf8().constData());
}

QCoro::Task<bool> VaultRepository::isSyncEnabled()
{
    const auto document = co_await m_store.readDocument();
    co_return syncEnabled(*document);
}

QCoro::Task<SyncSnapshot> VaultRepository::syncSnapshot()
{
    const auto document = co_await m_store.readDocument();
    SyncSnapshot snapshot;
    snapshot.enabled = syncEnabled(*document);
    snapshot.email = stringAt(*document, StoreKeys::userEmail);
    snapshot.accessToken = stringAt(*document, StoreKeys::accessToken);
    snapshot.epoch = stringAt(*document, StoreKeys::syncEpoch);
    if (!snapshot.email) co_return snapshot;
    const Json* record = existingRecord(*document, *snapshot.email);
    if (!record) co_return snapshot;

    const auto pending = record->find("pending");
    if (pending != record->end() && pending->is_object() && !pending->empty()) {
        const QList<Account> accounts = activeAccounts(*document);
        for (auto it = pending->begin(); it != pending->end(); ++it) {
            PendingChange change;
            change.id = QString::fromStdString(it.key());
            if (it->is_object()) {
                const auto revision = it->find("revision");
                if (revision != it->end() && revision->is_string())
                    change.revision = QString::fromStdString(revision->get<std::string>());
                const auto deleted = it->find("deleted");
                change.deleted = deleted != it->end() && deleted->is_boolean() && deleted->get<bool>();
            }
            for (const Account& account : accounts) {
                if (account.id == change.id) {
                    change.account = account;
                    break;
                }
            }
            snapshot.pendingChanges.append(std::move(change));
        }
    }
    if (const std::optional<QString> text = stringAt(*record, "lastSuccess")) {
        const QDateTime time = QDateTime::fromString(*text, Qt::ISODateWithMs);
        if (time.isValid()) snapshot.lastSuccessMicros = time.toMSecsSinceEpoch() * 1000;
    }
    snapshot.error = stringAt(*record, "error");
    co_return snapshot;
}

// Changes

QCoro::Task<> VaultRepository::saveAccount(Account account)
{
    LocalStore::Change edit = [account](Json& document) {
        QList<Account> accounts = activeAccounts(document);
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
        QList<Account> accounts = activeAccounts(document);
        accounts.removeIf([&](const Account& a) { return incomingIds.contains(a.id); });
        QHash<QString, qsizetype> lastSave;
        for (qsizetype i = 0; i < incoming.size(); ++i)
            lastSave.insert(incoming[i].id, i);
        for (qsizetype i = 0; i < incoming.size(); ++i)
            if (lastSave.value(incoming[i].id) == i) accounts.append(incoming[i]);
        writeActiveVault(document, accounts);
        if (const std::optional<QString> owner = changeOwner(document)) {
            Json& record = syncRecord(document, *owner);
            for (const Account& account : incoming)
                setPending(record, account.id, false);
        }
    };
    co_await change(std::move(edit));
}

QCoro::Task<> VaultRepository::deleteAccount(QString id)
{
    LocalStore::Change edit = [id](Json& document) {
        QList<Account> accounts = activeAccounts(document);
        accounts.removeIf([&](const Account& a) { return a.id == id; });
        writeActiveVault(document, accounts);
        recordLocalChange(document, id, true);
    };
    co_await change(std::move(edit));
}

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
        Json& vaults = document[StoreKeys::accountVaults];
        if (!vaults.is_object()) vaults = Json::object();
        // The first user to sign in on this device adopts the accounts made while signed out.
        if (stringAt(document, StoreKeys::activeVaultOwner).value_or(QString()).isEmpty() &&
            !document.contains(StoreKeys::syncLastOwner) && !vaults.contains(owner)) {
            Json text = "[]";
            if (const auto it = vaults.find(""); it != vaults.end()) {
                if (it->is_string()) text = *it;
                vaults.erase("");
            }
            vaults[owner] = text;
        }
        document[StoreKeys::activeVaultOwner] = owner;
        const auto vault = vaults.find(owner);
        document[StoreKeys::accountsList] = vault != vaults.end() && vault->is_string() ? *vault : Json("[]");
        document[StoreKeys::syncLastOwner] = owner;
        document[StoreKeys::syncEpoch] = newAccountId().toStdString();
        document[StoreKeys::accessToken] = accessToken.toStdString();
        document[StoreKeys::userEmail] = owner;
        syncRecord(document, email).erase("error");
    };
    co_await change(std::move(edit));
    co_await enqueueUntracked();
}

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
        document[StoreKeys::syncEpoch] = newAccountId().toStdString();
        document[StoreKeys::syncEnabled] = enabled ? "true" : "false";
    };
    co_await change(std::move(edit));
    if (enabled) co_await enqueueUntracked();
}

// Synchronisation bookkeeping

QCoro::Task<> VaultRepository::enqueueUntracked()
{
    const auto document = co_await m_store.readDocument();
    const std::optional<QString> email = stringAt(*document, StoreKeys::userEmail);
    if (!email || !syncEnabled(*document)) co_return;
    if (const Json* record = existingRecord(*document, *email);
        record && everyAccountTracked(*document, *record))
        co_return;

    LocalStore::Change edit = [email](Json& document) {
        // The document may have changed since it was read.
        if (stringAt(document, StoreKeys::userEmail) != email || !syncEnabled(document)) return;
        const QList<Account> accounts = activeAccounts(document);
        Json& record = syncRecord(document, *email);
        const QSet<QString> known = stringSet(record["knownIds"]);
        for (const Account& account : accounts) {
            if (!known.contains(account.id) && !record["pending"].contains(account.id.toStdString()))
                setPending(record, account.id, false);
        }
    };
    co_await change(std::move(edit));
}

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
        if (revision == entry->end() || !revision->is_string() ||
            revision->get_ref<const std::string&>() != pushed.revision.toStdString())
            return; // changed again meanwhile: the newer revision is pushed later
        pending.erase(id);
        Json& known = record["knownIds"];
        const auto position = std::find(known.begin(), known.end(), Json(id));
        if (pushed.deleted) {
            if (position != known.end()) known.erase(position);
        } else if (position == known.end()) {
            known.push_back(id);
        }
    };
    co_await change(std::move(edit));
}

QCoro::Task<> VaultRepository::applyServerAccounts(SyncSnapshot snapshot, QList<Account> serverAccounts)
{
    const qint64 now = m_clock();
    LocalStore::Change edit = [snapshot, serverAccounts, now](Json& document) {
        if (!isSnapshotCurrent(document, snapshot)) return;
        const QList<Account> local = activeAccounts(document);
        Json& record = syncRecord(document, *snapshot.email);
        const QSet<QString> pending = memberNames(record["pending"]);
        const QSet<QString> known = stringSet(record["knownIds"]);

        // The active vault indexed by id, in vault order.
        std::vector<std::optional<Account>> index;
        QHash<QString, size_t> position;
        const auto put = [&](const Account& account) {
            const auto it = position.constFind(account.id);
            if (it != position.constEnd() && index[*it]) {
                index[*it] = account;
            } else {
                position.insert(account.id, index.size());
                index.push_back(account);
            }
        };
        for (const Account& account : local)
            put(account);

        QSet<QString> serverIds;
        for (const Account& account : serverAccounts)
            serverIds.insert(account.id);
        // The service deleted these; a waiting local change keeps them.
        for (const QString& id : known) {
            if (serverIds.contains(id) || pending.contains(id)) continue;
            if (const auto it = position.constFind(id); it != position.constEnd()) {
                index[*it].reset();
                position.remove(id);
            }
        }
        for (const Account& account : serverAccounts)
            if (!pending.contains(account.id)) put(account);

        QList<Account> merged;
        for (const auto& account : index)
            if (account) merged.append(*account);
        writeActiveVault(document, merged);

        Json knownIds = Json::array();
        QSet<QString> seen;
        for (const Account& account : serverAccounts) {
            if (seen.contains(account.id)) continue;
            seen.insert(account.id);
            knownIds.push_back(account.id.toStdString());
        }
        record["knownIds"] = std::move(knownIds);
        record.erase("error");
        if (record["pending"].empty()) record["lastSuccess"] = isoTimestampUtc(now).toStdString();
    };
    co_await change(std::move(edit));
}

// "accounts_list_v1" mirrors the active owner's vault; when it went missing while the vault still holds
// the accounts, the mirror is restored instead of reading (and later writing) an empty list.
bool VaultRepository::restoreActiveList(StoreDocument& document)
{
    const auto list = document.find(StoreKeys::accountsList);
    if (list != document.end() && !list->is_null()) return false;
    const Json& vaults = document[StoreKeys::accountVaults];
    if (!vaults.is_object()) return false;
    const auto vault = vaults.find(stringAt(document, StoreKeys::activeVaultOwner).value_or(QString()).toStdString());
    if (vault == vaults.end() || !vault->is_string()) return false;
    document[StoreKeys::accountsList] = *vault;
    return true;
}

// Migration of the older single-list layout to one vault per owner.
bool VaultRepository::migrateVaults(StoreDocument& document)
{
    if (document.contains(StoreKeys::accountVaults)) {
        const bool repaired = restoreActiveList(document);
        // An active vault that cannot be read (an account member of the wrong type) fails the load, like
        // text that is no JSON: the app shows its store error with "重试", which loads the file again.
        activeAccounts(document);
        return repaired;
    }

    const std::optional<QString> oldText = stringAt(document, StoreKeys::accountsList);
    const QList<Account> oldAccounts = activeAccounts(document);
    Json state = Json::object();
    const bool hadState =
        document.contains(StoreKeys::syncState) && document[StoreKeys::syncState].is_object();
    if (hadState) state = document[StoreKeys::syncState];

    QString activeOwner;
    if (auto email = stringAt(document, StoreKeys::userEmail)) {
        activeOwner = *email;
    } else if (auto last = stringAt(document, StoreKeys::syncLastOwner)) {
        activeOwner = *last;
    } else if (state.size() == 1) {
        activeOwner = QString::fromStdString(state.begin().key());
    }

    if (!oldAccounts.isEmpty() || !state.empty()) {
        document[StoreKeys::migrationBackup] =
            Json{{"accounts", oldText ? Json(oldText->toStdString()) : Json(nullptr)},
                 {"sync", state},
                 {"activeEmail", activeOwner.toStdString()}};
    }

    // Each id belongs to the first record that knows it, else to the first that has it pending.
    QHash<QString, QString> ownerOf;
    for (const char* member : {"knownIds", "pending"}) {
        for (auto record = state.begin(); record != state.end(); ++record) {
            if (!record->is_object()) continue;
            const QString owner = QString::fromStdString(record.key());
            const auto ids = record->find(member);
            if (ids == record->end()) continue;
            QStringList ordered;
            if (ids->is_array()) {
                for (const Json& id : *ids)
                    if (id.is_string()) ordered.append(QString::fromStdString(id.get<std::string>()));
            } else if (ids->is_object()) {
                for (auto it = ids->begin(); it != ids->end(); ++it)
                    ordered.append(QString::fromStdString(it.key()));
            }
            for (const QString& id : ordered)
                if (!ownerOf.contains(id)) ownerOf.insert(id, owner);
        }
    }

    QStringList owners; // in the order first met
    QHash<QString, QList<Account>> vaults;
    for (const Account& account : oldAccounts) {
        const QString owner = ownerOf.value(account.id, activeOwner);
        if (!vaults.contains(owner)) owners.append(owner);
        vaults[owner].append(account);
    }

    if (hadState) {
        for (auto record = state.begin(); record != state.end(); ++record) {
            if (!record->is_object()) continue;
            const QString owner = QString::fromStdString(record.key());
            const auto ownsId = [&](const QString& id) { return ownerOf.value(id) == owner; };
            if (auto pending = record->find("pending"); pending != record->end() && pending->is_object()) {
                Json kept = Json::object();
                for (auto it = pending->begin(); it != pending->end(); ++it)
                    if (ownsId(QString::fromStdString(it.key()))) kept[it.key()] = *it;
                if (kept.size() != pending->size()) {
                    record->erase("error");
                    record->erase("lastSuccess");
                }
                *pending = std::move(kept);
            }
            if (auto known = record->find("knownIds"); known != record->end() && known->is_array()) {
                Json kept = Json::array();
                for (const Json& id : *known)
                    if (id.is_string() && ownsId(QString::fromStdString(id.get<std::string>())))
                        kept.push_back(id);
                *known = std::move(kept);
            }
        }
        document[StoreKeys::syncState] = state;
    }

    Json vaultTexts = Json::object();
    for (const QString& owner : owners)
        vaultTexts[owner.toStdString()] = accountsToJsonText(vaults[owner]).toStdString();
    document[StoreKeys::accountVaults] = std::move(vaultTexts);
    document[StoreKeys::activeVaultOwner] = activeOwner.toStdString();
    if (!activeOwner.isEmpty() && !document.contains(StoreKeys::syncLastOwner))
        document[StoreKeys::syncLastOwner] = activeOwner.toStdString();
    document[StoreKeys::accountsList] = vaults.contains(activeOwner)
                                            ? accountsToJsonText(vaults[activeOwner]).toStdString()
                                            : std::string("[]");
    return true;
}

} // namespace quillo
