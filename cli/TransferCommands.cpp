// quillo-cli import and export: the file import and the export targets of the app, on the command line.
#include "app/common/SafeFile.h"
#include "app/common/Text.h"
#include "app/transfer/AccountImporter.h"
#include "app/transfer/ExportFormats.h"
#include "app/transfer/ImportParsers.h"
#include "app/transfer/ImportResultTexts.h"
#include "app/transfer/QrCodeRenderer.h"
#include "cli/Commands.h"

#include <QBuffer>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <sys/stat.h>

namespace quillo::cli {

namespace {

using Json = nlohmann::ordered_json;

// A pipe stays possible here (`import <(…)`): the file is read before the store lock is taken.
QByteArray readImportFile(const QString& path)
{
    return readFileLimited(path, kImportReadLimitBytes, importTooLargeText(path));
}

// Exports hold every secret: owner-only, written in one step, never over a device or another special
// file (standard output stays available as "-o -").
void writeExportFile(const QString& path, const QByteArray& bytes)
{
    writeFileAtomically(resolveFilePath(path), bytes);
}

std::optional<AccountFileExportFormat> fileFormatNamed(const QString& name)
{
    if (name == u"quillo-json") return AccountFileExportFormat::tessaroJson;
    if (name == u"aegis-json") return AccountFileExportFormat::aegisJson;
    if (name == u"otpauth-text") return AccountFileExportFormat::otpauthText;
    return std::nullopt;
}

// Whether the directory has no entry at all (hidden ones included).
bool isEmptyDirectory(const QString& directory)
{
    return QDir(directory).isEmpty(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot);
}

// The folder the pictures go to: the one given when it is new or empty, else a folder of our own created
// in it ("quillo_qr_<time>", "quillo_qr_<time>_2", ...), so that no file that was there before is ever
// replaced or removed.
QString qrPngFolder(const QString& directory, const Clock& clock)
{
    const QFileInfo given(directory);
    if (!given.exists()) {
        makePrivateDirectories(directory);
        return directory;
    }
    if (!given.isDir()) throw StateError(QStringLiteral("%1 不是目录。").arg(directory));
    if (isEmptyDirectory(directory)) return directory;
    const QString stem =
        QStringLiteral("quillo_qr_") + exportTimestamp(QDateTime::fromMSecsSinceEpoch(clock() / 1000));
    for (int attempt = 1; attempt <= 100; ++attempt) {
        const QString name = attempt == 1 ? stem : stem + QLatin1Char('_') + QString::number(attempt);
        const QString path = QDir(directory).filePath(name);
        // Created here, exclusively: an existing folder of that name is someone else's.
        if (::mkdir(QFile::encodeName(path).constData(), 0700) == 0) return path;
        if (errno != EEXIST)
            throw StateError(QStringLiteral("无法创建目录 %1：%2")
                                 .arg(path, QString::fromLocal8Bit(std::strerror(errno))));
    }
    throw StateError(QStringLiteral("无法在 %1 中创建新的目录。").arg(directory));
}

// Every picture is drawn before anything is written: a code that cannot be drawn leaves the disk as it was.
// The pictures go to a new or empty folder (qrPngFolder); gives that folder.
QString writeQrPngs(const QString& directory, const QList<QrPageItem>& items, const Clock& clock)
{
    QList<QByteArray> pictures;
    for (qsizetype i = 0; i < items.size(); ++i) {
        QByteArray png;
        QBuffer buffer(&png);
        if (!buffer.open(QIODevice::WriteOnly) || !renderQrCode(items[i].payload).save(&buffer, "PNG"))
            throw StateError(QStringLiteral("无法生成第 %1 个二维码图片。").arg(i + 1));
        pictures.append(std::move(png));
    }
    const QString folder = qrPngFolder(directory, clock);
    const QDir dir(folder);
    for (qsizetype i = 0; i < pictures.size(); ++i)
        writeFileAtomically(dir.filePath(QString::number(i + 1) + QStringLiteral(".png")), pictures[i]);
    return folder;
}

// The entries of a file that did not come in, for --json: who and why, never a secret.
Json refusedJson(const QList<RefusedAccount>& refused)
{
    Json list = Json::array();
    for (const RefusedAccount& entry : refused)
        list.push_back(Json{{"entry", entry.title.toStdString()}, {"reason", entry.reason.toStdString()}});
    return list;
}

QCoro::Task<int> runImport(CliContext& context, ArgumentReader arguments)
{
    const bool json = arguments.flag(QStringLiteral("json"));
    const QStringList operands = arguments.operands();
    if (operands.size() != 1) throw UsageError(QStringLiteral("import 需要一个文件。"));
    const QString path = operands.first();

    // Read and parse before taking the lock: a slow or endless source never holds up the app.
    const ImportParseResult parsed = parseImportText(decodeUtf8Strict(readImportFile(path)), context.clock);
    context.lockForWriting();
    const ImportOutcome outcome = co_await importAccounts(context.repository(), parsed.accounts);
    const QString result = fileImportResultText(parsed, outcome);
    if (json) {
        CliContext::printJson(Json{{"source", parsed.sourceLabel.toStdString()},
                                   {"imported", outcome.importedCount},
                                   {"duplicates", outcome.skippedCount},
                                   {"unsupported", parsed.unsupportedCount},
                                   {"invalid", refusedJson(parsed.refused)},
                                   {"result", result.toStdString()}});
    } else {
        CliContext::print(result);
    }
    co_return 0;
}

QCoro::Task<int> runExport(CliContext& context, ArgumentReader arguments)
{
    const std::optional<QString> output = arguments.value(QStringLiteral("-o"));
    const std::optional<QString> pngDirectory = arguments.value(QStringLiteral("qr-png"));
    const QStringList operands = arguments.operands();
    if (operands.size() != 1) throw UsageError(QStringLiteral("export 需要一个导出格式。"));
    const QString formatName = operands.first();
    const std::optional<AccountFileExportFormat> fileFormat = fileFormatNamed(formatName);
    const bool qrFormat = formatName == u"google-migration" || formatName == u"standard-qr";
    if (!fileFormat && !qrFormat) throw UsageError(QStringLiteral("未知的导出格式：%1").arg(formatName));
    if (fileFormat && pngDirectory) throw UsageError(QStringLiteral("--qr-png 只能用于二维码格式。"));
    if (qrFormat && output) throw UsageError(QStringLiteral("-o 只能用于文件格式。"));

    const QList<Account> accounts = co_await context.repository().loadAccounts();

    if (fileFormat) {
        const ExportFile file = buildExportFile(*fileFormat, accounts, context.clock);
        // On standard error: standard output holds the path or the export itself.
        if (!file.skipped.isEmpty()) CliContext::printError(skippedExportText(file.skipped));
        if (output == u"-") {
            CliContext::writeStandardOutput(file.content);
            co_return 0;
        }
        const QString path = output ? *output : QDir::current().filePath(file.fileName);
        writeExportFile(path, file.content);
        CliContext::print(QFileInfo(path).absoluteFilePath());
        co_return 0;
    }

    const bool migration = formatName == u"google-migration";
    const QList<QrPageItem> items =
        migration ? migrationQrItems(accounts, context.clock) : standardQrItems(accounts);
    const QList<RefusedAccount> skipped =
        selectForExport(accounts, migration ? ExportTarget::googleMigration : ExportTarget::standardQr)
            .skipped;
    if (!skipped.isEmpty()) CliContext::printError(skippedExportText(skipped));
    if (pngDirectory) {
        const QString folder = writeQrPngs(*pngDirectory, items, context.clock);
        CliContext::printError(
            QStringLiteral("二维码图片已保存到 %1。").arg(QFileInfo(folder).absoluteFilePath()));
    }
    for (const QrPageItem& item : items)
        CliContext::print(item.payload);
    co_return 0;
}

} // namespace

Command importCommand()
{
    return {
        QStringLiteral("import"),
        {QStringLiteral("import [--json] 文件")},
        QStringLiteral(
            "导入文件中的账户（Quillo JSON、Aegis JSON、otpauth 文本或 Google 迁移链接），跳过重复的账户；"
            "无效的条目不导入并逐个列出原因；--json 以 JSON 输出结果（不含密钥）"),
        &runImport};
}

Command exportCommand()
{
    return {QStringLiteral("export"),
            {QStringLiteral("export quillo-json|aegis-json|otpauth-text [-o 路径]"),
             QStringLiteral("export google-migration|standard-qr [--qr-png 目录]")},
            QStringLiteral(
                "导出账户：写入文件（默认以建议的文件名存入当前目录，路径“-”为标准输出）并显示保存路径；"
                "二维码格式逐行输出每个二维码的内容，--qr-png 另把每个二维码存为 280 像素的 "
                "PNG（1.png、2.png……），目录不存在或为空时直接存入，否则存入其中新建的 quillo_qr_时间 目录；"
                "无法导出的账户会被跳过并列出"),
            &runExport};
}

} // namespace quillo::cli
