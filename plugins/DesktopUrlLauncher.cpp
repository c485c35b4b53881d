/*
 * Hands the URL to Qt's desktop services and returns their result unchanged.
 */
#include "plugins/DesktopUrlLauncher.h"

#include <QDesktopServices>

namespace quillo {

bool DesktopUrlLauncher::openUrl(const QUrl& url) { return QDesktopServices::openUrl(url); }

} // namespace quillo
