#pragma once

#include <QAbstractButton>
#include <QVariantAnimation>

namespace quillo {

// An on/off switch: a rounded track with a knob that slides to the right when on. Space toggles it.
class ToggleSwitch : public QAbstractButton
{
    Q_OBJECT

public:
    explicit ToggleSwitch(QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& pos) const override;

private:
    QVariantAnimation m_slide;
    qreal m_position = 0; // 0 off … 1 on
};

} // namespace quillo
