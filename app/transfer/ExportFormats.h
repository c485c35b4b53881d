#pragma once

#include "app/common/Clock.h"
#include "app/vault/Account.h"
#include "app/vault/AccountCheck.h"
#include "app/vault/NativeBackup.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

namespace quillo {

// The file targets of an export, in the order the user is offered them.
enum class AccountFileExportFormat { tessaroJson, aegisJson, otpauthText };

// The local time of the export as "yyyyMMddHHmmss", the part of the file name that tells exports apart.
QString exportTimestamp(const QDateTime& localTime);
// stem + "_" + exportTimestamp + "." + extension, for example "tessaro_backup_20260316093005.json".
QString exportFileName(AccountFileExportFormat format, const QDateTime& localTime);

// File contents, UTF-8 without a byte-order mark; the JSON ones indented by two spaces, members in a fixed
// order. The native backup is nativeBackupContent (app/vault/NativeBackup.h).
// Aegis's own plain vault layout, which Aegis itself can import and our import reads back.
QByteArray aegisExportContent(const QList<Account>& accounts);
// One otpauth URI per account, joined by line feeds, none after the last.
QByteArray otpauthTextContent(const QList<Account>& accounts);

// Where accounts go out: a file, Google migration codes or standard codes.
enum class ExportTarget { file, googleMigration, standardQr };

// What a target takes: the accounts that our own import would take back (the incoming check of
// AccountCheck.h, names cleaned) and that the target can carry (Google migration: SHA1, SHA256 or SHA512,
// 6 or 8 digits, 30 seconds), in vault order; the others named with the reason.
struct ExportSelection
{
    QList<Account> accounts;
    QList<RefusedAccount> skipped;
};
ExportSelection selectForExport(const QList<Account>& accounts, ExportTarget target);

// "已跳过 N 个无法导出的账户：A / a（reason）。"; empty when nothing was skipped.
QString skippedExportText(const QList<RefusedAccount>& skipped);

struct ExportFile
{
    QString fileName;
    QByteArray content;
    QList<RefusedAccount> skipped; // accounts left out (selectForExport)
};

// Raises FormatError "保险库中还没有账户。" for an empty vault: no target exports nothing.
void requireAccountsToExport(const QList<Account>& accounts);

// The suggested name and the bytes of a file export at the clock's time, of the accounts selectForExport
// takes; fails for an empty vault, and naming the skipped accounts when none is left.
ExportFile buildExportFile(AccountFileExportFormat format, const QList<Account>& accounts,
                           const Clock& clock = systemClock());

// One code on the paged QR screen.
struct QrPageItem
{
    QString title;
    QString subtitle;
    QString payload; // the text drawn as a QR code
};

// Google migration codes of the accounts selectForExport takes, ten accounts each: "第 i / n 批",
// "这个二维码包含 k 个账户。". Fails for an empty vault, with "保险库中没有符合 Google 迁移格式的账户。" when
// no account fits.
QList<QrPageItem> migrationQrItems(const QList<Account>& accounts, const Clock& clock = systemClock());
// One standard otpauth code per account selectForExport takes (issuer over name); fails for an empty vault,
// and naming the skipped accounts when none is left.
QList<QrPageItem> standardQrItems(const QList<Account>& accounts);

} // namespace quillo
