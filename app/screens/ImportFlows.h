#pragma once

#include "app/common/Clock.h"

#include <QCoroTask>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <optional>

namespace quillo {

class BinaryMessenger;
class FileDialogs;
class MigrationBatchCollector;
class VaultRepository;

// The import flows that the home screen, the settings screen and the camera page share: a file of any
// kind, an image whose QR codes the host reads, and the choice and import of one scanned payload. A screen
// runs a flow through runImportFlow, which keeps the screen's busy flag set around it; the flow picks the
// file, imports, calls the screen's `refresh` after accounts were stored, shows its result popup over
// `screen` and completes once that popup is closed. When the screen goes away meanwhile, the flow ends
// quietly without touching anything of the screen.
struct ImportFlowContext
{
    QPointer<QWidget> screen;
    VaultRepository* repository = nullptr;
    FileDialogs* fileDialogs = nullptr;
    BinaryMessenger* messenger = nullptr;
    Clock clock = systemClock();
    // Re-reads what the screen shows after an import stored accounts.
    std::function<QCoro::Task<>()> refresh;
    // Shows the screen busy while a flow runs; called with false only while the screen is still there.
    std::function<void(bool)> setBusy;
    // The screen's migration codes gathered across images; must live as long as `screen`.
    MigrationBatchCollector* collector = nullptr;
};

// A screen's context: `services` gives what every screen's services have in common (`repository`,
// `fileDialogs`, `messenger`, `clock`), the rest is the screen's own.
template <typename Services>
ImportFlowContext importFlowContextOf(QWidget* screen, Services& services, MigrationBatchCollector* collector,
                                      std::function<QCoro::Task<>()> refresh,
                                      std::function<void(bool)> setBusy)
{
    return ImportFlowContext{.screen = screen,
                             .repository = &services.repository,
                             .fileDialogs = services.fileDialogs,
                             .messenger = services.messenger,
                             .clock = services.clock,
                             .refresh = std::move(refresh),
                             .setBusy = std::move(setBusy),
                             .collector = collector};
}

enum class ImportFlowKind {
    // Pick any file, parse it, import its accounts; "导入完成" with the counts (also when nothing was new).
    file,
    // Pick an image, let the host find its QR codes, take the first payload firstSupportedPayload accepts: a
    // standard code is imported at once without a popup; a migration code goes to `context.collector`, which
    // imports its batch once complete.
    qrImage,
};

// Runs `flow` with the context's busy flag set around it. A cancelled picker shows nothing;
// a failure shows "导入失败" with its text.
QCoro::Task<> runImportFlow(ImportFlowKind flow, ImportFlowContext context);

// The first payload the app can import: non-empty and starting with "otpauth://" or "otpauth-migration://"
// (exact, case-sensitive), in the detector's order.
std::optional<QString> firstSupportedPayload(const QStringList& payloads);

// What importing one supported payload came to.
struct PayloadImport
{
    std::optional<QString> progress;   // a migration code recorded; its batch is not complete yet
    bool batchImported = false;        // the code completed its batch, which was imported
    std::optional<QString> completion; // what to show about the imported batch, if anything
    bool stored() const { return !progress; }
};

// Imports one payload chosen by firstSupportedPayload: a standard code at once, a migration code through
// `collector`, which imports its batch once complete (clearing the collector is the caller's part). Absent
// when `owner`, the screen that holds the collector, went away during the import. Raises the reader's and
// the store's failures.
QCoro::Task<std::optional<PayloadImport>> importPayload(QPointer<QObject> owner, VaultRepository& repository,
                                                        MigrationBatchCollector& collector, QString payload,
                                                        Clock clock);

} // namespace quillo
