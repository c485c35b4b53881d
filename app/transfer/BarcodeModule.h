#pragma once

#include "app/transfer/BarcodeReader.h"

#include <QImage>
#include <QStringList>

namespace quillo {

// The payloads of every barcode in the picture, as barcodeTexts(readBarcodes(picture, effort)), read by the
// barcode module (libquillo_barcode.so), which is loaded on the first call. ZXing-cpp is mapped into the
// process only then, not at start, although the program and the application library both can read codes.
// Thread-safe; throws when the module cannot be loaded, and what the reader throws.
QStringList readBarcodeTextsWhenNeeded(const QImage& picture, ReadEffort effort = ReadEffort::Picture);

} // namespace quillo

// The module's one entry point.
#define QUILLO_BARCODE_MODULE_ENTRY "quillo_read_barcode_texts"
using QuilloReadBarcodeTexts = void (*)(const QImage* picture, int effort, QStringList* texts);
