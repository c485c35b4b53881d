#pragma once

#include <QString>

class QCoreApplication;

namespace quillo {

// Installs Qt's own Simplified Chinese texts (the context menus of text fields, standard and file
// dialogs), found in Qt's translation directory, whatever the system's language. Gives the directory's
// translation files that were loaded ("qtbase_zh_CN" ...); empty when none was found (Qt then shows its
// English texts).
QStringList installQtTranslations(QCoreApplication& app);

} // namespace quillo
