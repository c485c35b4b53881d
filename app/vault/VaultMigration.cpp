#include "app/common/JsonFields.h"
#include "app/vault/VaultRepository.h"

#include <QHash>
#include <QStringList>

#include <nlohmann/json.hpp>

// The store's layout migration, run by LocalStore on every load: the older single list of accounts becomes
// one vault per owner, and on the current layout a lost mirror of the active vault is restored.

namespace quillo {

namespace {
using Json = nlohmann::ordered_json;
} // namespace

// "accounts_list_v1" mirrors the active owner's vault; when it went missing while the vault still holds
// the accounts, the mirror is restored instead of reading (and later writing) an empty list.
bool VaultRepository::restoreActiveList(StoreDocument& document)
{
    const auto list = document.find(StoreKeys::accountsList);
    if (list != document.end() && !list->is_null()) return false;
    const Json& vaults = document[StoreKeys::accountVaults];
    if (!vaults.is_object()) return false;
    const auto vault = vaults.find(
        json_fields::string(document, StoreKeys::activeVaultOwner).value_or(QString()).toStdString());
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
        activeVaultAccounts(document);
        return repaired;
    }

    const std::optional<QString> oldText = json_fields::string(document, StoreKeys::accountsList);
    const QList<Account> oldAccounts = activeVaultAccounts(document);
    Json state = Json::object();
    const bool hadState =
        document.contains(StoreKeys::syncState) && document[StoreKeys::syncState].is_object();
    if (hadState) state = document[StoreKeys::syncState];

    QString activeOwner;
    if (auto email = json_fields::string(document, StoreKeys::userEmail)) {
        activeOwner = *email;
    } else if (auto last = json_fields::string(document, StoreKeys::syncLastOwner)) {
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
                // Names of an object are already unique: appended, not looked up one by one.
                Json kept = Json::object();
                auto& keptEntries = kept.get_ref<Json::object_t&>();
                for (auto it = pending->begin(); it != pending->end(); ++it)
                    if (ownsId(QString::fromStdString(it.key()))) keptEntries.emplace_back(it.key(), *it);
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
