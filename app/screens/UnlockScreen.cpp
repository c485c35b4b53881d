/*
 * Builds the page of a locked vault and runs the unlock as a coroutine. A click or Enter starts
 * unlock(), which hands the typed password to VaultProtection, then brings the keyring slot in
 * line with the remember box and finally emits unlocked(). The busy flag turns away a second
 * unlock while one is suspended, and the inputs are disabled with it. A failed password step stays
 * on the page as an error, while a failed remember step travels with the signal as a note.
 */
#include "app/screens/UnlockScreen.h"

#include "app/common/Detached.h"
#include "app/common/DisplayText.h"
#include "app/common/Errors.h"
#include "app/screens/VaultProtection.h"
#include "app/shell/BusyIndicator.h"
#include "app/shell/Card.h"
#include "app/shell/Icons.h"
#include "app/shell/InputRow.h"
#include "app/shell/Palette.h"
#include "app/shell/Theme.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace quillo {

namespace {

constexpr int kCardWidth = 420;
constexpr int kCardMargin = 36;

QLabel* wrappedLabel(const QString& text, TextRole role, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    setTextRole(label, role);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignCenter);
    // QLabel would otherwise guess the format, and a reason or error text that looks like markup
    // would be rendered as rich text.
    label->setTextFormat(Qt::PlainText);
    return label;
}

} // namespace

UnlockScreen::UnlockScreen(VaultProtection& protection, QWidget* parent)
    : QWidget(parent), m_protection(protection)
{
    setObjectName(QStringLiteral("unlockScreen"));
    setProperty("page", true);
    // A QWidget subclass does not paint a style sheet background by itself; this attribute makes
    // it do so.
    setAttribute(Qt::WA_StyledBackground, true);

    auto* card = new Card(this);
    card->setFixedWidth(kCardWidth);
    QVBoxLayout* column = card->contentLayout();
    column->setContentsMargins(kCardMargin, 32, kCardMargin, 28);
    column->setSpacing(12);

    auto* badge = new QLabel(card);
    badge->setFixedSize(56, 56);
    badge->setAlignment(Qt::AlignCenter);
    badge->setPixmap(themedPixmap(QStringLiteral("lock"), 26, palette::accent()));
    // The radius is half of the 56 pixel side, so the square label shows as a circle.
    badge->setStyleSheet(
        QStringLiteral("background: %1; border-radius: 28px;").arg(palette::accentTint().name()));
    column->addWidget(badge, 0, Qt::AlignHCenter);
    column->addWidget(wrappedLabel(QStringLiteral("保险库已锁定"), TextRole::Heading, card));
    column->addWidget(wrappedLabel(QStringLiteral("输入保险库密码以查看验证码。"), TextRole::Caption, card));

    m_reason = wrappedLabel(QString(), TextRole::Caption, card);
    m_reason->setObjectName(QStringLiteral("unlockReason"));
    m_reason->hide();
    column->addWidget(m_reason);

    m_password = new InputRow(QStringLiteral("lock-keyhole"), QStringLiteral("保险库密码"),
                              InputRow::Mode::Password, card);
    m_password->setObjectName(QStringLiteral("unlockPasswordField"));
    m_password->addRevealToggle();
    column->addWidget(m_password);

    m_error = wrappedLabel(QString(), TextRole::Caption, card);
    m_error->setObjectName(QStringLiteral("unlockError"));
    m_error->setStyleSheet(QStringLiteral("color: %1;").arg(palette::systemRed().name()));
    m_error->hide();
    column->addWidget(m_error);

    auto* buttonRow = new QHBoxLayout;
    buttonRow->setSpacing(10);
    m_unlock = new QPushButton(QStringLiteral("解锁"), card);
    m_unlock->setObjectName(QStringLiteral("unlockButton"));
    setButtonVariant(m_unlock, ButtonVariant::Primary);
    m_unlock->setMinimumHeight(palette::controlHeight + 4);
    m_unlock->setDefault(true);
    m_spinner = new BusyIndicator(22, card);
    m_spinner->hide();
    buttonRow->addWidget(m_unlock, 1);
    buttonRow->addWidget(m_spinner);
    column->addLayout(buttonRow);

    m_remember = new QCheckBox(QStringLiteral("在此设备上记住密码"), card);
    m_remember->setObjectName(QStringLiteral("rememberPassword"));
    column->addWidget(m_remember);
    auto* rememberNote = new QLabel(QStringLiteral("记住密码后，启动时不再询问密码；锁定后仍需输入。"), card);
    setTextRole(rememberNote, TextRole::Caption);
    rememberNote->setWordWrap(true);
    column->addWidget(rememberNote);

    auto* layout = new QVBoxLayout(this);
    layout->addStretch(1);
    layout->addWidget(card, 0, Qt::AlignHCenter);
    layout->addStretch(1);

    connect(m_unlock, &QPushButton::clicked, this, [this] { startDetached(unlock(), "unlock"); });
    connect(m_password, &InputRow::returnPressed, this, [this] { startDetached(unlock(), "unlock"); });
    // An edit withdraws the last error, which no longer describes what is in the field.
    connect(m_password, &InputRow::textChanged, m_error, &QLabel::hide);
    // Has to come last: it uses the field, the error label and the remember box, and asks the
    // protection about the keyring slot.
    reset();
}

// The height is worked out for the card's inner width, 420 - 2 * 36 = 348 pixels. An empty reason
// hides the label and drops the reserved height to 0.
void UnlockScreen::setReason(const QString& reason)
{
    m_reason->setText(reason);
    m_reason->setVisible(!reason.isEmpty());
    // Wrapped lines in a fixed-width card: reserve the height they need.
    m_reason->setMinimumHeight(reason.isEmpty() ? 0 : m_reason->heightForWidth(kCardWidth - 2 * kCardMargin));
}

// Leaves the reason line and the busy state as they are; only the field, the error and the
// remember box are renewed.
void UnlockScreen::reset()
{
    m_password->lineEdit()->clear();
    m_error->hide();
    bool remembered = false;
    try {
        remembered = m_protection.isRemembered();
    } catch (...) {
        // A header that cannot be read shows up at the unlock itself.
    }
    // When the header could not be read, the box falls back to unchecked.
    m_remember->setChecked(remembered);
    m_password->lineEdit()->setFocus(Qt::OtherFocusReason);
}

void UnlockScreen::setBusy(bool busy)
{
    m_busy = busy;
    m_spinner->setVisible(busy);
    m_unlock->setEnabled(!busy);
    m_password->setEnabled(!busy);
    m_remember->setEnabled(!busy);
}

QCoro::Task<> UnlockScreen::unlock()
{
    // Tested and set before the first suspension, so a click and an Enter in quick succession
    // cannot both get through.
    if (m_busy) co_return;
    const QString password = m_password->text();
    if (password.isEmpty()) {
        m_password->lineEdit()->setFocus(Qt::OtherFocusReason);
        co_return;
    }
    // The page can be destroyed while the coroutine is suspended. The pointer then reads null, and
    // no member may be used after the wait.
    const QPointer<UnlockScreen> self(this);
    setBusy(true);
    m_error->hide();
    // A wrong password is kept apart from other failures because it gets the page's own wording.
    QString failure;
    bool wrong = false;
    try {
        co_await m_protection.unlockWithPassword(password);
    } catch (const WrongPasswordError&) {
        wrong = true;
    } catch (...) {
        failure = displayTextOf(std::current_exception());
    }
    if (!self) co_return;
    if (wrong || !failure.isEmpty()) {
        // Busy ends before the focus call below, as a disabled field cannot take the focus.
        setBusy(false);
        m_error->setText(wrong ? QStringLiteral("密码不正确") : failure);
        m_error->show();
        m_password->lineEdit()->selectAll();
        m_password->lineEdit()->setFocus(Qt::OtherFocusReason);
        co_return;
    }
    // Emptied as soon as the vault is open, so the password does not stay in the field during the
    // keyring call.
    m_password->lineEdit()->clear();
    // The box decides whether the keyring keeps the password; its failure leaves the store open.
    QString note;
    try {
        const bool remember = m_remember->isChecked();
        // The keyring is only involved when the box and the store differ: a ticked box without a
        // slot adds one, a cleared box with a slot removes it, and equal states skip the call.
        if (remember != m_protection.isRemembered()) co_await m_protection.setRemembered(remember);
    } catch (...) {
        note = displayTextOf(std::current_exception());
    }
    // Remembering was a second wait, so the page may have gone since the first check.
    if (!self) co_return;
    setBusy(false);
    // Nothing of the page is used after the signal, since a receiver may replace it.
    Q_EMIT unlocked(note);
}

} // namespace quillo
