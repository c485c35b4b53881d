/*
 * Covers the whole window with a veil and a centred card, and ends with one result. open()
 * remembers the focus, sizes the overlay and takes the keyboard; done() undoes this and emits
 * `finished`. A filter on the window keeps the overlay at its size and turns the closing of the
 * window into a result, while the key, mouse and Tab handlers hold input inside the card.
 */
#include "app/shell/ModalOverlay.h"

#include "app/shell/Card.h"
#include "app/shell/Palette.h"

#include <QAbstractButton>
#include <QApplication>
#include <QEvent>
#include <QGraphicsDropShadowEffect>
#include <QKeyEvent>
#include <QPainter>
#include <QVBoxLayout>

namespace quillo {

ModalOverlay::ModalOverlay(QWidget* anchor, int maximumCardWidth)
    : QWidget(anchor->window()), m_card(new Card(this)), m_maximumCardWidth(maximumCardWidth)
{
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::StrongFocus);
    auto* shadow = new QGraphicsDropShadowEffect(m_card);
    shadow->setBlurRadius(48);
    shadow->setOffset(0, 12);
    shadow->setColor(QColor(16, 24, 40, 60));
    m_card->setGraphicsEffect(shadow);
    m_card->contentLayout()->setContentsMargins(28, 26, 28, 22);
    m_card->contentLayout()->setSpacing(10);
    parentWidget()->installEventFilter(this);
    // An explicit hide keeps the overlay from appearing along with its parent window before open()
    // is called.
    hide();
}

QVBoxLayout* ModalOverlay::cardLayout() const { return m_card->contentLayout(); }

void ModalOverlay::open()
{
    // Must be read before the focus moves into the card below.
    m_previousFocus = QApplication::focusWidget();
    m_opened = true;
    setGeometry(parentWidget()->rect());
    placeCard();
    show();
    raise();
    if (QWidget* first = m_card->nextInFocusChain(); first && m_card->isAncestorOf(first)) {
        first->setFocus(Qt::PopupFocusReason);
    } else {
        setFocus(Qt::PopupFocusReason);
    }
}

void ModalOverlay::done(int result)
{
    // The first result wins. The flag is set before anything else, so a call made from a focus
    // change or from a `finished` handler returns here.
    if (m_done) return;
    m_done = true;
    parentWidget()->removeEventFilter(this);
    hide();
    // The focus goes back before `finished` is emitted, so a receiver that moves it elsewhere has
    // the last word.
    if (m_previousFocus) m_previousFocus->setFocus(Qt::PopupFocusReason);
    Q_EMIT finished(result);
    // Deferred because done() often runs inside the click of a button that this overlay owns.
    deleteLater();
}

bool ModalOverlay::eventFilter(QObject* watched, QEvent* event)
{
    // No layout manages the overlay, so it has to follow the window's size by hand.
    if (watched == parentWidget() && event->type() == QEvent::Resize) {
        setGeometry(parentWidget()->rect());
        placeCard();
    }
    // The window was closed (a minimised window hides spontaneously): the flow waiting here must end.
    if (watched == parentWidget() && event->type() == QEvent::Hide && !event->spontaneous() && m_opened) {
        done(m_escapeResult >= 0 ? m_escapeResult : dismissed);
    }
    return QWidget::eventFilter(watched, event);
}

void ModalOverlay::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), palette::dim());
}

void ModalOverlay::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape && m_escapeResult >= 0) {
        done(m_escapeResult);
        return;
    }
    // Enter takes the focused button, as Space does (buttons outside a QDialog leave Enter to their parent).
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        auto* button = qobject_cast<QAbstractButton*>(QApplication::focusWidget());
        if (button && m_card->isAncestorOf(button) && button->isEnabled()) {
            button->click();
            return;
        }
    }
    // Keys never travel to the window behind the veil.
    event->accept();
}

void ModalOverlay::mousePressEvent(QMouseEvent* event)
{
    // A click on the veil does nothing: the popup closes only through its own buttons.
    event->accept();
}

bool ModalOverlay::focusNextPrevChild(bool next)
{
    // Tab cycles within the card instead of escaping to the window behind.
    QWidget* current = QApplication::focusWidget();
    QWidget* candidate = current;
    // Ends after a full round or 200 steps, so a chain that never comes back to the start can't
    // hang the window. If nothing suits, the focus stays put; returning true still tells Qt that
    // Tab was dealt with.
    for (int guard = 0; guard < 200; ++guard) {
        candidate = next ? candidate->nextInFocusChain() : candidate->previousInFocusChain();
        if (!candidate || candidate == current) break;
        if (m_card->isAncestorOf(candidate) && candidate->isVisibleTo(this) && candidate->isEnabled() &&
            (candidate->focusPolicy() & Qt::TabFocus)) {
            candidate->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
            return true;
        }
    }
    return true;
}

void ModalOverlay::placeCard()
{
    const int margin = 32;
    // A 400 wide window gives min(420, 336) = 336, leaving 32 on each side; a 220 wide one gives
    // the floor of 200 instead of 156.
    const int width = qMin(m_maximumCardWidth, qMax(200, this->width() - 2 * margin));
    m_card->setFixedWidth(width);
    m_card->adjustSize();
    // The width is fixed first because wrapped text sets the height. heightForWidth() is not
    // positive when the height doesn't depend on the width, and then the size hint serves.
    const int height =
        qMin(m_card->heightForWidth(width) > 0 ? m_card->heightForWidth(width) : m_card->sizeHint().height(),
             this->height() - 2 * margin);
    m_card->setGeometry((this->width() - width) / 2, (this->height() - height) / 2, width, height);
}

} // namespace quillo
