#pragma once

#include <QVariant>
#include <QWidget>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace quillo {

// A page with a title bar: on the left a control the page supplies or, by default, a back control shown
// only when there is a page below it on the navigation stack; the title centred in bold; an empty slot of
// the same width on the right; the body below. Put the page's contents into bodyLayout().
class PageFrame : public QWidget
{
    Q_OBJECT

public:
    explicit PageFrame(const QString& title, QWidget* parent = nullptr);

    void setTitle(const QString& title);
    QString title() const;

    // Replaces the back control with the page's own (the frame takes ownership).
    void setLeadingControl(QWidget* control);
    // Whether the default back control shows; the navigation stack sets it.
    void setCanGoBack(bool canGoBack);
    bool canGoBack() const { return m_canGoBack; }

    QWidget* body() const { return m_body; }
    QVBoxLayout* bodyLayout() const { return m_bodyLayout; }

    // Asks to close the page with a result (the stack pops it and emits `closed` with the result).
    void finish(const QVariant& result = {});

Q_SIGNALS:
    // The user pressed back, or the page called finish().
    void closeRequested();
    // The page has left the navigation stack; `result` is what finish() gave, or null after back.
    void closed(const QVariant& result);

private:
    friend class NavigationStack;
    QVariant takeResult();
    void updateLeading();

    QWidget* m_leadingSlot;
    QPushButton* m_back;
    QWidget* m_customLeading = nullptr;
    QLabel* m_title;
    QWidget* m_body;
    QVBoxLayout* m_bodyLayout;
    QVariant m_result;
    bool m_canGoBack = false;
};

} // namespace quillo
