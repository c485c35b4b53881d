#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string_view>

namespace quillo {

// One TOTP entry of the vault. An immutable value: a change builds a new Account with the same id.
struct Account
{
    QString id;
    QString name;
    QString issuer;
    QString secret; // Base32 text
    QString algorithm = QStringLiteral("SHA1");
    qint64 digits = 6;
    qint64 period = 30;
};

enum class Algorithm { SHA1, SHA256, SHA512, MD5 };

// The account's JSON object: members id, name, issuer, secret, algorithm, digits, period in this order.
nlohmann::ordered_json accountToJson(const Account& account);
// Reads the JSON object with defaults for missing or null members; a member of the wrong type raises
// TypeError.
Account accountFromJson(const nlohmann::ordered_json& object);
// An account from the service: an object with non-empty string "id" and "secret", else FormatError.
Account accountFromServerJson(const nlohmann::ordered_json& value);

// JSON text of an array of accounts, and back (the form the store keeps vaults in).
QString accountsToJsonText(const QList<Account>& accounts);
QList<Account> accountsFromJsonText(const QString& text);
QList<Account> accountsFromJsonText(std::string_view utf8);

// A fresh random version-4 UUID text (36 lower-case characters).
QString newAccountId();
// `count` new ids, the random bytes of many drawn at once (an import makes thousands).
QStringList newAccountIds(qsizetype count);

// Upper-cases and removes U+0020 spaces; absent input or empty result gives absent.
std::optional<QString> normalizeSecret(const std::optional<QString>& secret);

// The identity of an entry across imports: issuer|name|secret|algorithm|digits|period, normalised.
QString duplicateKey(const Account& account);

// Whether the Google Authenticator migration format can carry the account.
bool isMigrationCompatible(const Account& account);

} // namespace quillo
