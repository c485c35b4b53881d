#pragma once

#include "app/common/Errors.h"

#include <QString>
#include <QStringList>

class QThreadPool;

namespace quillo {

class BinaryMessenger;

// A failure to turn an image file into pixels, in the host's own error domain "tessaro":
// code 1 the file is not a loadable image, code 2 it loaded but gave no pixels.
class ImageLoadError : public QuilloError
{
public:
    ImageLoadError(int code, QString message) : QuilloError(std::move(message)), m_code(code) {}
    QString domain() const { return QStringLiteral("tessaro"); }
    int code() const { return m_code; }

private:
    int m_code;
};

// Every barcode payload found in the image file at `path` by readBarcodes (the reader shared with the
// camera and the command-line tool), in reading order; every symbology, duplicates kept, symbols without
// text skipped.
// Raises ImageLoadError, or QuilloError with the detector's own text when detection fails.
QStringList detectQrCodes(const QString& path);

// Installs the "tessaro/qr_image_import" handler: "analyzeQrImage" with a path detects on a worker of
// `pool` (the global pool by default) and answers on the messenger's thread; other methods are not
// implemented.
void registerQrImageImportChannel(BinaryMessenger& messenger, QThreadPool* pool = nullptr);

} // namespace quillo
