// quillo-cli scan: the QR image import of the app for any number of pictures at once.
#include "app/transfer/AccountImporter.h"
#include "app/transfer/BarcodeReader.h"
#include "app/transfer/ImportResultTexts.h"
#include "app/transfer/MigrationBatchCollector.h"
#include "app/vault/OtpauthUri.h"
#include "cli/Commands.h"

#include <QImageReader>
#include <QSet>

#include <map>
#include <nlohmann/json.hpp>
#include <optional>

namespace quillo::cli {

namespace {

using Json = nlohmann::ordered_json;

bool isStandard(const QString& text) { return text.startsWith(u"otpauth://"); }
bool isMigration(const QString& text) { return text.startsWith(u"otpauth-migration://"); }

QImage loadPicture(const QString& path)
{
    QImageReader reader(path);
    // Phone photos keep their orientation in metadata; read them the way they are seen.
    reader.setAutoTransform(true);
    if (!reader.canRead()) throw FormatError(QStringLiteral("无法打开图片 %1。").arg(path));
    const QImage image = reader.read();
    if (image.isNull()) throw FormatError(QStringLiteral("无法读取图片 %1 的内容。").arg(path));
    return image;
}

// What the pictures hold, gathered before anything is written: the standard accounts in reading order,
// and the migration codes per batch (a command line has every picture at once, so several batches may be
// completed together, each in any order).
struct Gathered
{
    QList<Account> standard;
    std::map<qint64, MigrationBatchCollector> batches; // by batch id
    QList<qint64> batchOrder;                          // batch ids as first seen
    int supportedCodes = 0;
    int codes = 0;
};

// The description of one code for --json: never its secret.
Json describe(const QString& text, Gathered& gathered, std::optional<QString>& failure, const Clock& clock)
{
    try {
        if (isStandard(text)) {
            const Account account = parseOtpauthUri(text);
            gathered.standard.append(account);
            ++gathered.supportedCodes;
            return Json{{"kind", "otpauth"},
                        {"issuer", account.issuer.toStdString()},
                        {"name", account.name.toStdString()}};
        }
        if (isMigration(text)) {
            const MigrationReadResult code = readMigrationUri(text, clock);
            auto [batch, added] = gathered.batches.try_emplace(code.batchId);
            if (added) gathered.batchOrder.append(code.batchId);
            batch->second.record(code);
            ++gathered.supportedCodes;
            return Json{{"kind", "migration"},
                        {"batch_id", code.batchId},
                        {"batch_index", code.batchIndex},
                        {"batch_size", code.batchSize},
                        {"accounts", code.accounts.size()},
                        {"unsupported", code.unsupportedCount}};
        }
    } catch (const QuilloError& e) {
        // The first unreadable code decides the failure; the others are still listed.
        if (!failure) failure = e.message();
        return Json{{"kind", isStandard(text) ? "otpauth" : "migration"},
                    {"error", e.message().toStdString()}};
    }
    return Json{{"kind", "other"}};
}

// The counts an import would give, without writing: the same duplicate rule as importAccounts.
ImportOutcome plannedOutcome(const QList<Account>& stored, const QList<Account>& accounts)
{
    QSet<QString> keys;
    QSet<QString> ids;
    for (const Account& account : stored) {
        keys.insert(duplicateKey(account));
        ids.insert(account.id);
    }
    ImportOutcome outcome;
    for (const Account& account : accounts) {
        const QString key = duplicateKey(account);
        if (keys.contains(key) || ids.contains(account.id)) {
            ++outcome.skippedCount;
            continue;
        }
        keys.insert(key);
        ids.insert(account.id);
        ++outcome.importedCount;
    }
    return outcome;
}

QCoro::Task<int> runScan(CliContext& context, ArgumentReader arguments)
{
    const bool dryRun = arguments.flag(QStringLiteral("dry-run"));
    const bool json = arguments.flag(QStringLiteral("json"));
    const QStringList paths = arguments.operands();
    if (paths.isEmpty()) throw UsageError(QStringLiteral("scan 需要至少一张图片。"));

    // Read every picture before taking the lock: decoding a large photo takes a moment, and the app must
    // not wait for it.
    Gathered gathered;
    std::optional<QString> failure;
    Json images = Json::array();
    for (const QString& path : paths) {
        const QList<FoundBarcode> found = readBarcodes(loadPicture(path));
        Json codes = Json::array();
        for (const FoundBarcode& barcode : found) {
            ++gathered.codes;
            codes.push_back(describe(barcode.text, gathered, failure, context.clock));
        }
        images.push_back(Json{{"file", path.toStdString()}, {"codes", std::move(codes)}});
    }

    std::optional<QString> result;
    try {
        if (failure) throw FormatError(*failure);
        if (gathered.codes == 0) throw FormatError(QStringLiteral("没有在所选图片中识别到二维码。"));
        if (gathered.supportedCodes == 0)
            throw FormatError(QStringLiteral("所选图片里的二维码不是支持的验证码格式。"));
        QList<Account> accounts = gathered.standard;
        int unsupported = 0;
        for (const qint64 id : std::as_const(gathered.batchOrder)) {
            const MigrationBatchCollector& batch = gathered.batches.at(id);
            // An incomplete batch imports nothing: its missing codes may come with a later scan.
            if (batch.recordedCount() < batch.batchSize()) throw FormatError(batch.progressText());
            accounts.append(batch.batchAccounts());
            unsupported += batch.unsupportedTotal();
        }
        ImportOutcome outcome;
        if (dryRun) {
            outcome = plannedOutcome(co_await context.repository().loadAccounts(), accounts);
        } else {
            context.lockForWriting();
            outcome = co_await importAccounts(context.repository(), accounts);
        }
        result = batchImportResultText(outcome.importedCount, outcome.skippedCount, unsupported);
    } catch (const QuilloError& e) {
        if (!json) throw;
        failure = e.message();
    }

    if (json) {
        Json out{{"images", std::move(images)}};
        out["result"] = result ? Json(result->toStdString()) : Json(nullptr);
        if (!result) out["error"] = failure->toStdString();
        if (dryRun) out["dry_run"] = true;
        CliContext::printJson(out);
        co_return result ? 0 : 1;
    }
    CliContext::print(dryRun ? QStringLiteral("（试运行，未写入）") + *result : *result);
    co_return 0;
}

} // namespace

Command scanCommand()
{
    return {
        QStringLiteral("scan"),
        {QStringLiteral("scan [--dry-run] [--json] 图片...")},
        QStringLiteral(
            "识别图片中的二维码并导入：标准 otpauth 二维码逐个导入，Google 迁移二维码按批次收齐"
            "（图片顺序不限）后导入；--dry-run 只显示结果不写入；--json 按图片列出每个二维码（不含密钥）"),
        &runScan};
}

} // namespace quillo::cli
