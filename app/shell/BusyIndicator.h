#pragma once

#include <QColor>
#include <QTimer>
#include <QWidget>

namespace quillo {

// A spinning arc that says "working". It turns only while it is visible.
class BusyIndicator : public QWidget
{
    Q_OBJECT

public:
    explicit BusyIndicator(int diameter = 36, QWidget* parent = nullptr);
    void setColour(const QColor& colour);
    QSize sizeHint() const override;
    bool isSpinning() const { return m_timer.isActive(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    int m_diameter;
    int m_angle = 0;
    QColor m_colour;
    QTimer m_timer;
};

} // namespace quillo
