/*
 * Watches mouse presses across the application and starts a system move when one lands on an inert
 * part of the given window. eventFilter narrows by event type, window and button before
 * isWindowBackground classifies the widget. If the move starts, the press is consumed; otherwise
 * it goes on to its widget.
 */
#include "host/WindowDrag.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QStackedWidget>
#include <QWidget>
#include <QWindow>

namespace quillo {

bool isWindowBackground(const QWidget* widget)
{
    if (!widget) return false;
    // The viewport of a list or scroll area belongs to that control.
    if (const auto* area = qobject_cast<const QAbstractScrollArea*>(widget->parentWidget())) {
        // A viewport is usually a plain QWidget and would otherwise pass the class name test
        // below.
        if (area->viewport() == widget) return false;
    }
    if (const auto* label = qobject_cast<const QLabel*>(widget)) {
        return !(label->textInteractionFlags() & Qt::TextSelectableByMouse);
    }
    // Only plain containers count: every control subclasses QWidget or QFrame with its own class name.
    const char* className = widget->metaObject()->className();
    // The names are compared exactly, unlike qobject_cast, which also accepts subclasses. A
    // property that was not set reads as false.
    return qstrcmp(className, "QWidget") == 0 || qstrcmp(className, "QFrame") == 0 ||
           qstrcmp(className, "QStackedWidget") == 0 || widget->property("page").toBool() ||
           widget->property("card").toBool() || widget->objectName() == QStringLiteral("quilloRoot") ||
           widget->objectName() == QStringLiteral("pageTitleBar");
}

WindowDrag::WindowDrag(QWidget* window) : QObject(window), m_window(window)
{
    // Installed on the application because presses go to the child widgets, where a filter on the
    // window alone would miss them.
    qApp->installEventFilter(this);
}

bool WindowDrag::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() != QEvent::MouseButtonPress) return false;
    auto* widget = qobject_cast<QWidget*>(watched);
    // Dialogs are windows of their own, so presses in them are left alone.
    if (!widget || widget->window() != m_window) return false;
    const auto* press = static_cast<QMouseEvent*>(event);
    if (press->button() != Qt::LeftButton || !isWindowBackground(widget)) return false;
    if (QWindow* handle = m_window->windowHandle()) return handle->startSystemMove();
    return false;
}

} // namespace quillo
