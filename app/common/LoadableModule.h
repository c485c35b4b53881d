#pragma once

#include <QCoreApplication>
#include <QFileInfo>
#include <QLibrary>
#include <QString>

namespace quillo {

// The entry point `entry` of one of our modules, loaded now if it is not loaded yet and never unloaded:
// libraries that only a few uses need (the camera's Qt Multimedia, the barcode reader's ZXing-cpp) stay
// out of the process until then. The module is looked for where it is installed, `fromBinDir` relative to
// the program's folder, then where it was built (`built`, for programs run from a build tree). Null when
// it cannot be loaded; `error` then says why.
inline QFunctionPointer loadModuleEntry(const char* fromBinDir, const char* built, const char* entry,
                                        QString* error = nullptr)
{
    QString path = QCoreApplication::applicationDirPath() + u'/' + QString::fromUtf8(fromBinDir);
    if (!QFileInfo::exists(path)) path = QString::fromUtf8(built);
    QLibrary module(path);
    const QFunctionPointer found = module.resolve(entry);
    if (!found && error) *error = module.errorString();
    return found;
}

} // namespace quillo
