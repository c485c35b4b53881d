#pragma once

#include <QCoroTask>
#include <QList>
#include <QPointer>
#include <QVariant>
#include <QWidget>

class QStackedLayout;

namespace quillo {

class PageFrame;

// A stack of pages of which only the top one shows. Pages are pushed to open a screen and popped to go
// back; a PageFrame on it gets a back control whenever a page lies below it.
class NavigationStack : public QWidget
{
    Q_OBJECT

public:
    explicit NavigationStack(QWidget* parent = nullptr);
    ~NavigationStack() override;

    // Shows `page` on top; the stack owns it from now on.
    void push(QWidget* page);
    // Pushes a page and completes with its result when it leaves the stack (null after back, when the
    // window closes, or when the page is destroyed while open).
    QCoro::Task<QVariant> pushAndWait(PageFrame* page);
    // Removes the top page, unless it is the only one.
    void pop();
    // Removes every page above the first one.
    void popToRoot();
    // Replaces all pages with `page`.
    void setRoot(QWidget* page);

    int depth() const { return static_cast<int>(m_pages.size()); }
    QWidget* top() const;
    // The stack that shows `widget`, or nullptr.
    static NavigationStack* of(const QWidget* widget);

Q_SIGNALS:
    void depthChanged(int depth);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void watchWindow();
    void dropDestroyedPage(QObject* page);
    void removeTop();
    void remove(QWidget* page);

    QStackedLayout* m_layout;
    QList<QPointer<QWidget>> m_pages;
    QPointer<QWidget> m_watchedWindow;
};

} // namespace quillo
