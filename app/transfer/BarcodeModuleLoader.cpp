#include "app/transfer/BarcodeModule.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QLibrary>

#include <stdexcept>

namespace quillo {

namespace {

// Loaded once, never unloaded. Installed beside the application library (found relative to the program);
// in a build tree, where it was built.
QuilloReadBarcodeTexts moduleEntry()
{
    static const QuilloReadBarcodeTexts entry = [] {
        QString path = QCoreApplication::applicationDirPath() + QStringLiteral("/" QUILLO_BARCODE_MODULE_FROM_BINDIR);
        if (!QFileInfo::exists(path)) path = QStringLiteral(QUILLO_BARCODE_MODULE_BUILT);
        QLibrary module(path);
        return reinterpret_cast<QuilloReadBarcodeTexts>(module.resolve(QUILLO_BARCODE_MODULE_ENTRY));
    }();
    return entry;
}

} // namespace

QStringList readBarcodeTextsWhenNeeded(const QImage& picture, ReadEffort effort)
{
    const QuilloReadBarcodeTexts read = moduleEntry();
    if (!read) throw std::runtime_error("The barcode reader could not be loaded.");
    QStringList texts;
    read(&picture, static_cast<int>(effort), &texts);
    return texts;
}

} // namespace quillo
