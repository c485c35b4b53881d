#pragma once

#include <QString>

namespace quillo::PluginKeys {

// The keys under which the host registers its plug-ins and the application looks them up.
inline QString deviceInfo() { return QStringLiteral("device_info"); }
inline QString fileDialogs() { return QStringLiteral("file_selector"); }
inline QString cameraScanner() { return QStringLiteral("camera_scanner"); }
inline QString packageInfo() { return QStringLiteral("package_info"); }
inline QString urlLauncher() { return QStringLiteral("url_launcher"); }

} // namespace quillo::PluginKeys
