/*
 * Draws a text as a square black-on-white QR code: libqrencode computes the modules and QPainter
 * fills a rectangle for each dark one.
 */
#include "app/transfer/QrCodeRenderer.h"

#include "app/common/Errors.h"

#include <QPainter>
#include <qrencode.h>

#include <cmath>
#include <memory>

namespace quillo {

QImage renderQrCode(const QString& payload, int size, int margin)
{
    const QByteArray bytes = payload.toUtf8();
    // Version 0 asks for the smallest version that holds the data.
    const std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeData(int(bytes.size()), reinterpret_cast<const unsigned char*>(bytes.constData()), 0,
                          QR_ECLEVEL_L),
        &QRcode_free);
    if (!code) throw FormatError(QStringLiteral("内容太长，无法生成二维码。"));

    QImage image(size, size, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing, false);
    const int modules = code->width;
    const double inner = size - 2.0 * margin;
    // Rounds each edge from its exact position, so neighbours share edges and rounding errors do
    // not add up. Size 100, margin 10 and 21 modules give edges 10, 14, 18, 21.
    const auto edge = [&](int index) { return margin + int(std::lround(index * inner / modules)); };
    for (int y = 0; y < modules; ++y) {
        for (int x = 0; x < modules; ++x) {
            // Only the lowest bit tells dark from light.
            if ((code->data[y * modules + x] & 1) == 0) continue;
            // QRect includes both corner points, hence the - 1.
            painter.fillRect(QRect(QPoint(edge(x), edge(y)), QPoint(edge(x + 1) - 1, edge(y + 1) - 1)),
                             Qt::black);
        }
    }
    return image;
}

} // namespace quillo
