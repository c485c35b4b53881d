#include "plugins/SysfsText.h"

#include <QFile>

namespace quillo {

std::optional<QString> readSysfsText(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    // Attribute files are tiny; a cap keeps a wrongly injected path from reading something huge.
    QByteArray bytes = file.read(4096);
    if (bytes.isNull() && file.error() != QFileDevice::NoError) return std::nullopt;
    if (bytes.endsWith('\n')) bytes.chop(1);
    return QString::fromUtf8(bytes);
}

} // namespace quillo
