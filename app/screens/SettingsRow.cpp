/*
 * Implements a settings row as one large button: an icon, a title with a subtitle, and a trailing
 * slot that shows one of several indicators or a switch. The trailing kind and the actionable flag
 * together decide focus, cursor, highlight and what a click does, so setActionable runs
 * setTrailing again to keep these in step. Mouse and keyboard presses meet in the clicked signal,
 * which either flips the switch or emits activated.
 */
#include "app/screens/SettingsRow.h"

#include "app/screens/ToggleSwitch.h"
#include "app/shell/BusyIndicator.h"
#include "app/shell/Icons.h"
#include "app/shell/Palette.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace quillo {

// The trailing parts take m_trailingStack as their parent, and members are initialised in the
// order of their declaration, so the class must declare the stack before them.
SettingsRow::SettingsRow(const QString& icon, const QString& title, const QString& subtitle, QWidget* parent)
    : QAbstractButton(parent), m_icon(new QLabel(this)), m_title(new QLabel(title, this)),
      m_subtitle(new QLabel(subtitle, this)), m_trailingStack(new QStackedWidget(this)),
      m_chevron(new QLabel(m_trailingStack)), m_check(new QLabel(m_trailingStack)),
      m_busy(new BusyIndicator(18, m_trailingStack)), m_switch(new ToggleSwitch(m_trailingStack)),
      m_none(new QWidget(m_trailingStack))
{
    setObjectName(QStringLiteral("settingsRow"));
    setMinimumHeight(62);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(12, 10, 12, 10);
    layout->setSpacing(14);

    m_icon->setPixmap(themedPixmap(icon, 20, palette::accent()));
    m_icon->setFixedSize(38, 38);
    m_icon->setAlignment(Qt::AlignCenter);
    m_icon->setStyleSheet(
        QStringLiteral("background: %1; border-radius: 10px;").arg(palette::accentTint().name()));

    m_title->setTextFormat(Qt::PlainText);
    m_title->setStyleSheet(
        QStringLiteral("font-size: 15px; font-weight: 600; color: %1; background: transparent;")
            .arg(palette::textPrimary().name()));
    m_subtitle->setTextFormat(Qt::PlainText);
    m_subtitle->setWordWrap(true);
    m_subtitle->setStyleSheet(QStringLiteral("font-size: 13px; color: %1; background: transparent;")
                                  .arg(palette::textSecondary().name()));
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(m_title);
    texts->addWidget(m_subtitle);

    m_chevron->setPixmap(themedPixmap(QStringLiteral("chevron-right"), 18, palette::textTertiary()));
    m_chevron->setAlignment(Qt::AlignCenter);
    m_check->setPixmap(themedPixmap(QStringLiteral("circle-check-filled"), 22, palette::accent()));
    m_check->setAlignment(Qt::AlignCenter);
    m_switch->setAccessibleName(title);
    for (QWidget* part : {static_cast<QWidget*>(m_chevron), static_cast<QWidget*>(m_check),
                          static_cast<QWidget*>(m_busy), static_cast<QWidget*>(m_switch), m_none}) {
        // The stack stretches its current page over the whole slot. The holder takes that
        // stretching, while the part inside keeps its own size at the right edge.
        auto* holder = new QWidget(m_trailingStack);
        auto* holderLayout = new QHBoxLayout(holder);
        holderLayout->setContentsMargins(0, 0, 0, 0);
        holderLayout->addWidget(part, 0, Qt::AlignRight | Qt::AlignVCenter);
        m_trailingStack->addWidget(holder);
    }
    // One width for every kind, so the texts do not shift or wrap anew when the trailing part
    // changes.
    m_trailingStack->setFixedWidth(50);
    m_trailingStack->setStyleSheet(QStringLiteral("background: transparent;"));
    for (QWidget* part :
         {static_cast<QWidget*>(m_icon), static_cast<QWidget*>(m_title), static_cast<QWidget*>(m_subtitle)})
        part->setAttribute(Qt::WA_TransparentForMouseEvents);

    layout->addWidget(m_icon, 0, Qt::AlignVCenter);
    layout->addLayout(texts, 1);
    layout->addWidget(m_trailingStack, 0, Qt::AlignVCenter);

    // A press of the row is the row's action; on a switch row it flips the switch.
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (m_trailing == Trailing::Switch) {
            // A switch row does not emit activated, even when it is actionable; with the switch
            // disabled, a press does nothing.
            if (m_switch->isEnabled()) m_switch->click();
            return;
        }
        if (m_actionable) Q_EMIT activated();
    });
    // The trailing kind has to be set first, because setActionable applies m_trailing again.
    setTrailing(Trailing::None);
    setActionable(false);
}

void SettingsRow::setTitle(const QString& title)
{
    m_title->setText(title);
    // The switch is what gets the focus in a switch row, so it must carry the title for screen
    // readers as well.
    m_switch->setAccessibleName(title);
    updateAccessibleText();
}

void SettingsRow::setSubtitle(const QString& subtitle)
{
    m_subtitle->setText(subtitle);
    updateAccessibleText();
}

QString SettingsRow::title() const { return m_title->text(); }
QString SettingsRow::subtitle() const { return m_subtitle->text(); }

// Shows the part for `trailing` and derives focus policy, cursor and accessible text again. It is
// also called with an unchanged value when m_actionable changes, so it must not return early for
// the same kind.
void SettingsRow::setTrailing(Trailing trailing)
{
    m_trailing = trailing;
    QWidget* shown = m_none;
    switch (trailing) {
    case Trailing::None:
        shown = m_none;
        break;
    case Trailing::Chevron:
        shown = m_chevron;
        break;
    case Trailing::Check:
        shown = m_check;
        break;
    case Trailing::Busy:
        shown = m_busy;
        break;
    case Trailing::Switch:
        shown = m_switch;
        break;
    }
    // The stack's pages are the holders made in the constructor, not the parts, hence the parent.
    m_trailingStack->setCurrentWidget(shown->parentWidget());
    // The switch is the control of a switch row; the row itself is not a second stop for Tab.
    setFocusPolicy(m_actionable && trailing != Trailing::Switch ? Qt::StrongFocus : Qt::NoFocus);
    // Unlike the focus, the hand cursor also applies to a switch row, since a click anywhere on it
    // flips the switch.
    setCursor(m_actionable || trailing == Trailing::Switch ? Qt::PointingHandCursor : Qt::ArrowCursor);
    updateAccessibleText();
}

void SettingsRow::setActionable(bool actionable)
{
    m_actionable = actionable;
    setTrailing(m_trailing);
    update();
}

void SettingsRow::updateAccessibleText()
{
    setAccessibleName(m_title->text());
    QString description = m_subtitle->text();
    // Screen readers cannot see the indicator, so the running state is added to the description.
    if (m_trailing == Trailing::Busy) description += QStringLiteral("（进行中）");
    setAccessibleDescription(description);
}

QSize SettingsRow::sizeHint() const
{
    QSize hint = QAbstractButton::sizeHint();
    if (layout()) hint = layout()->sizeHint();
    // Never smaller than 200 by 62: a layout hint of 150 by 70 becomes 200 by 70. The vertical
    // policy is Fixed, so this height is the one the row gets.
    return hint.expandedTo(QSize(200, 62));
}

void SettingsRow::keyPressEvent(QKeyEvent* event)
{
    // QAbstractButton reacts to Space but not to Enter. click() takes the same path as the mouse,
    // through the clicked signal.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && m_actionable) {
        click();
        return;
    }
    QAbstractButton::keyPressEvent(event);
}

void SettingsRow::enterEvent(QEnterEvent* event)
{
    m_hovered = true;
    // The highlight is drawn in paintEvent, so a change of m_hovered shows only after a repaint.
    update();
    QAbstractButton::enterEvent(event);
}

void SettingsRow::leaveEvent(QEvent* event)
{
    m_hovered = false;
    update();
    QAbstractButton::leaveEvent(event);
}

void SettingsRow::paintEvent(QPaintEvent*)
{
    const bool pressable = m_actionable || m_trailing == Trailing::Switch;
    if (!pressable && !hasFocus()) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The focus ring's pen is 2 pixels wide and centred on the outline, so an inset of 1 keeps its
    // outer half inside the widget.
    const QRectF area = QRectF(rect()).adjusted(1, 1, -1, -1);
    if (pressable && (m_hovered || isDown())) {
        painter.setPen(Qt::NoPen);
        // Pressed wins over hovered. The fill lies beneath the child widgets, which show it
        // through their transparent backgrounds.
        painter.setBrush(isDown() ? palette::surfaceMuted() : palette::windowBackground());
        painter.drawRoundedRect(area, palette::controlRadius, palette::controlRadius);
    }
    // Drawn after the fill, so the ring stays visible on a hovered or pressed row.
    if (hasFocus() && pressable) {
        painter.setPen(QPen(palette::accent(), 2));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(area, palette::controlRadius, palette::controlRadius);
    }
}

} // namespace quillo
