// Draws the application logo: a rounded indigo square holding a white countdown ring around a keyhole.
// Run once to refresh assets/app_icon.png: quillo-make-icon assets/app_icon.png [size]
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <cstdio>

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: quillo-make-icon OUTPUT.png [SIZE]\n");
        return 2;
    }
    const int size = argc > 2 ? QString::fromLocal8Bit(argv[2]).toInt() : 1024;
    const qreal s = size;
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);

    QPainterPath tile;
    tile.addRoundedRect(QRectF(0, 0, s, s), s * 0.225, s * 0.225);
    QLinearGradient background(QPointF(0, 0), QPointF(s, s));
    background.setColorAt(0, QColor(0x6E, 0x67, 0xF5));
    background.setColorAt(1, QColor(0x3F, 0x33, 0xC9));
    painter.fillPath(tile, background);

    // A soft highlight on the upper half gives the tile some depth.
    QLinearGradient sheen(QPointF(0, 0), QPointF(0, s * 0.6));
    sheen.setColorAt(0, QColor(255, 255, 255, 38));
    sheen.setColorAt(1, QColor(255, 255, 255, 0));
    painter.fillPath(tile, sheen);

    const QPointF centre(s / 2, s / 2);
    const qreal radius = s * 0.285;
    const qreal stroke = s * 0.085;
    const QRectF ring(centre.x() - radius, centre.y() - radius, 2 * radius, 2 * radius);
    painter.setPen(QPen(QColor(255, 255, 255, 70), stroke, Qt::SolidLine, Qt::RoundCap));
    painter.drawEllipse(ring);
    painter.setPen(QPen(Qt::white, stroke, Qt::SolidLine, Qt::RoundCap));
    painter.drawArc(ring, 90 * 16, -270 * 16);

    // The keyhole: a round head over a tapering stem.
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::white);
    const qreal head = s * 0.075;
    const QPointF headCentre(centre.x(), centre.y() - s * 0.035);
    painter.drawEllipse(headCentre, head, head);
    QPainterPath stem;
    stem.moveTo(centre.x() - s * 0.032, headCentre.y() + head * 0.4);
    stem.lineTo(centre.x() + s * 0.032, headCentre.y() + head * 0.4);
    stem.lineTo(centre.x() + s * 0.05, centre.y() + s * 0.125);
    stem.quadTo(centre.x(), centre.y() + s * 0.14, centre.x() - s * 0.05, centre.y() + s * 0.125);
    stem.closeSubpath();
    painter.drawPath(stem);
    painter.end();

    return image.save(QString::fromLocal8Bit(argv[1])) ? 0 : 1;
}
