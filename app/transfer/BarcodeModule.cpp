// libquillo_barcode.so: the barcode reader with ZXing-cpp, loaded by readBarcodeTextsWhenNeeded on first use.
#include "app/transfer/BarcodeModule.h"

#include "app/transfer/BarcodeReader.h"

extern "C" __attribute__((visibility("default"))) void
quillo_read_barcode_texts(const QImage* picture, int effort, QStringList* texts)
{
    *texts = quillo::barcodeTexts(quillo::readBarcodes(*picture, static_cast<quillo::ReadEffort>(effort)));
}
