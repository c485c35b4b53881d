#pragma once

#include <QImage>
#include <QString>
#include <QStringList>

namespace quillo::test {

// Pictures of QR codes the way people actually photograph or screenshot them: drawn with our own renderer
// and then degraded with plain image operations (scaling, rotation, blur, noise, JPEG, contrast, ...).
// Every picture is built deterministically (fixed random seeds), so a failure is reproducible.
struct DegradedQrPicture
{
    QString name;
    QImage image;
    QStringList payloads; // every payload the picture holds, in reading order
};

// The names of all variations, in a fixed order.
QStringList degradedQrNames();
// Builds one variation by name; an unknown name gives a null image. Besides the listed ones,
// "photo_without_code" is the 4000×3000 photo with nothing to read (the reader's worst case).
DegradedQrPicture degradedQrPicture(const QString& name);

// A code of `payload` whose modules are exactly `modulePixels` wide, with a quiet zone of four modules.
QImage renderQrModules(const QString& payload, int modulePixels);
// A Gaussian blur of a greyscale copy of the picture.
QImage gaussianBlur(const QImage& image, double sigma);

// The payloads used by the variations (test texts, not real secrets).
QString degradedPayloadA();
QString degradedPayloadB();

} // namespace quillo::test
