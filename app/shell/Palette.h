#pragma once

#include <QColor>

// The few colours and measures every screen draws with. The style sheet is built from these, and
// custom-painted widgets (rings, spinners, the dimmed overlay) read them directly.
namespace quillo::palette {

QColor accent();           // the one accent colour: primary buttons, selection, focus rings
QColor accentHover();      // accent under the pointer
QColor accentPressed();    // accent while pressed
QColor accentTint();       // pale accent background (hints, selected rows)
QColor focusRing();        // keyboard-focus ring inside filled buttons
QColor systemRed();        // errors, destructive actions, an expiring countdown
QColor redTint();          // pale red background of error notices
QColor redText();          // readable red text on redTint
QColor windowBackground(); // the plain page background
QColor surface();          // cards and inputs
QColor surfaceMuted();     // secondary buttons, pressed rows
QColor border();           // hairlines around cards and inputs
QColor textPrimary();      // titles and body text
QColor textSecondary();    // captions and explanatory text
QColor textTertiary();     // placeholders, disabled text
QColor dim();              // the veil over the window behind a modal dialog

inline constexpr int cardRadius = 14;    // rounded cards and dialogs
inline constexpr int controlRadius = 10; // buttons and inputs
inline constexpr int controlHeight = 40; // buttons and input rows

} // namespace quillo::palette
