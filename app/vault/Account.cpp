/*
 * Turns Account values into JSON and back, and derives the texts that identify them. Array text
 * goes through accountsFromJsonText, which hands its elements one by one to accountFromJson; that
 * fills an Account through textMember and integerMember, so the type rules and defaults sit in one
 * place. Service responses pass an extra test for id and secret and then take the same path. The
 * remaining functions make random ids, normalise a secret and build the key that finds duplicates.
 * Nothing here keeps state between calls.
 */
#include "app/vault/Account.h"

#include "app/common/Errors.h"
#include "app/common/Json.h"
#include "app/common/JsonFields.h"
#include "app/common/Text.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <openssl/rand.h>
#include <vector>

namespace quillo {

namespace {

using Json = nlohmann::ordered_json;

// Account members are strict: a member of the wrong type is a fault of the data, not a missing value.
QString textMember(const Json& object, const char* key, const QString& fallback)
{
    const Json* value = json_fields::member(object, key);
    if (!value) return fallback;
    // Only a missing or null member gets the fallback; a number or object in its place stops the
    // whole read.
    if (!value->is_string())
        throw TypeError(QStringLiteral("账户数据的“%1”字段类型无效。").arg(QLatin1String(key)));
    return json_fields::textOf(*value);
}

qint64 integerMember(const Json& object, const char* key, qint64 fallback)
{
    constexpr qint64 kMax = std::numeric_limits<qint64>::max();
    constexpr qint64 kMin = std::numeric_limits<qint64>::min();
    const Json* it = json_fields::member(object, key);
    if (!it) return fallback;
    // The library counts unsigned numbers as integers too, so this test has to come before
    // is_number_integer; otherwise a value above the signed maximum would turn negative.
    if (it->is_number_unsigned()) {
        const auto value = it->get<quint64>();
        return value > quint64(kMax) ? kMax : qint64(value);
    }
    if (it->is_number_integer()) return it->get<qint64>();
    if (it->is_number_float()) {
        // Truncated towards zero; values beyond the 64-bit range are clamped.
        const double value = std::trunc(it->get<double>());
        // NaN fails both comparisons below and would reach the cast, whose result is then
        // undefined.
        if (std::isnan(value)) return 0;
        // As a double this constant is rounded up to 2^63, the first value that no longer fits,
        // hence >= and not >.
        if (value >= 9223372036854775807.0) return kMax;
        if (value <= -9223372036854775808.0) return kMin;
        return qint64(value);
    }
    throw TypeError(QStringLiteral("账户数据的“%1”字段类型无效。").arg(QLatin1String(key)));
}

bool isNonEmptyString(const Json& object, const char* key)
{
    const std::optional<QString> text = json_fields::string(object, key);
    return text && !text->isEmpty();
}

} // namespace

Json accountToJson(const Account& account)
{
    // The ordered JSON type keeps insertion order, so the order of these assignments is the member
    // order in the text.
    Json object = Json::object();
    object["id"] = account.id.toStdString();
    object["name"] = account.name.toStdString();
    object["issuer"] = account.issuer.toStdString();
    object["secret"] = account.secret.toStdString();
    object["algorithm"] = account.algorithm.toStdString();
    object["digits"] = account.digits;
    object["period"] = account.period;
    return object;
}

Account accountFromJson(const Json& object)
{
    // Only types are checked from here on: digits of 99 pass, as the limits belong to
    // checkIncomingAccount.
    if (!object.is_object()) throw TypeError(QStringLiteral("账户数据不是 JSON 对象。"));
    Account account;
    account.id = textMember(object, "id", QString());
    account.name = textMember(object, "name", QString());
    account.issuer = textMember(object, "issuer", QString());
    account.secret = textMember(object, "secret", QString());
    account.algorithm = textMember(object, "algorithm", QStringLiteral("SHA1"));
    account.digits = integerMember(object, "digits", 6);
    account.period = integerMember(object, "period", 30);
    return account;
}

Account accountFromServerJson(const Json& value)
{
    // The object test comes first because the member look-ups need an object. An empty id or
    // secret is refused here, while a name of the wrong type still raises TypeError from
    // accountFromJson.
    if (!value.is_object() || !isNonEmptyString(value, "id") || !isNonEmptyString(value, "secret"))
        throw FormatError(QStringLiteral("Invalid account response"));
    return accountFromJson(value);
}

QString accountsToJsonText(const QList<Account>& accounts)
{
    Json array = Json::array();
    for (const Account& account : accounts)
        array.push_back(accountToJson(account));
    return dumpJsonText(array);
}

QList<Account> accountsFromJsonText(const QString& text)
{
    const QByteArray utf8 = text.toUtf8();
    // The view points into utf8, which lives until the call has returned its own copies.
    return accountsFromJsonText(std::string_view(utf8.constData(), size_t(utf8.size())));
}

QList<Account> accountsFromJsonText(std::string_view utf8)
{
    // Account by account, so that the parsed JSON of a large vault never exists whole beside its accounts.
    QList<Account> accounts;
    // Each account is one object: reserving for every brace avoids moving the list as it grows.
    accounts.reserve(qsizetype(std::count(utf8.begin(), utf8.end(), '{')));
    const bool read = forEachWellFormedJsonElement(
        utf8, [&accounts](const Json& element) { accounts.append(accountFromJson(element)); });
    if (read) return accounts;
    // The element-wise pass may have appended accounts before it gave up; kept, they would appear
    // twice after the full parse below.
    accounts.clear();

    const Json array = parseJson(utf8);
    if (!array.is_array()) throw FormatError(QStringLiteral("账户列表不是 JSON 数组。"));
    accounts.reserve(qsizetype(array.size()));
    for (const Json& element : array)
        accounts.append(accountFromJson(element));
    return accounts;
}

QString newAccountId() { return newAccountIds(1).front(); }

QStringList newAccountIds(qsizetype count)
{
    // The random bytes come in chunks, one call each: a call costs far more than the bytes it gives.
    constexpr qsizetype kChunk = 4096;
    static constexpr char kHex[] = "0123456789abcdef";
    QStringList ids;
    ids.reserve(count);
    // Sized for the largest round and reused: 5000 ids take one round of 4096 and one of 904. A
    // count of 0 draws nothing and gives an empty list.
    std::vector<unsigned char> random(size_t(std::min(count, kChunk)) * 16);
    for (qsizetype done = 0; done < count;) {
        const qsizetype now = std::min(count - done, kChunk);
        // RAND_bytes reports success with 1 only. A failure in a later round also discards the ids
        // already made, so a caller gets the full count or an exception.
        if (RAND_bytes(random.data(), int(now * 16)) != 1)
            throw StateError(QStringLiteral("无法从系统获取安全随机数。"));
        for (qsizetype k = 0; k < now; ++k) {
            unsigned char* bytes = random.data() + k * 16;
            // The high four bits become the version: 0xFF turns into 0x4F. On the next line the
            // top two bits become the variant: 0xFF turns into 0xBF. The other 122 bits stay
            // random.
            bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40); // version 4
            bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80); // variant 1 (RFC 4122)
            char text[36];
            int pos = 0;
            for (int i = 0; i < 16; ++i) {
                // Dashes before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 digits. The 32
                // digits and 4 dashes fill text exactly, with no terminator, so the length is
                // passed along below.
                if (i == 4 || i == 6 || i == 8 || i == 10) text[pos++] = '-';
                text[pos++] = kHex[bytes[i] >> 4];
                text[pos++] = kHex[bytes[i] & 0x0F];
            }
            ids.append(QString::fromLatin1(text, 36));
        }
        done += now;
    }
    return ids;
}

std::optional<QString> normalizeSecret(const std::optional<QString>& secret)
{
    if (!secret) return std::nullopt;
    QString normalized = secret->toUpper();
    // Only U+0020 goes: "ab cd" becomes "ABCD", but a tab or hyphen stays and makes isBase32Text
    // refuse the secret later.
    normalized.remove(QLatin1Char(' '));
    if (normalized.isEmpty()) return std::nullopt;
    return normalized;
}

QString duplicateKey(const Account& account)
{
    // Issuer " Shop ", name "Ann" and secret "abcd" with the default settings give
    // "shop|ann|ABCD|SHA1|6|30". The id is left out, so the same entry imported twice yields the
    // same key.
    const QChar bar(QLatin1Char('|'));
    return trimText(account.issuer).toLower() + bar + trimText(account.name).toLower() + bar +
           trimText(account.secret).toUpper() + bar + trimText(account.algorithm).toUpper() + bar +
           QString::number(account.digits) + bar + QString::number(account.period);
}

bool isMigrationCompatible(const Account& account)
{
    // Stricter than checkIncomingAccount: an account with 7 or 10 digits can be stored but is not
    // compatible here.
    return account.algorithm.toUpper() != QLatin1String("MD5") &&
           (account.digits == 6 || account.digits == 8);
}

} // namespace quillo
