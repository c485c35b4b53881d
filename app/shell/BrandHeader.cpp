#include "app/shell/BrandHeader.h"

#include "app/shell/Theme.h"

#include <QBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>

namespace quillo {

BrandHeader::BrandHeader(Layout layout, QWidget* parent) : QWidget(parent)
{
    const bool stacked = layout == Layout::Stacked;
    auto* box = stacked ? static_cast<QBoxLayout*>(new QVBoxLayout(this))
                        : static_cast<QBoxLayout*>(new QHBoxLayout(this));
    box->setContentsMargins(0, 0, 0, 0);
    box->setSpacing(stacked ? 14 : 10);

    auto* image = new QLabel(this);
    const int size = stacked ? 72 : 34;
    image->setPixmap(logo(size));
    image->setFixedSize(size, size);
    image->setAccessibleName(QStringLiteral("Quillo"));

    auto* name = new QLabel(QStringLiteral("Quillo"), this);
    if (stacked) {
        setTextRole(name, TextRole::Display);
    } else {
        setTextRole(name, TextRole::Heading);
    }

    const Qt::Alignment alignment = stacked ? Qt::AlignHCenter : Qt::AlignVCenter;
    box->addWidget(image, 0, alignment);
    box->addWidget(name, 0, alignment);
    if (!stacked) box->addStretch(1);
}

QPixmap BrandHeader::logo(int size, qreal devicePixelRatio)
{
    const int pixels = qRound(size * devicePixelRatio);
    // The smallest drawing of the logo that is still at least as large as the result.
    const QString file = pixels <= 128   ? QStringLiteral(":/quillo/logo/128/app.quillo.Quillo.png")
                         : pixels <= 256 ? QStringLiteral(":/quillo/logo/256/app.quillo.Quillo.png")
                                         : QStringLiteral(":/quillo/app_icon.png");
    // Read by the PNG reader alone: with format detection on, Qt loads every image plug-in to ask it first.
    QImageReader reader(file, "png");
    reader.setAutoDetectImageFormat(false);
    const QImage source = reader.read().scaled(pixels, pixels, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    QPixmap result(pixels, pixels);
    result.fill(Qt::transparent);
    {
        // The packaged image already has rounded corners; clipping again keeps any scaling fringe out.
        QPainter painter(&result);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath clip;
        clip.addRoundedRect(QRectF(0, 0, pixels, pixels), pixels * 0.225, pixels * 0.225);
        painter.setClipPath(clip);
        painter.drawImage(QPoint(0, 0), source);
    }
    result.setDevicePixelRatio(devicePixelRatio);
    return result;
}

} // namespace quillo
