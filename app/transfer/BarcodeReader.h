#pragma once

#include <QImage>
#include <QList>
#include <QPolygonF>
#include <QString>
#include <QStringList>

namespace quillo {

struct FoundBarcode
{
    QString text;      // the decoded payload; never empty
    QString format;    // the symbology as the decoder names it ("QRCode", "Code128", ...)
    QPolygonF corners; // where the symbol sits, in the picture's pixel coordinates
};

// How hard to look. A file the user picked deserves every pass; a camera frame is followed by another
// frame a moment later, so it stops after the cheap passes.
enum class ReadEffort { Picture, CameraFrame };

// Figures of one read, for the benchmarks.
struct BarcodeReadStats
{
    int passes = 0; // decoder runs over the picture or a part of it
};

// Every barcode of every symbology in the picture, in reading order (rows from top to bottom, left to right
// within a row). The same code shown twice is reported twice; a symbol found by more than one pass once.
//
// The picture is read first as it is (large photos: a downscaled copy, then the full-resolution region
// around each symbol that was seen but not read); only when that finds nothing, or sees a symbol it
// cannot read, do further passes run: inverted colours, another binarizer, a sharpened copy, an enlarged
// copy for tiny modules. Thread-safe; runs on any thread.
QList<FoundBarcode> readBarcodes(const QImage& picture, ReadEffort effort = ReadEffort::Picture,
                                 BarcodeReadStats* stats = nullptr);

// The old reading: one decoder pass over the whole picture with the decoder's default settings. Kept as the
// benchmarks' baseline.
QList<FoundBarcode> readBarcodesSinglePass(const QImage& picture);

QStringList barcodeTexts(const QList<FoundBarcode>& barcodes);

} // namespace quillo
