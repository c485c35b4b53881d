#pragma once

#include <QList>
#include <QRect>
#include <QString>

#include <optional>

class QWidget;

namespace quillo {

// Where the main window stood when it was last closed: its normal (not maximised) geometry and whether it
// was maximised. Kept in a small settings file under $XDG_CONFIG_HOME, never in the vault.
struct WindowPlacement
{
    QRect normalGeometry;
    bool maximized = false;
};

// The settings file: $XDG_CONFIG_HOME/quillo/window.conf (~/.config/quillo/window.conf).
QString windowSettingsFile();

std::optional<WindowPlacement> loadWindowPlacement(const QString& settingsFile);
// False when the file could not be written (the window then simply opens at its default place next time).
bool saveWindowPlacement(const QString& settingsFile, const WindowPlacement& placement);

// The geometry to open at: the saved one while enough of it lies on one of `screens` (available
// geometries) to be grabbed and moved back; otherwise `fallbackSize` centred on `primary`. A saved size
// is never taken below `minimumSize`.
QRect chooseWindowGeometry(const std::optional<WindowPlacement>& saved, const QList<QRect>& screens,
                           const QRect& primary, QSize fallbackSize, QSize minimumSize);

} // namespace quillo
