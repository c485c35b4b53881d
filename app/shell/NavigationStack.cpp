#include "app/shell/NavigationStack.h"

#include "app/common/AwaitAnswer.h"
#include "app/shell/PageFrame.h"

#include <QEvent>
#include <QStackedLayout>

namespace quillo {

NavigationStack::NavigationStack(QWidget* parent) : QWidget(parent), m_layout(new QStackedLayout(this))
{
    m_layout->setContentsMargins(0, 0, 0, 0);
}

NavigationStack::~NavigationStack()
{
    // The pages die with this widget's children; their `destroyed` must not reach a half-destroyed stack.
    for (const QPointer<QWidget>& page : std::as_const(m_pages))
        if (page) page->disconnect(this);
}

void NavigationStack::push(QWidget* page)
{
    m_pages.append(page);
    m_layout->addWidget(page);
    // A page deleted by someone else leaves the stack at once, and the page below it shows again.
    connect(page, &QObject::destroyed, this, &NavigationStack::dropDestroyedPage);
    if (auto* frame = qobject_cast<PageFrame*>(page)) {
        frame->setCanGoBack(m_pages.size() > 1);
        // The root page has nowhere to go back to.
        connect(frame, &PageFrame::closeRequested, this, [this, frame] {
            if (m_pages.indexOf(frame) > 0) remove(frame);
        });
    }
    m_layout->setCurrentWidget(page);
    page->setFocus(Qt::OtherFocusReason);
    Q_EMIT depthChanged(depth());
}

void NavigationStack::watchWindow()
{
    QWidget* current = window();
    if (current == m_watchedWindow) return;
    if (m_watchedWindow) m_watchedWindow->removeEventFilter(this);
    m_watchedWindow = current;
    current->installEventFilter(this);
}

bool NavigationStack::eventFilter(QObject* watched, QEvent* event)
{
    // The window was closed (a minimised window hides spontaneously): the pages opened above the root are
    // closed too, so that the flows waiting for them end before the program does.
    if (watched == m_watchedWindow && event->type() == QEvent::Hide && !event->spontaneous()) popToRoot();
    return QWidget::eventFilter(watched, event);
}

QCoro::Task<QVariant> NavigationStack::pushAndWait(PageFrame* page)
{
    push(page);
    watchWindow();
    const std::optional<QVariant> result = co_await awaitAnswer(page, &PageFrame::closed);
    co_return result.value_or(QVariant());
}

void NavigationStack::pop()
{
    if (m_pages.size() > 1) removeTop();
}

void NavigationStack::popToRoot()
{
    while (m_pages.size() > 1)
        removeTop();
}

void NavigationStack::setRoot(QWidget* page)
{
    while (!m_pages.isEmpty())
        removeTop();
    push(page);
}

QWidget* NavigationStack::top() const { return m_pages.isEmpty() ? nullptr : m_pages.last().data(); }

NavigationStack* NavigationStack::of(const QWidget* widget)
{
    for (QWidget* w = widget ? widget->parentWidget() : nullptr; w; w = w->parentWidget()) {
        if (auto* stack = qobject_cast<NavigationStack*>(w)) return stack;
    }
    return nullptr;
}

void NavigationStack::dropDestroyedPage(QObject* destroyed)
{
    // A widget may still be reachable through a QPointer while it announces its destruction.
    const auto gone = [destroyed](const QPointer<QWidget>& page) {
        return page.isNull() || static_cast<QObject*>(page.data()) == destroyed;
    };
    if (m_pages.removeIf(gone) == 0) return;
    if (!m_pages.isEmpty()) {
        m_layout->setCurrentWidget(m_pages.last());
        m_pages.last()->setFocus(Qt::OtherFocusReason);
    }
    Q_EMIT depthChanged(depth());
}

void NavigationStack::removeTop() { remove(m_pages.last()); }

void NavigationStack::remove(QWidget* page)
{
    const qsizetype index = m_pages.indexOf(page);
    if (index < 0) return;
    m_pages.removeAt(index);
    if (!page) return; // deleted by someone else
    // It dies later, possibly after this stack.
    page->disconnect(this);
    m_layout->removeWidget(page);
    page->hide();
    if (!m_pages.isEmpty()) {
        m_layout->setCurrentWidget(m_pages.last());
        m_pages.last()->setFocus(Qt::OtherFocusReason);
    }
    Q_EMIT depthChanged(depth());
    if (auto* frame = qobject_cast<PageFrame*>(page)) Q_EMIT frame->closed(frame->takeResult());
    page->deleteLater();
}

} // namespace quillo
