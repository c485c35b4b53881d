/*
 * Turns vault accounts into what leaves the program: a named file with its bytes, or the payloads
 * of QR pages. The three builders at the end refuse an empty vault first, then pass the accounts
 * through selectForExport and format only what it kept. The content functions check nothing
 * themselves, so their callers must hand them selected accounts. Accounts that were left out
 * travel with the file result, or appear in the error when a file or standard QR export has
 * nothing left.
 */
#include "app/transfer/ExportFormats.h"

#include "app/common/Errors.h"
#include "app/common/Json.h"
#include "app/common/Text.h"
#include "app/transfer/MigrationPayload.h"
#include "app/vault/OtpauthUri.h"

#include <QRegularExpression>
#include <QUuid>

#include <nlohmann/json.hpp>

namespace quillo {

namespace {

using Json = nlohmann::ordered_json;

// Aegis refuses an entry whose "uuid" is not a UUID; ids that came from elsewhere (a migration code gives
// "ga-…") are replaced by a UUID derived from them, so repeated exports agree.
QString aegisUuid(const QString& id)
{
    // The anchors make the whole id match; a UUID inside a longer id does not count.
    static const QRegularExpression uuidPattern(
        QStringLiteral("^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$"));
    if (uuidPattern.match(id).hasMatch()) return id;
    // A version 5 UUID is a hash of namespace and id, so this value must stay fixed: with another
    // one, the same account would get a different uuid in its next export.
    static const QUuid idNamespace(QStringLiteral("a6e05864-e62d-43eb-9bce-bf249f038eda"));
    // The default text form has braces, which the pattern above would not match.
    return QUuid::createUuidV5(idNamespace, id).toString(QUuid::WithoutBraces);
}

// A target that keeps no account fails, naming why each was left out.
void requireSelected(const ExportSelection& selection)
{
    // Callers have already refused an empty vault, so every account is in the skipped list here
    // and the appended text is not empty.
    if (selection.accounts.isEmpty())
        throw FormatError(QStringLiteral("没有可以导出的账户。") + skippedExportText(selection.skipped));
}

} // namespace

ExportSelection selectForExport(const QList<Account>& accounts, ExportTarget target)
{
    ExportSelection selection;
    for (const Account& account : accounts) {
        AccountCheck check = checkIncomingAccount(account);
        // A refused account has no checked copy, so its title comes from the original.
        if (!check.account) {
            selection.skipped.append({refusedAccountTitle(account), check.fault});
        } else if (target == ExportTarget::googleMigration &&
                   (!isMigrationCompatible(*check.account) || check.account->period != 30)) {
            // The migration format has no field for the period: its reader takes 30 seconds.
            selection.skipped.append(
                {refusedAccountTitle(account),
                 QStringLiteral("Google 迁移格式只支持 SHA1、SHA256 或 SHA512 算法、6 或 8 位、"
                                "30 秒周期的账户。")});
        } else {
            // The checked copy goes out, not the vault's account, so cleaned names reach the
            // target.
            selection.accounts.append(std::move(*check.account));
        }
    }
    return selection;
}

QString skippedExportText(const QList<RefusedAccount>& skipped)
{
    // The empty text lets requireSelected append the result unconditionally.
    if (skipped.isEmpty()) return QString();
    return QStringLiteral("已跳过 ") + QString::number(skipped.size()) +
           QStringLiteral(" 个无法导出的账户：") + refusedAccountsText(skipped) + QStringLiteral("。");
}

QString exportTimestamp(const QDateTime& localTime)
{
    // The fixed width makes names with the same stem sort by time; two exports within one second
    // get the same name.
    return localTime.toString(QStringLiteral("yyyyMMddHHmmss"));
}

QString exportFileName(AccountFileExportFormat format, const QDateTime& localTime)
{
    QString stem;
    QString extension = QStringLiteral("json");
    switch (format) {
    case AccountFileExportFormat::tessaroJson:
        stem = QStringLiteral("tessaro_backup");
        break;
    case AccountFileExportFormat::aegisJson:
        stem = QStringLiteral("aegis_export");
        break;
    case AccountFileExportFormat::otpauthText:
        stem = QStringLiteral("otpauth_export");
        extension = QStringLiteral("txt");
        break;
    }
    return stem + QLatin1Char('_') + exportTimestamp(localTime) + QLatin1Char('.') + extension;
}

QByteArray aegisExportContent(const QList<Account>& accounts)
{
    // The ordered JSON type writes members as they are first assigned, so the order of the
    // assignments below is the order in the file.
    Json entries = Json::array();
    for (const Account& account : accounts) {
        Json info = Json::object();
        info["secret"] = toStd(account.secret);
        info["algo"] = toStd(account.algorithm.toUpper());
        info["digits"] = account.digits;
        info["period"] = account.period;

        Json entry = Json::object();
        entry["type"] = "totp";
        entry["uuid"] = toStd(aegisUuid(account.id));
        entry["name"] = toStd(account.name);
        entry["issuer"] = toStd(account.issuer);
        entry["icon"] = nullptr;
        entry["info"] = std::move(info);
        entry["note"] = "";
        entry["favorite"] = false;
        entry["groups"] = Json::array();
        entries.push_back(std::move(entry));
    }

    // Null slots mark the vault as plain. Our own import needs the header to be an object, and
    // takes slots that are not null as a sign of encryption.
    Json header = Json::object();
    header["slots"] = nullptr;
    header["params"] = nullptr;
    Json db = Json::object();
    db["version"] = 3;
    db["entries"] = std::move(entries);
    db["groups"] = Json::array();
    Json vault = Json::object();
    vault["version"] = 1;
    vault["header"] = std::move(header);
    vault["db"] = std::move(db);
    return dumpJson(vault, 2);
}

QByteArray otpauthTextContent(const QList<Account>& accounts)
{
    QStringList lines;
    for (const Account& account : accounts)
        lines.append(formatOtpauthUri(account));
    return lines.join(QLatin1Char('\n')).toUtf8();
}

void requireAccountsToExport(const QList<Account>& accounts)
{
    if (accounts.isEmpty()) throw FormatError(QStringLiteral("保险库中还没有账户。"));
}

ExportFile buildExportFile(AccountFileExportFormat format, const QList<Account>& accounts, const Clock& clock)
{
    requireAccountsToExport(accounts);
    const ExportSelection selection = selectForExport(accounts, ExportTarget::file);
    requireSelected(selection);
    // The clock is read once, so the file name and the native backup carry the same moment. It
    // counts microseconds: 1500000 becomes 1500 milliseconds for the local time.
    const qint64 micros = clock();
    const QDateTime localTime = QDateTime::fromMSecsSinceEpoch(micros / 1000);
    ExportFile file;
    file.fileName = exportFileName(format, localTime);
    file.skipped = selection.skipped;
    switch (format) {
    case AccountFileExportFormat::tessaroJson:
        file.content = nativeBackupContent(selection.accounts, micros);
        break;
    case AccountFileExportFormat::aegisJson:
        file.content = aegisExportContent(selection.accounts);
        break;
    case AccountFileExportFormat::otpauthText:
        file.content = otpauthTextContent(selection.accounts);
        break;
    }
    return file;
}

QList<QrPageItem> migrationQrItems(const QList<Account>& accounts, const Clock& clock)
{
    requireAccountsToExport(accounts);
    // The skipped list is not passed on here, so the pages show only what fits.
    const QList<MigrationPage> pages =
        buildMigrationPages(selectForExport(accounts, ExportTarget::googleMigration).accounts, clock);
    if (pages.isEmpty()) throw FormatError(QStringLiteral("保险库中没有符合 Google 迁移格式的账户。"));
    QList<QrPageItem> items;
    for (const MigrationPage& page : pages) {
        // The page index counts from 0: index 0 of 3 pages is shown as "第 1 / 3 批".
        items.append({QStringLiteral("第 ") + QString::number(page.pageIndex + 1) + QStringLiteral(" / ") +
                          QString::number(page.pageCount) + QStringLiteral(" 批"),
                      QStringLiteral("这个二维码包含 ") + QString::number(page.accounts.size()) +
                          QStringLiteral(" 个账户。"),
                      page.uri});
    }
    return items;
}

QList<QrPageItem> standardQrItems(const QList<Account>& accounts)
{
    // This comes before the selection so that an empty vault gets its own message instead of the
    // one for accounts that cannot be exported.
    requireAccountsToExport(accounts);
    const ExportSelection selection = selectForExport(accounts, ExportTarget::standardQr);
    requireSelected(selection);
    QList<QrPageItem> items;
    for (const Account& account : selection.accounts)
        items.append({account.issuer, account.name, formatOtpauthUri(account)});
    return items;
}

} // namespace quillo
