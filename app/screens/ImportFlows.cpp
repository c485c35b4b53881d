#include "app/screens/ImportFlows.h"

#include "app/platform/Channels.h"
#include "app/common/Errors.h"
#include "app/common/Text.h"
#include "app/common/DisplayText.h"
#include "app/shell/MessageDialog.h"
#include "app/transfer/AccountImporter.h"
#include "app/transfer/ImportParsers.h"
#include "app/transfer/ImportResultTexts.h"
#include "app/transfer/MigrationBatchCollector.h"
#include "app/vault/OtpauthUri.h"
#include "app/vault/VaultRepository.h"
#include "embedding/MethodChannel.h"
#include "app/platform/FileDialogs.h"

namespace quillo {

namespace {

QCoro::Task<std::optional<QStringList>> analyzeQrImage(BinaryMessenger* messenger, QString path)
{
    if (!messenger) throw StateError(QStringLiteral("无法识别图片中的二维码。"));
    MethodChannel channel(*messenger, Channels::qrImageImport());
    const EncodableValue answer = co_await channel.invokeMethod(Channels::analyzeQrImage(), EncodableValue(path));
    const EncodableList* list = answer.asList();
    if (!list) co_return std::nullopt;
    QStringList payloads;
    for (const EncodableValue& value : *list)
        if (const QString* text = value.asString()) payloads.append(*text);
    co_return payloads;
}

QString unreadableText(const PickedFile& file)
{
    return file.failure.isEmpty() ? QStringLiteral("无法读取所选文件。") : file.failure;
}

QCoro::Task<> refreshScreen(const ImportFlowContext& context)
{
    if (context.refresh) co_await context.refresh();
}

} // namespace

std::optional<QString> firstSupportedPayload(const QStringList& payloads)
{
    for (const QString& text : payloads)
        if (text.startsWith(u"otpauth://") || text.startsWith(u"otpauth-migration://")) return text;
    return std::nullopt;
}

QCoro::Task<> runFileImportFlow(ImportFlowContext context)
{
    const QPointer<QWidget> screen = context.screen;
    std::optional<PickedFile> file;
    if (context.fileDialogs) file = co_await context.fileDialogs->pickFile(FileKind::Any);
    if (!screen || !file) co_return;
    std::optional<QString> result;
    std::optional<QString> failure;
    try {
        if (!file->readable) throw FormatError(unreadableText(*file));
        const ImportParseResult parsed = parseImportText(decodeUtf8Strict(file->content), context.clock);
        const ImportOutcome outcome = co_await importAccounts(*context.repository, parsed.accounts);
        if (!screen) co_return; // stored; nobody is left to tell
        co_await refreshScreen(context);
        result = fileImportResultText(parsed, outcome);
    } catch (...) {
        failure = displayTextOf(std::current_exception());
    }
    if (screen && result) co_await showMessageDialog(screen, QStringLiteral("导入完成"), *result);
    if (screen && failure) co_await showMessageDialog(screen, QStringLiteral("导入失败"), *failure);
}

QCoro::Task<> runQrImageImportFlow(ImportFlowContext context, MigrationBatchCollector* collector)
{
    const QPointer<QWidget> screen = context.screen;
    std::optional<PickedFile> file;
    if (context.fileDialogs) file = co_await context.fileDialogs->pickFile(FileKind::Image);
    if (!screen || !file) co_return;
    std::optional<QString> progress;
    std::optional<QString> completion;
    bool batchImported = false;
    std::optional<QString> failure;
    try {
        // An unreadable pick (a pipe, a device, an oversized file) is not handed to the image reader either.
        if (file->path.isEmpty() || !file->readable) throw FormatError(unreadableText(*file));
        const std::optional<QStringList> payloads = co_await analyzeQrImage(context.messenger, file->path);
        if (!screen) co_return;
        if (!payloads || payloads->isEmpty()) throw FormatError(QStringLiteral("没有在所选图片中识别到二维码。"));
        const std::optional<QString> payload = firstSupportedPayload(*payloads);
        if (!payload) throw FormatError(QStringLiteral("所选图片里的二维码不是支持的验证码格式。"));

        if (payload->startsWith(u"otpauth-migration://")) {
            if (!collector->addCode(*payload, context.clock)) {
                progress = collector->progressText();
            } else {
                const QList<Account> accounts = collector->batchAccounts();
                const ImportOutcome outcome = co_await importAccounts(*context.repository, accounts);
                if (!screen) co_return;
                co_await refreshScreen(context);
                if (!screen) co_return;
                completion = collector->completionText(outcome);
                batchImported = true;
            }
        } else {
            const Account account = parseOtpauthUri(*payload);
            QList<Account> single;
            single.append(account);
            co_await importAccounts(*context.repository, std::move(single));
            if (!screen) co_return;
            co_await refreshScreen(context);
        }
    } catch (...) {
        failure = displayTextOf(std::current_exception());
    }
    if (screen && progress) co_await showMessageDialog(screen, QStringLiteral("扫码导入"), *progress);
    if (screen && completion) co_await showMessageDialog(screen, QStringLiteral("导入完成"), *completion);
    if (screen && batchImported) collector->clear();
    if (screen && failure) co_await showMessageDialog(screen, QStringLiteral("导入失败"), *failure);
}

} // namespace quillo
