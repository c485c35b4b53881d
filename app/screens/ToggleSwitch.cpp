/*
 * Draws a switch whose checked state lives in QAbstractButton, while a short animation supplies
 * the knob's position between the two ends. A toggle starts the animation, each of its steps
 * stores a position and asks for a repaint, and painting derives both track colour and knob place
 * from that one number.
 */
#include "app/screens/ToggleSwitch.h"

#include "app/shell/Palette.h"

#include <QPainter>

namespace quillo {

ToggleSwitch::ToggleSwitch(QWidget* parent) : QAbstractButton(parent)
{
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    m_slide.setDuration(140);
    m_slide.setEasingCurve(QEasingCurve::OutCubic);
    connect(&m_slide, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        m_position = value.toReal();
        update();
    });
    // Only a change the user sees slides; a position set quietly (signals blocked) is drawn as it is.
    connect(this, &QAbstractButton::toggled, this, [this](bool on) {
        // Stopping comes before the visibility test, so a switch hidden in mid-slide is drawn at
        // its final state when shown again.
        m_slide.stop();
        if (!isVisible()) return;
        m_slide.setStartValue(on ? 0.0 : 1.0);
        m_slide.setEndValue(on ? 1.0 : 0.0);
        m_slide.start();
    });
}

QSize ToggleSwitch::sizeHint() const { return {46, 28}; }

// The whole widget takes clicks, including the margin around the track.
bool ToggleSwitch::hitButton(const QPoint& pos) const { return rect().contains(pos); }

void ToggleSwitch::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF track = QRectF(rect()).adjusted(1, 3, -1, -3);
    const qreal radius = track.height() / 2;
    // The stored position counts only during a slide; otherwise the checked state decides, which
    // covers changes made without a signal.
    const qreal position =
        m_slide.state() == QAbstractAnimation::Running ? m_position : (isChecked() ? 1.0 : 0.0);
    QColor off = palette::border();
    QColor on = palette::accent();
    // Blends each channel linearly, so at 0.5 the track is halfway between the two colours.
    QColor fill = QColor::fromRgbF(off.redF() + (on.redF() - off.redF()) * position,
                                   off.greenF() + (on.greenF() - off.greenF()) * position,
                                   off.blueF() + (on.blueF() - off.blueF()) * position);
    if (!isEnabled()) painter.setOpacity(0.5);
    if (hasFocus()) {
        painter.setPen(QPen(palette::accent(), 2));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(track.adjusted(-1, -2, 1, 2), radius + 2, radius + 2);
    }
    // Clears the focus ring's pen, which would otherwise outline track and knob.
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(track, radius, radius);
    const qreal knob = track.height() - 4;
    // At 46 by 28 the track is 44 by 22 and the knob 18, so x runs from 3 to 25 and leaves a gap
    // of 2 at either end.
    const qreal x = track.left() + 2 + (track.width() - knob - 4) * position;
    painter.setBrush(Qt::white);
    painter.drawEllipse(QRectF(x, track.top() + 2, knob, knob));
}

} // namespace quillo
