/*
 * Builds a one-line input as a frame around an icon, a borderless line edit and, on request, a
 * button that reveals a password. The text lives in the line edit alone; the row passes it through
 * and re-emits the edit's signals as its own. An event filter on the edit follows its focus and
 * its first showing, because the frame's look and the password mask depend on them.
 */
#include "app/shell/InputRow.h"

#include "app/shell/Icons.h"
#include "app/shell/Palette.h"
#include "app/shell/Theme.h"

#include <QCoreApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QToolButton>

namespace quillo {

InputRow::InputRow(const QString& iconName, const QString& placeholder, Mode mode, QWidget* parent)
    : QFrame(parent), m_icon(new QLabel(this)), m_edit(new QLineEdit(this))
{
    setProperty("inputRow", true); // styled by property: callers are free to name the widget
    setAttribute(Qt::WA_StyledBackground, true);
    setFixedHeight(palette::controlHeight + 4);
    setCursor(Qt::IBeamCursor);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(14, 0, 12, 0);
    layout->setSpacing(10);
    m_icon->setPixmap(themedPixmap(iconName, 18, palette::textTertiary()));
    m_icon->setFixedSize(18, 18);
    m_edit->setPlaceholderText(placeholder);
    m_edit->setAccessibleName(placeholder);
    m_edit->setFrame(false);
    if (mode == Mode::Password) {
        m_edit->setStyleSheet(QStringLiteral("lineedit-password-character: 8226;"));
        m_edit->setEchoMode(QLineEdit::Password);
        m_edit->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText);
    }
    layout->addWidget(m_icon);
    layout->addWidget(m_edit, 1);
    // Giving focus to the row lands in the line edit, the part that takes typing.
    setFocusProxy(m_edit);
    m_edit->installEventFilter(this);
    connect(m_edit, &QLineEdit::textChanged, this, &InputRow::textChanged);
    connect(m_edit, &QLineEdit::returnPressed, this, &InputRow::returnPressed);
}

QString InputRow::text() const { return m_edit->text(); }

void InputRow::setText(const QString& text) { m_edit->setText(text); }

bool InputRow::eventFilter(QObject* watched, QEvent* event)
{
    // Style sheets have no focus-within selector: mirror the field's focus on the frame.
    if (watched == m_edit && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) {
        setProperty("focused", event->type() == QEvent::FocusIn);
        // A changed property does not restyle a widget by itself; the new value shows only after
        // this.
        repolish(this);
    }
    // The line edit reads its mask character only on a style change, which being polished inside an
    // already styled window does not send; ask once when it first shows so it masks with "•".
    if (watched == m_edit && event->type() == QEvent::Show && m_edit->echoMode() == QLineEdit::Password &&
        !m_maskRefreshed) {
        m_maskRefreshed = true;
        QEvent styleChange(QEvent::StyleChange);
        QCoreApplication::sendEvent(m_edit, &styleChange);
    }
    return QFrame::eventFilter(watched, event);
}

// Presses on the icon or the padding arrive here rather than at the line edit, so a click beside
// the text still focuses it.
void InputRow::mousePressEvent(QMouseEvent* event)
{
    m_edit->setFocus(Qt::MouseFocusReason);
    QFrame::mousePressEvent(event);
}

// Puts the field in password echo, even in a row built with another mode, and adds a checkable
// button that switches the echo. The row is the button's parent and deletes it, so the returned
// pointer must not outlive the row.
QToolButton* InputRow::addRevealToggle()
{
    auto* reveal = new QToolButton(this);
    reveal->setObjectName(QStringLiteral("revealPassword"));
    reveal->setCheckable(true);
    reveal->setCursor(Qt::PointingHandCursor);
    reveal->setAutoRaise(true);
    reveal->setIconSize(QSize(18, 18));
    reveal->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; }"));
    auto showState = [this, reveal](bool revealed) {
        m_edit->setEchoMode(revealed ? QLineEdit::Normal : QLineEdit::Password);
        const QString text = revealed ? QStringLiteral("隐藏密码") : QStringLiteral("显示密码");
        reveal->setIcon(themedIcon(revealed ? QStringLiteral("eye-off") : QStringLiteral("eye"),
                                   palette::textSecondary()));
        reveal->setToolTip(text);
        reveal->setAccessibleName(text);
    };
    // The toggled signal fires only on a change, so the unchecked starting state has to be applied
    // by hand.
    showState(false);
    connect(reveal, &QToolButton::toggled, this, showState);
    if (auto* rowLayout = qobject_cast<QHBoxLayout*>(layout())) rowLayout->addWidget(reveal);
    return reveal;
}

} // namespace quillo
