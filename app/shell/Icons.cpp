#include "app/shell/Icons.h"

#include <QFile>
#include <QHash>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>

namespace quillo {

namespace {

QByteArray iconSource(const QString& name)
{
    static QHash<QString, QByteArray> cache;
    auto found = cache.constFind(name);
    if (found != cache.constEnd()) return *found;
    QFile file(QStringLiteral(":/quillo/icons/") + name + QStringLiteral(".svg"));
    QByteArray source;
    if (file.open(QIODevice::ReadOnly)) source = file.readAll();
    cache.insert(name, source);
    return source;
}

} // namespace

QPixmap themedPixmap(const QString& name, int size, const QColor& colour, qreal devicePixelRatio)
{
    QByteArray source = iconSource(name);
    if (source.isEmpty()) return {};
    // The icon set strokes with "currentColor"; give it ours.
    source.replace("currentColor", colour.name(QColor::HexRgb).toLatin1());
    QSvgRenderer renderer(source);
    const int pixels = qRound(size * devicePixelRatio);
    QImage canvas(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    canvas.fill(Qt::transparent);
    {
        QPainter painter(&canvas);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setOpacity(colour.alphaF());
        renderer.render(&painter);
    }
    // A picture keeps the paint engine that drew it, with its path buffers, for as long as it lives; the
    // icons live as long as their screens, so they keep a copy of the pixels only.
    QPixmap pixmap = QPixmap::fromImage(canvas.copy());
    pixmap.setDevicePixelRatio(devicePixelRatio);
    return pixmap;
}

QIcon themedIcon(const QString& name, const QColor& colour)
{
    QIcon icon;
    for (int size : {16, 18, 20, 24, 32, 48}) {
        QPixmap pixmap = themedPixmap(name, size, colour);
        if (pixmap.isNull()) return {};
        icon.addPixmap(pixmap);
    }
    return icon;
}

} // namespace quillo
