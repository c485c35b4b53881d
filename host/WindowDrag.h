#pragma once

#include <QObject>

class QWidget;

namespace quillo {

// Whether a press on `widget` lands on the window's empty background (a plain container, a card, a
// non-selectable label) rather than on something that handles the pointer itself.
bool isWindowBackground(const QWidget* widget);

// Lets the user move `window` by dragging its background: a left press on the background hands the
// move to the window system.
class WindowDrag : public QObject
{
    Q_OBJECT

public:
    explicit WindowDrag(QWidget* window);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* m_window;
};

} // namespace quillo
