/*
 * Carries an import from the file pick to the closing popups. runImportFlow gets a file from the
 * dialogs and hands it to importFile or importQrImage, which store accounts through importAccounts
 * but show nothing themselves. They return a FlowResult, whose messages are shown in order once
 * the work is over, and anything they throw becomes one failure popup instead. The screen can be
 * destroyed during a co_await, so its QPointer is tested again before the screen, its collector or
 * its callbacks are used.
 */
#include "app/screens/ImportFlows.h"

#include "app/common/DisplayText.h"
#include "app/common/Errors.h"
#include "app/common/Text.h"
#include "app/platform/Channels.h"
#include "app/platform/FileDialogs.h"
#include "app/shell/MessageDialog.h"
#include "app/transfer/AccountImporter.h"
#include "app/transfer/ImportParsers.h"
#include "app/transfer/ImportResultTexts.h"
#include "app/transfer/MigrationBatchCollector.h"
#include "app/vault/OtpauthUri.h"
#include "app/vault/VaultRepository.h"
#include "embedding/MethodChannel.h"

#include <QScopeGuard>

namespace quillo {

namespace {

// Absent means the host's answer was not a list; an empty list means it held no text. Entries that
// are not strings are skipped, so a list of one string and one number gives one payload.
QCoro::Task<std::optional<QStringList>> analyzeQrImage(BinaryMessenger* messenger, QString path)
{
    if (!messenger) throw StateError(QStringLiteral("无法识别图片中的二维码。"));
    // The channel is a local of the coroutine, so it lives until the awaited answer has arrived.
    MethodChannel channel(*messenger, Channels::qrImageImport());
    const EncodableValue answer =
        co_await channel.invokeMethod(Channels::analyzeQrImage(), EncodableValue(path));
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

// Taking the context by reference works because both callers await this at once and keep their own
// copy of the context in their frame meanwhile.
QCoro::Task<> refreshScreen(const ImportFlowContext& context)
{
    if (context.refresh) co_await context.refresh();
}

// A popup a flow shows when it is done.
struct FlowMessage
{
    QString title;
    QString text;
};

// What a flow's import step leaves to show, and whether the screen's migration batch is done with once
// the user has seen it.
struct FlowResult
{
    QList<FlowMessage> messages;
    bool batchImported = false;
};

// Parsing is finished before importAccounts starts, so a file that makes the parser throw stores
// nothing.
QCoro::Task<FlowResult> importFile(ImportFlowContext context, PickedFile file)
{
    FlowResult result;
    if (!file.readable) throw FormatError(unreadableText(file));
    const ImportParseResult parsed = parseImportText(decodeUtf8Strict(file.content), context.clock);
    const ImportOutcome outcome = co_await importAccounts(*context.repository, parsed.accounts);
    if (!context.screen) co_return result; // stored; nobody is left to tell
    // Refreshing comes before the message is queued, so the screen behind the popup has already
    // been read again.
    co_await refreshScreen(context);
    result.messages.append({QStringLiteral("导入完成"), fileImportResultText(parsed, outcome)});
    co_return result;
}

QCoro::Task<FlowResult> importQrImage(ImportFlowContext context, PickedFile file)
{
    FlowResult result;
    const QPointer<QWidget> screen = context.screen;
    // An unreadable pick (a pipe, a device, an oversized file) is not handed to the image reader either.
    if (file.path.isEmpty() || !file.readable) throw FormatError(unreadableText(file));
    const std::optional<QStringList> payloads = co_await analyzeQrImage(context.messenger, file.path);
    if (!screen) co_return result;
    // A missing answer and an empty one get the same text; codes that were read but have an
    // unsupported prefix get the different one below.
    if (!payloads || payloads->isEmpty()) throw FormatError(QStringLiteral("没有在所选图片中识别到二维码。"));
    const std::optional<QString> payload = firstSupportedPayload(*payloads);
    if (!payload) throw FormatError(QStringLiteral("所选图片里的二维码不是支持的验证码格式。"));
    const QPointer<QObject> owner(screen.data());
    const std::optional<PayloadImport> imported =
        co_await importPayload(owner, *context.repository, *context.collector, *payload, context.clock);
    if (!screen || !imported) co_return result;
    // Take a batch of two codes: the first only sets progress, so there is one popup and no
    // refresh; the second completes the batch, so the screen is refreshed and the completion text
    // is shown. A standard code sets neither text and only refreshes.
    if (imported->stored()) co_await refreshScreen(context);
    if (imported->progress) result.messages.append({QStringLiteral("扫码导入"), *imported->progress});
    if (imported->completion) result.messages.append({QStringLiteral("导入完成"), *imported->completion});
    result.batchImported = imported->batchImported;
    co_return result;
}

} // namespace

std::optional<QString> firstSupportedPayload(const QStringList& payloads)
{
    for (const QString& text : payloads)
        if (text.startsWith(u"otpauth://") || text.startsWith(u"otpauth-migration://")) return text;
    return std::nullopt;
}

QCoro::Task<std::optional<PayloadImport>> importPayload(QPointer<QObject> owner, VaultRepository& repository,
                                                        MigrationBatchCollector& collector, QString payload,
                                                        Clock clock)
{
    PayloadImport result;
    if (payload.startsWith(u"otpauth-migration://")) {
        if (!collector.addCode(payload, clock)) {
            result.progress = collector.progressText();
            co_return result;
        }
        // The accounts are held in a local list across the await, because the collector may be
        // destroyed with its screen before the import ends.
        const QList<Account> accounts = collector.batchAccounts();
        const ImportOutcome outcome = co_await importAccounts(repository, accounts);
        if (!owner) co_return std::nullopt; // the collector went with its screen
        result.batchImported = true;
        result.completion = collector.completionText(outcome);
    } else {
        QList<Account> single;
        // A payload the reader rejects throws here, before the repository is reached. On success
        // the result keeps its defaults, which stored() reports as true.
        single.append(parseOtpauthUri(payload));
        co_await importAccounts(repository, std::move(single));
        if (!owner) co_return std::nullopt;
    }
    co_return result;
}

QCoro::Task<> runImportFlow(ImportFlowKind flow, ImportFlowContext context)
{
    const QPointer<QWidget> screen = context.screen;
    if (context.setBusy) context.setBusy(true);
    // However the flow ends, a failing picker or dialog included, the screen leaves its busy state: a flag
    // left on would refuse every later add.
    const auto notBusy = qScopeGuard([screen, setBusy = context.setBusy] {
        // The guard holds its own copies of the pointer and the callback. It runs when the
        // coroutine's locals are destroyed, after the loop below, so the screen stays busy until
        // the last popup is closed.
        if (screen && setBusy) setBusy(false);
    });
    const FileKind kind = flow == ImportFlowKind::file ? FileKind::Any : FileKind::Image;
    FlowResult result;
    try {
        std::optional<PickedFile> file;
        // Without file dialogs the file stays absent and the flow ends just like a cancelled pick.
        if (context.fileDialogs) file = co_await context.fileDialogs->pickFile(kind);
        if (!screen || !file) co_return;
        if (flow == ImportFlowKind::file)
            result = co_await importFile(context, std::move(*file));
        else
            result = co_await importQrImage(context, std::move(*file));
    } catch (...) {
        // C++ forbids co_await inside a catch handler, so the failure is queued here and shown by
        // the loop below. batchImported is false in the fresh result, so the collector keeps its
        // codes after a failed import.
        result = FlowResult{};
        result.messages.append({QStringLiteral("导入失败"), displayTextOf(std::current_exception())});
    }
    for (const FlowMessage& message : std::as_const(result.messages))
        if (screen) co_await showMessageDialog(screen, message.title, message.text);
    // A completed batch is forgotten once the user has seen its result.
    if (screen && result.batchImported) context.collector->clear();
}

} // namespace quillo
