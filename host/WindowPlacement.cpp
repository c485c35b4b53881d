/*
 * Keeps a window's geometry and maximised flag in an INI file and decides whether a stored
 * geometry is still usable. Loading checks only that the rectangle is valid; whether it fits the
 * present screens is left to chooseWindowGeometry, which works purely on its arguments.
 */
#include "host/WindowPlacement.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

namespace quillo {

namespace {

const QString kGeometryKey = QStringLiteral("window/geometry");
const QString kMaximizedKey = QStringLiteral("window/maximized");

// Enough of the window to grab its title bar and drag it back.
constexpr int kMinVisibleWidth = 120;
constexpr int kMinVisibleHeight = 60;

bool reachable(const QRect& geometry, const QList<QRect>& screens)
{
    for (const QRect& screen : screens) {
        // Each screen is judged by itself, without adding up parts. On a screen 1920 wide, a
        // window 1000 wide at x = 1800 shows 120 and passes on width; at x = 1850 it shows 70 and
        // fails.
        const QRect visible = screen.intersected(geometry);
        if (visible.width() >= kMinVisibleWidth && visible.height() >= kMinVisibleHeight) return true;
    }
    return false;
}

} // namespace

QString windowSettingsFile()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/quillo/window.conf");
}

std::optional<WindowPlacement> loadWindowPlacement(const QString& settingsFile)
{
    if (settingsFile.isEmpty() || !QFileInfo::exists(settingsFile)) return std::nullopt;
    const QSettings settings(settingsFile, QSettings::IniFormat);
    const QRect geometry = settings.value(kGeometryKey).toRect();
    // A missing or unconvertible value reads as a null rectangle, so this covers both.
    if (!geometry.isValid()) return std::nullopt;
    return WindowPlacement{geometry, settings.value(kMaximizedKey, false).toBool()};
}

bool saveWindowPlacement(const QString& settingsFile, const WindowPlacement& placement)
{
    if (settingsFile.isEmpty() || !placement.normalGeometry.isValid()) return false;
    if (!QDir().mkpath(QFileInfo(settingsFile).absolutePath())) return false;
    QSettings settings(settingsFile, QSettings::IniFormat);
    settings.setValue(kGeometryKey, placement.normalGeometry);
    settings.setValue(kMaximizedKey, placement.maximized);
    // Forces the write now; otherwise status() would be read before a write error could show.
    settings.sync();
    return settings.status() == QSettings::NoError;
}

QRect chooseWindowGeometry(const std::optional<WindowPlacement>& saved, const QList<QRect>& screens,
                           const QRect& primary, QSize fallbackSize, QSize minimumSize)
{
    if (saved) {
        QRect geometry = saved->normalGeometry;
        // Each dimension is raised separately: 700 × 900 with a minimum of 820 × 600 becomes 820 ×
        // 900. This precedes the screen test, so that the test sees the final size.
        geometry.setSize(geometry.size().expandedTo(minimumSize));
        if (reachable(geometry, screens)) return geometry;
    }
    // minimumSize is not applied here, so the caller must pass a large enough fallbackSize.
    QRect fallback(QPoint(), fallbackSize);
    fallback.moveCenter(primary.center());
    return fallback;
}

} // namespace quillo
