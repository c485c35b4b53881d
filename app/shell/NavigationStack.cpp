#include "app/shell/NavigationStack.h"

#include "app/shell/PageFrame.h"

#include <QCoroSignal>
#include <QStackedLayout>

namespace quillo {

NavigationStack::NavigationStack(QWidget* parent) : QWidget(parent), m_layout(new QStackedLayout(this))
{
    m_layout->setContentsMargins(0, 0, 0, 0);
}

void NavigationStack::push(QWidget* page)
{
    m_pages.append(page);
    m_layout->addWidget(page);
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

QCoro::Task<QVariant> NavigationStack::pushAndWait(PageFrame* page)
{
    push(page);
    const QVariant result = co_await qCoro(page, &PageFrame::closed);
    co_return result;
}

void NavigationStack::pop()
{
    if (m_pages.size() > 1) removeTop();
}

void NavigationStack::popToRoot()
{
    while (m_pages.size() > 1) removeTop();
}

void NavigationStack::setRoot(QWidget* page)
{
    while (!m_pages.isEmpty()) removeTop();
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

void NavigationStack::removeTop() { remove(m_pages.last()); }

void NavigationStack::remove(QWidget* page)
{
    const qsizetype index = m_pages.indexOf(page);
    if (index < 0) return;
    m_pages.removeAt(index);
    if (!page) return; // deleted by someone else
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
