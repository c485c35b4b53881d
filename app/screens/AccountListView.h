#pragma once

#include "app/common/Clock.h"

#include <QHash>
#include <QListView>
#include <QPoint>
#include <QTimer>

class QVariantAnimation;

namespace quillo {

class AccountListModel;

// The scrolling list of account tiles. Each tick of its redraw timer only repaints the viewport, so
// the cost per second follows the tiles on screen, not the size of the vault. Turns clicks, keys and
// secondary clicks into copy and more-actions requests for the account under them.
class AccountListView : public QListView
{
    Q_OBJECT

public:
    AccountListView(AccountListModel* model, Clock clock, QWidget* parent = nullptr);

    AccountListModel* accountModel() const { return m_model; }

    // The periodic redraw of codes and countdowns.
    void setRedrawInterval(int ms) { m_redraw.setInterval(ms); }
    void startRedraw() { m_redraw.start(); }
    void stopRedraw() { m_redraw.stop(); }
    bool isRedrawing() const { return m_redraw.isActive(); }
    // How long a press must be held to count as a long press.
    void setLongPressMs(int ms) { m_longPress.setInterval(ms); }
    // How long the more-actions button takes to fade in or out.
    void setFadeMs(int ms) { m_fadeMs = ms; }

    int hoveredRow() const { return m_hoveredRow; }
    QPoint hoverPosition() const { return m_hoverPosition; }
    qreal moreButtonOpacity(int row) const;
    // Whether the more-actions button of the row is shown and can be clicked.
    bool isMoreButtonActive(int row) const;

    QRect tileRect(int row) const;

Q_SIGNALS:
    void copyRequested(const QString& accountId);
    void moreActionsRequested(const QString& accountId);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void currentChanged(const QModelIndex& current, const QModelIndex& previous) override;
    void resizeEvent(QResizeEvent* event) override;
    bool viewportEvent(QEvent* event) override;

private:
    QString idAt(int row) const;
    void setHover(const QPoint& position);
    void updateMoreButtons();
    void animateMore(const QString& id, qreal to);
    void requestMore(int row);

    AccountListModel* m_model;
    QTimer m_redraw;
    QTimer m_longPress;
    int m_fadeMs = 120;
    int m_hoveredRow = -1;
    QPoint m_hoverPosition{-1, -1};
    int m_pressedRow = -1;
    bool m_longPressFired = false;
    QHash<QString, qreal> m_moreOpacity;
    QHash<QString, QVariantAnimation*> m_moreAnimations;
    bool m_lastWide = true;
    QString m_currentIdBeforeReset;
};

} // namespace quillo
