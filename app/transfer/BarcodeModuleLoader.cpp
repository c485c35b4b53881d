/*
 * Reads barcodes through a function pointer that is resolved from a separately loaded module on
 * the first call, so code linking this needs no decoder.
 */
#include "app/common/LoadableModule.h"
#include "app/transfer/BarcodeModule.h"

#include <stdexcept>

namespace quillo {

namespace {

// Installed beside the application library; looked for once.
QuilloReadBarcodeTexts moduleEntry()
{
    // A null result is kept too: after one failed lookup, later calls throw without looking again.
    static const auto entry = reinterpret_cast<QuilloReadBarcodeTexts>(loadModuleEntry(
        QUILLO_BARCODE_MODULE_FROM_BINDIR, QUILLO_BARCODE_MODULE_BUILT, QUILLO_BARCODE_MODULE_ENTRY));
    return entry;
}

} // namespace

QStringList readBarcodeTextsWhenNeeded(const QImage& picture, ReadEffort effort)
{
    const QuilloReadBarcodeTexts read = moduleEntry();
    if (!read) throw std::runtime_error("The barcode reader could not be loaded.");
    QStringList texts;
    read(&picture, static_cast<int>(effort), &texts);
    return texts;
}

} // namespace quillo
