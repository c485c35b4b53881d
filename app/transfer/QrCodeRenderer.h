#pragma once

#include <QImage>
#include <QString>

namespace quillo {

inline constexpr int qrCodeSize = 280;  // logical pixels, margin included
inline constexpr int qrCodeMargin = 10; // white quiet margin on every side at qrCodeSize

// Draws the payload (UTF-8, byte mode) as a QR code: error-correction level L, the smallest version that
// holds it, black square modules on white, a white margin of margin pixels around. The modules fill the
// area inside the margin; module edges are rounded to whole pixels so every module is sharp.
// Raises FormatError when the payload is too long for any QR code.
QImage renderQrCode(const QString& payload, int size = qrCodeSize, int margin = qrCodeMargin);

} // namespace quillo
