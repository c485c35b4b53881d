#pragma once

#include "app/shell/PageFrame.h"
#include "app/transfer/ExportFormats.h"

#include <QList>

class QLabel;
class QPropertyAnimation;
class QPushButton;

namespace quillo {

// Shows QR codes one page at a time: the current code's title and the screen's description on top, the
// pages side by side in a strip moved by "上一步" / "下一步", by horizontal wheel or touchpad scrolling
// and by the Left and Right keys, the position "i / n", and "完成" on the last page, which closes the
// screen (so does Escape). Each code is drawn 280 logical pixels square at the screen's own pixel density.
class QrPagesScreen : public PageFrame
{
    Q_OBJECT

public:
    // `items` must not be empty.
    QrPagesScreen(const QString& title, const QString& description, QList<QrPageItem> items,
                  QWidget* parent = nullptr);

    int currentIndex() const { return m_index; }
    int pageCount() const { return static_cast<int>(m_items.size()); }
    const QList<QrPageItem>& items() const { return m_items; }
    void setCurrentIndex(int index, bool animated = true);
    void next();
    void previous();
    // How long the strip slides; tests and the screenshot tool set 0.
    void setAnimationMs(int ms) { m_animationMs = ms; }

    QLabel* itemTitleLabel() const { return m_itemTitle; }
    QLabel* positionLabel() const { return m_position; }
    QPushButton* previousButton() const { return m_previous; }
    QPushButton* primaryButton() const { return m_primary; }
    // The area that shows the pages (wheel events go here).
    QWidget* pageArea() const { return m_viewport; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void layoutStrip();
    void updateControls();

    QList<QrPageItem> m_items;
    int m_index = 0;
    int m_animationMs = 260;
    int m_wheelAccumulated = 0;
    QLabel* m_itemTitle;
    QWidget* m_viewport;
    QWidget* m_strip;
    QList<QWidget*> m_pages;
    QPropertyAnimation* m_slide;
    QLabel* m_position;
    QPushButton* m_previous;
    QPushButton* m_primary;
};

} // namespace quillo
