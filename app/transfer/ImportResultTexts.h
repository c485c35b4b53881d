#pragma once

#include "app/vault/AccountCheck.h"

#include <QList>
#include <QString>

namespace quillo {

struct ImportOutcome;
struct ImportParseResult;

// The texts that tell the user how an import went; the app's popups and the command-line tool show the same.

// "已从 <source> 导入 N 个账户，跳过 M 个重复账户。", with the unsupported entries added when there are any,
// and the entries refused by the incoming check named with their reasons.
QString fileImportResultText(const QString& sourceLabel, int imported, int skipped, int unsupported,
                             const QList<RefusedAccount>& refused = {});
QString fileImportResultText(const ImportParseResult& parsed, const ImportOutcome& outcome);

// "已导入 N 个账户，跳过 M 个重复账户。", with the unsupported entries added when there are any.
QString batchImportResultText(int imported, int skipped, int unsupported);

// "已扫描 K / N 张 Google 迁移二维码，请继续。"
QString batchProgressText(int recorded, qint64 batchSize);

} // namespace quillo
