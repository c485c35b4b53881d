/*
 * Serializes a list of accounts to indented JSON stamped with the export time in local time.
 */
#include "app/vault/NativeBackup.h"

#include "app/common/Json.h"

#include <QDateTime>

#include <nlohmann/json.hpp>

namespace quillo {

namespace {

QString localIsoTime(qint64 micros)
{
    // Rounds down for times before 1970 too, so the remainder stays within 0 to 999: -1 gives -1
    // ms and 999 µs.
    const qint64 millis = micros >= 0 ? micros / 1000 : -((-micros + 999) / 1000);
    const qint64 extraMicros = micros - millis * 1000;
    QString text =
        QDateTime::fromMSecsSinceEpoch(millis).toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz"));
    // Padded to three digits: 5 µs after .123 reads .123005.
    if (extraMicros != 0) text += QStringLiteral("%1").arg(extraMicros, 3, 10, QLatin1Char('0'));
    return text;
}

} // namespace

QByteArray nativeBackupContent(const QList<Account>& accounts, qint64 exportedAtMicros)
{
    using Json = nlohmann::ordered_json;
    // Created as an array so that no accounts yield [] and not null.
    Json list = Json::array();
    for (const Account& account : accounts)
        list.push_back(accountToJson(account));
    Json backup = Json::object();
    backup["format"] = "tessaro.accounts";
    backup["version"] = 1;
    backup["exportedAt"] = localIsoTime(exportedAtMicros).toStdString();
    backup["accounts"] = std::move(list);
    return dumpJson(backup, 2);
}

} // namespace quillo
