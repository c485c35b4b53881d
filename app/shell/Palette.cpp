/*
 * Gives each shared colour as a fixed RGB value, built afresh on every call, so there is no state
 * to set up and a change here reaches all callers.
 */
#include "app/shell/Palette.h"

namespace quillo::palette {

QColor accent() { return QColor(0x4F, 0x46, 0xE5); }
QColor accentHover() { return QColor(0x43, 0x38, 0xCA); }
QColor accentPressed() { return QColor(0x37, 0x30, 0xA3); }
QColor accentTint() { return QColor(0xEE, 0xF0, 0xFF); }
QColor focusRing() { return QColor(0xA9, 0xA4, 0xF7); }
QColor systemRed() { return QColor(0xE5, 0x48, 0x4D); }
QColor redTint() { return QColor(0xFE, 0xF1, 0xF1); }
QColor redText() { return QColor(0xB4, 0x23, 0x18); }
QColor windowBackground() { return QColor(0xF5, 0xF6, 0xFA); }
QColor surface() { return QColor(0xFF, 0xFF, 0xFF); }
QColor surfaceMuted() { return QColor(0xF0, 0xF2, 0xF6); }
QColor border() { return QColor(0xE3, 0xE6, 0xEC); }
QColor textPrimary() { return QColor(0x10, 0x18, 0x28); }
QColor textSecondary() { return QColor(0x66, 0x70, 0x85); }
QColor textTertiary() { return QColor(0x98, 0xA2, 0xB3); }
// The fourth value is alpha: 0x73 is 115 of 255, about 45 % opaque, so the window stays visible
// through the veil.
QColor dim() { return QColor(0x10, 0x18, 0x28, 0x73); }

} // namespace quillo::palette
