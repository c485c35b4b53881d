/*
 * Builds the Chinese sentences that report a finished import or a half-scanned batch. The result
 * functions put their own lead before the shared tail from countsText; the overload taking structs
 * only unpacks them for the other one. No state is kept, and the counts are used as given.
 */
#include "app/transfer/ImportResultTexts.h"

#include "app/transfer/AccountImporter.h"
#include "app/transfer/ImportParsers.h"

namespace quillo {

namespace {
QString countsText(int imported, int skipped, int unsupported, const QList<RefusedAccount>& refused = {})
{
    // Starts with 导入 because the callers supply the 已 or 已从 lead.
    QString text = QStringLiteral("导入 ") + QString::number(imported) + QStringLiteral(" 个账户，跳过 ") +
                   QString::number(skipped) + QStringLiteral(" 个重复账户");
    // Joined before the full stop: 3, 1 and 2 give "导入 3 个账户，跳过 1 个重复账户，另有 2 个不支持的非 TOTP 条目。".
    if (unsupported >= 1)
        text += QStringLiteral("，另有 ") + QString::number(unsupported) +
                QStringLiteral(" 个不支持的非 TOTP 条目");
    text += QStringLiteral("。");
    // A second sentence, absent from batch results, which pass no list.
    if (!refused.isEmpty())
        text += QStringLiteral("有 ") + QString::number(refused.size()) +
                QStringLiteral(" 个无效条目未导入：") + refusedAccountsText(refused) + QStringLiteral("。");
    return text;
}
} // namespace

QString fileImportResultText(const QString& sourceLabel, int imported, int skipped, int unsupported,
                             const QList<RefusedAccount>& refused)
{
    return QStringLiteral("已从 ") + sourceLabel + QLatin1Char(' ') +
           countsText(imported, skipped, unsupported, refused);
}

QString fileImportResultText(const ImportParseResult& parsed, const ImportOutcome& outcome)
{
    return fileImportResultText(parsed.sourceLabel, outcome.importedCount, outcome.skippedCount,
                                parsed.unsupportedCount, parsed.refused);
}

QString batchImportResultText(int imported, int skipped, int unsupported)
{
    return QStringLiteral("已") + countsText(imported, skipped, unsupported);
}

QString batchProgressText(int recorded, qint64 batchSize)
{
    return QStringLiteral("已扫描 ") + QString::number(recorded) + QStringLiteral(" / ") +
           QString::number(batchSize) + QStringLiteral(" 张 Google 迁移二维码，请继续。");
}

} // namespace quillo
