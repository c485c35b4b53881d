#pragma once

#include <QString>

namespace quillo {

// The application's reverse-DNS identifier: the desktop file's name, the icon's name, the AppStream id and
// the prefix of every D-Bus name we own. Keep it in step with packaging/.
inline QString applicationId() { return QStringLiteral("app.quillo.Quillo"); }

} // namespace quillo
