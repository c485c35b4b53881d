/*
 * Draws an arc turning over a faint full ring: showing the widget starts a timer, each tick
 * advances the angle and requests a repaint, and hiding the widget stops the timer.
 */
#include "app/shell/BusyIndicator.h"

#include "app/shell/Palette.h"

#include <QPainter>

namespace quillo {

BusyIndicator::BusyIndicator(int diameter, QWidget* parent)
    : QWidget(parent), m_diameter(diameter), m_colour(palette::accent())
{
    setFixedSize(diameter, diameter);
    setAccessibleName(QStringLiteral("正在加载"));
    m_timer.setInterval(16);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        // Sixty ticks make a full turn, just under a second; the modulo keeps the angle below 360.
        m_angle = (m_angle + 6) % 360;
        update();
    });
}

void BusyIndicator::setColour(const QColor& colour)
{
    m_colour = colour;
    update();
}

QSize BusyIndicator::sizeHint() const { return {m_diameter, m_diameter}; }

void BusyIndicator::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal stroke = qMax(2.5, m_diameter / 10.0);
    // The pen is centred on its path, so insetting by half the stroke keeps the ring's outer edge
    // inside the widget: 1.8 pixels at diameter 36.
    const QRectF ring = QRectF(rect()).adjusted(stroke / 2, stroke / 2, -stroke / 2, -stroke / 2);
    QColor track = m_colour;
    track.setAlphaF(0.15);
    painter.setPen(QPen(track, stroke));
    painter.drawEllipse(ring);
    painter.setPen(QPen(m_colour, stroke, Qt::SolidLine, Qt::RoundCap));
    // Qt measures arcs in 1/16 degree, counter-clockwise; turn clockwise.
    painter.drawArc(ring, (90 - m_angle) * 16, -100 * 16);
}

void BusyIndicator::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    m_timer.start();
}

void BusyIndicator::hideEvent(QHideEvent* event)
{
    m_timer.stop();
    QWidget::hideEvent(event);
}

} // namespace quillo
