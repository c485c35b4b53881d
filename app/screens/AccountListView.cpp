/*
 * Turns mouse, keyboard and context menu input on painted tiles into copyRequested and
 * moreActionsRequested signals that carry an account id. Rows serve the current gesture, while
 * fades and the restored current item are keyed by id, since a model reset renumbers the rows. A
 * press records m_pressedRow, which the long press timer or the release then uses. Hover, focus
 * and current item changes go through updateMoreButtons(), which starts the fades.
 */
#include "app/screens/AccountListView.h"

#include "app/common/StartupTrace.h"
#include "app/screens/AccountListAccessible.h"
#include "app/screens/AccountListModel.h"
#include "app/screens/AccountTileDelegate.h"
#include "app/screens/TileGeometry.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QScrollBar>
#include <QToolTip>
#include <QVariantAnimation>

namespace quillo {

AccountListView::AccountListView(AccountListModel* model, Clock clock, QWidget* parent)
    : QListView(parent), m_model(model)
{
    AccountListAccessible::installFactory();
    // Set before the connections below: the base class connects its own reset handling here, so it
    // has already cleared the current item when the modelReset handler restores it.
    setModel(model);
    setItemDelegate(new AccountTileDelegate(std::move(clock), this));
    // All tiles of one width have one height: the view never asks 10,000 rows for their size.
    setUniformItemSizes(true);
    setResizeMode(QListView::Adjust);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    verticalScrollBar()->setSingleStep(24);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setSelectionMode(QAbstractItemView::NoSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setFrameShape(QFrame::NoFrame);
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
    setAutoFillBackground(false);
    viewport()->setAutoFillBackground(false);
    setObjectName(QStringLiteral("accountList"));

    m_redraw.setInterval(1000);
    connect(&m_redraw, &QTimer::timeout, this, [this] { viewport()->update(); });

    m_longPress.setSingleShot(true);
    m_longPress.setInterval(600);
    connect(&m_longPress, &QTimer::timeout, this, [this] {
        // Runs while the button is still down. The flag below tells mouseReleaseEvent() that the
        // press is used up, so it does not copy as well.
        if (m_pressedRow < 0) return;
        m_longPressFired = true;
        requestMore(m_pressedRow);
    });

    // A reload replaces every row; the keyboard stays on the same account.
    connect(model, &QAbstractItemModel::modelAboutToBeReset, this,
            [this] { m_currentIdBeforeReset = idAt(currentIndex().row()); });
    connect(model, &QAbstractItemModel::modelReset, this, [this] {
        const int row = m_model->rowOfId(m_currentIdBeforeReset);
        if (row >= 0) setCurrentIndex(m_model->index(row));
        // Row numbers from before the reset may now mean other accounts, so hover and press are
        // dropped and the hover is found again from the real cursor position.
        m_hoveredRow = -1;
        m_pressedRow = -1;
        m_longPress.stop();
        setHover(viewport()->mapFromGlobal(QCursor::pos()));
        // setHover() refreshes the buttons only if it found a hovered row; the focused account may
        // have changed without that.
        updateMoreButtons();
    });
}

QString AccountListView::idAt(int row) const
{
    // An invalid index has row -1 and gives an empty id, as does a row past the end.
    if (row < 0 || row >= m_model->rowCount()) return {};
    return m_model->accountAt(row).id;
}

QRect AccountListView::tileRect(int row) const { return visualRect(m_model->index(row)); }

qreal AccountListView::moreButtonOpacity(int row) const { return m_moreOpacity.value(idAt(row), 0.0); }

bool AccountListView::isMoreButtonActive(int row) const
{
    return row >= 0 && (row == m_hoveredRow || (hasFocus() && currentIndex().row() == row));
}

void AccountListView::requestMore(int row)
{
    const QString id = idAt(row);
    if (!id.isEmpty()) Q_EMIT moreActionsRequested(id);
}

void AccountListView::keyPressEvent(QKeyEvent* event)
{
    const int row = currentIndex().isValid() ? currentIndex().row() : -1;
    // Keypad Enter carries KeypadModifier and counts as plain; with Ctrl, Shift or Alt the key
    // goes on to the base class.
    const bool plain = event->modifiers() == Qt::NoModifier || event->modifiers() == Qt::KeypadModifier;
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
        if (plain && row >= 0) {
            Q_EMIT copyRequested(idAt(row));
            event->accept();
            return;
        }
        break;
    case Qt::Key_Menu:
        if (row >= 0) {
            requestMore(row);
            event->accept();
            return;
        }
        break;
    case Qt::Key_F10:
        if (event->modifiers() == Qt::ShiftModifier && row >= 0) {
            requestMore(row);
            event->accept();
            return;
        }
        break;
    default:
        break;
    }
    QListView::keyPressEvent(event);
}

void AccountListView::mousePressEvent(QMouseEvent* event)
{
    const QModelIndex index = indexAt(event->position().toPoint());
    m_longPressFired = false;
    // The space around the card belongs to no tile: a press there starts no gesture.
    if (!index.isValid() ||
        !TileGeometry::forRow(visualRect(index)).card.contains(event->position().toPoint())) {
        m_pressedRow = -1;
        QListView::mousePressEvent(event);
        return;
    }
    setFocus(Qt::MouseFocusReason);
    setCurrentIndex(index);
    m_pressedRow = index.row();
    // Other buttons record the row too, but they start no long press and the release drops them.
    if (event->button() == Qt::LeftButton) m_longPress.start();
    event->accept();
}

void AccountListView::mouseReleaseEvent(QMouseEvent* event)
{
    m_longPress.stop();
    // Taken and cleared first, so that no return below leaves a stale press behind.
    const int pressed = m_pressedRow;
    m_pressedRow = -1;
    if (event->button() != Qt::LeftButton || pressed < 0 || m_longPressFired) {
        m_longPressFired = false;
        event->accept();
        return;
    }
    const QPoint position = event->position().toPoint();
    const QModelIndex index = indexAt(position);
    // A press that ends on another tile, or in the space around the card, copies nothing.
    if (!index.isValid() || index.row() != pressed) return;
    const TileGeometry geometry = TileGeometry::forRow(visualRect(index));
    if (!geometry.card.contains(position)) return;
    if (geometry.moreButton.contains(position) && isMoreButtonActive(pressed))
        requestMore(pressed);
    else
        Q_EMIT copyRequested(idAt(pressed));
    event->accept();
}

void AccountListView::mouseDoubleClickEvent(QMouseEvent* event)
{
    // A double click is two clicks: the second one copies again (and restarts the mark).
    mousePressEvent(event);
}

void AccountListView::mouseMoveEvent(QMouseEvent* event)
{
    const QPoint position = event->position().toPoint();
    if (m_pressedRow >= 0 && m_longPress.isActive()) {
        const QModelIndex index = indexAt(position);
        // Leaving the tile ends the long press, yet m_pressedRow stays: coming back before the
        // release still copies.
        if (!index.isValid() || index.row() != m_pressedRow) m_longPress.stop();
    }
    setHover(position);
    event->accept();
}

void AccountListView::leaveEvent(QEvent* event)
{
    setHover({-1, -1});
    QListView::leaveEvent(event);
}

void AccountListView::setHover(const QPoint& position)
{
    const QModelIndex index = viewport()->rect().contains(position) ? indexAt(position) : QModelIndex();
    int row = -1;
    if (index.isValid() && TileGeometry::forRow(visualRect(index)).card.contains(position)) row = index.row();
    const int previous = m_hoveredRow;
    m_hoveredRow = row;
    m_hoverPosition = row >= 0 ? position : QPoint(-1, -1);
    viewport()->setCursor(row >= 0 ? Qt::PointingHandCursor : Qt::ArrowCursor);
    // Repainted even if the row is the same, because the position inside the tile has moved.
    if (previous >= 0) viewport()->update(tileRect(previous));
    if (row >= 0) viewport()->update(tileRect(row));
    if (previous != row) updateMoreButtons();
}

void AccountListView::contextMenuEvent(QContextMenuEvent* event)
{
    int row = -1;
    // A mouse request counts for the card under the pointer; other reasons, such as the keyboard,
    // use the current item.
    if (event->reason() == QContextMenuEvent::Mouse) {
        const QModelIndex index = indexAt(event->pos());
        if (index.isValid() && TileGeometry::forRow(visualRect(index)).card.contains(event->pos())) {
            setCurrentIndex(index);
            row = index.row();
        }
    } else if (currentIndex().isValid()) {
        row = currentIndex().row();
    }
    if (row >= 0) requestMore(row);
    event->accept();
}

void AccountListView::focusInEvent(QFocusEvent* event)
{
    QListView::focusInEvent(event);
    // Gives the keyboard a starting tile when there is no current one.
    if (!currentIndex().isValid() && m_model->rowCount() > 0) setCurrentIndex(m_model->index(0));
    updateMoreButtons();
    viewport()->update();
}

void AccountListView::focusOutEvent(QFocusEvent* event)
{
    QListView::focusOutEvent(event);
    updateMoreButtons();
    viewport()->update();
}

void AccountListView::currentChanged(const QModelIndex& current, const QModelIndex& previous)
{
    QListView::currentChanged(current, previous);
    updateMoreButtons();
    viewport()->update();
}

void AccountListView::resizeEvent(QResizeEvent* event)
{
    QListView::resizeEvent(event);
    // Tiles switch between one and two rows at a width threshold: their height changes with it.
    const bool wide = TileGeometry::isWideRow(viewport()->width());
    // Just a crossing of the threshold schedules a new layout. m_lastWide starts as true, so a
    // first resize to a narrow viewport counts as a crossing.
    if (wide != m_lastWide) {
        m_lastWide = wide;
        scheduleDelayedItemsLayout();
    }
}

bool AccountListView::viewportEvent(QEvent* event)
{
    // The tile's buttons are painted, not widgets: their tooltips are given here.
    if (event->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(event);
        const QModelIndex index = indexAt(help->pos());
        QString text;
        if (index.isValid()) {
            const TileGeometry geometry = TileGeometry::forRow(visualRect(index));
            if (geometry.copyButton.contains(help->pos()))
                text =
                    m_model->isCopied(idAt(index.row())) ? QStringLiteral("已复制") : QStringLiteral("复制");
            else if (geometry.moreButton.contains(help->pos()) && isMoreButtonActive(index.row()))
                text = QStringLiteral("更多操作");
        }
        if (text.isEmpty())
            QToolTip::hideText();
        else
            QToolTip::showText(help->globalPos(), text, viewport());
        return true;
    }
    const bool handled = QListView::viewportEvent(event);
    // Reported after the base class has handled the paint, and not for an empty list.
    if (event->type() == QEvent::Paint && m_model->rowCount() > 0) traceStartup("accounts-painted");
    return handled;
}

void AccountListView::updateMoreButtons()
{
    QSet<QString> shown;
    if (m_hoveredRow >= 0) shown.insert(idAt(m_hoveredRow));
    if (hasFocus() && currentIndex().isValid()) shown.insert(idAt(currentIndex().row()));
    // A fully shown button with no fade running needs nothing. One that has just begun to fade out
    // must be turned round, so ids with a running animation are passed on too.
    for (const QString& id : shown)
        if (m_moreOpacity.value(id, 0.0) < 1.0 || m_moreAnimations.contains(id)) animateMore(id, 1.0);
    // A copy of the keys, because animateMore() writes to m_moreOpacity during the loop.
    const QList<QString> known = m_moreOpacity.keys();
    for (const QString& id : known)
        if (!shown.contains(id)) animateMore(id, 0.0);
}

// Fades the button of an account towards the given opacity, reusing a fade that is already
// running. If the target is already reached or under way it returns early, so repeated calls do
// not restart the fade.
void AccountListView::animateMore(const QString& id, qreal to)
{
    QVariantAnimation* animation = m_moreAnimations.value(id);
    if (animation && animation->endValue().toReal() == to) return;
    if (!animation && m_moreOpacity.value(id, 0.0) == to) return;
    if (!animation) {
        animation = new QVariantAnimation(this);
        m_moreAnimations.insert(id, animation);
        connect(animation, &QVariantAnimation::valueChanged, this, [this, id](const QVariant& value) {
            m_moreOpacity.insert(id, value.toReal());
            const int row = m_model->rowOfId(id);
            if (row >= 0) viewport()->update(tileRect(row));
        });
        connect(animation, &QVariantAnimation::finished, this, [this, id, animation] {
            if (m_moreAnimations.value(id) == animation) m_moreAnimations.remove(id);
            // An id that has faded to 0 is dropped, so m_moreOpacity keeps just the buttons that
            // are shown or fading.
            if (animation->endValue().toReal() <= 0.0) m_moreOpacity.remove(id);
            animation->deleteLater();
        });
    }
    animation->stop();
    // Starts from the present opacity: a fade-in turned round at 0.4 runs from 0.4 to 0 without a
    // jump, over the full m_fadeMs.
    animation->setStartValue(m_moreOpacity.value(id, 0.0));
    animation->setEndValue(to);
    animation->setDuration(m_fadeMs);
    // Enters the id before the first step, so updateMoreButtons() can find and reverse a fade that
    // has not yet reported a value.
    m_moreOpacity.insert(id, m_moreOpacity.value(id, 0.0));
    animation->start();
}

} // namespace quillo
