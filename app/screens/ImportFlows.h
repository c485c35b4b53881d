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

// The import flows that both the home screen and the settings screen run: a file of any kind, and an
// image whose QR codes the host reads. The screen keeps its own busy flag around a flow; the flow picks
// the file, imports, calls the screen's `refresh` after accounts were stored, shows its result popup over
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
};

// Pick any file, parse it, import its accounts; "导入完成" with the counts (also when nothing was new),
// "导入失败" with the failure's text. A cancelled picker shows nothing.
QCoro::Task<> runFileImportFlow(ImportFlowContext context);

// Pick an image, let the host find its QR codes, take the first otpauth:// or otpauth-migration:// payload:
// a standard code is imported at once without a popup; a migration code goes to `collector` (which must
// live as long as `context.screen`), which imports its batch once complete.
QCoro::Task<> runQrImageImportFlow(ImportFlowContext context, MigrationBatchCollector* collector);

// The first payload the app can import: non-empty and starting with "otpauth://" or "otpauth-migration://"
// (exact, case-sensitive), in the detector's order.
std::optional<QString> firstSupportedPayload(const QStringList& payloads);

} // namespace quillo
