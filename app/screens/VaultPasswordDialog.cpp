/*
 * Asks for a vault password in a modal card and leaves the verdict to the caller's submit
 * function. ask() opens the popup and waits for its finished signal; meanwhile confirm() checks
 * the input, runs submit and either shows the text it answers or closes with result 1. The busy
 * flag keeps a second confirm and the cancel button out while submit runs. The repeat field and
 * the strength hint are created only for choosing a new password, so shared methods test them for
 * null.
 */
#include "app/screens/VaultPasswordDialog.h"

#include "app/common/AwaitAnswer.h"
#include "app/common/Detached.h"
#include "app/common/DisplayText.h"
#include "app/screens/VaultProtection.h"
#include "app/shell/BusyIndicator.h"
#include "app/shell/Card.h"
#include "app/shell/InputRow.h"
#include "app/shell/Palette.h"
#include "app/shell/Theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace quillo {

namespace {

InputRow* passwordRow(const QString& placeholder, const QString& name, QWidget* parent)
{
    auto* field = new InputRow(QStringLiteral("lock-keyhole"), placeholder, InputRow::Mode::Password, parent);
    field->setObjectName(name);
    field->addRevealToggle();
    return field;
}

} // namespace

VaultPasswordDialog::VaultPasswordDialog(QWidget* anchor, const QString& title, const QString& message,
                                         Kind kind, const QString& confirmText, bool destructive,
                                         Submit submit)
    : ModalOverlay(anchor), m_kind(kind), m_submit(std::move(submit))
{
    setObjectName(QStringLiteral("vaultPasswordDialog"));
    auto* heading = new QLabel(title, card());
    setTextRole(heading, TextRole::Heading);
    heading->setWordWrap(true);
    cardLayout()->addWidget(heading);
    if (!message.isEmpty()) {
        auto* text = new QLabel(message, card());
        setTextRole(text, TextRole::Caption);
        text->setWordWrap(true);
        cardLayout()->addWidget(text);
    }
    cardLayout()->addSpacing(6);
    m_password = passwordRow(kind == Kind::choose ? QStringLiteral("新密码（至少 8 个字符）")
                                                  : QStringLiteral("保险库密码"),
                             QStringLiteral("vaultPasswordField"), card());
    cardLayout()->addWidget(m_password);
    // For the other kind, m_repeat and m_hint keep their null defaults.
    if (kind == Kind::choose) {
        m_repeat = passwordRow(QStringLiteral("再次输入新密码"), QStringLiteral("vaultRepeatField"), card());
        cardLayout()->addWidget(m_repeat);
        m_hint = new QLabel(card());
        m_hint->setObjectName(QStringLiteral("vaultStrengthHint"));
        setTextRole(m_hint, TextRole::Caption);
        cardLayout()->addWidget(m_hint);
        connect(m_password, &InputRow::textChanged, this, &VaultPasswordDialog::updateHint);
    }
    m_error = new QLabel(card());
    m_error->setObjectName(QStringLiteral("vaultPasswordError"));
    m_error->setWordWrap(true);
    m_error->setStyleSheet(QStringLiteral("color: %1;").arg(palette::systemRed().name()));
    m_error->hide();
    cardLayout()->addWidget(m_error);
    cardLayout()->addSpacing(8);

    auto* row = new QHBoxLayout;
    row->setSpacing(10);
    m_spinner = new BusyIndicator(20, card());
    m_spinner->hide();
    row->addWidget(m_spinner);
    row->addStretch(1);
    m_cancel = new QPushButton(QStringLiteral("取消"), card());
    m_cancel->setObjectName(QStringLiteral("vaultPasswordCancel"));
    setButtonVariant(m_cancel, ButtonVariant::Secondary);
    m_cancel->setMinimumWidth(88);
    m_confirm = new QPushButton(confirmText, card());
    m_confirm->setObjectName(QStringLiteral("vaultPasswordConfirm"));
    m_confirm->setMinimumWidth(88);
    setButtonVariant(m_confirm, destructive ? ButtonVariant::Destructive : ButtonVariant::Primary);
    // Qt lets an auto-default button take Enter as well, so both flags have to follow
    // `destructive`.
    m_confirm->setDefault(!destructive);
    m_confirm->setAutoDefault(!destructive);
    row->addWidget(m_cancel);
    row->addWidget(m_confirm);
    cardLayout()->addLayout(row);
    setEscapeResult(0);

    connect(m_cancel, &QPushButton::clicked, this, [this] {
        if (!m_busy) done(0);
    });
    connect(m_confirm, &QPushButton::clicked, this, [this] { startDetached(confirm(), "vault password"); });
    if (!destructive) {
        // Enter in the last field confirms; in the first of two it moves on to the second.
        InputRow* last = m_repeat ? m_repeat : m_password;
        // Goes through click(), which does nothing on a disabled button, so Enter is ignored while
        // busy just like the mouse.
        connect(last, &InputRow::returnPressed, m_confirm, &QPushButton::click);
        if (m_repeat)
            connect(m_password, &InputRow::returnPressed, m_repeat,
                    [this] { m_repeat->lineEdit()->setFocus(Qt::TabFocusReason); });
    }
    // Gives the hint its first state: the field is empty, so the label starts hidden.
    updateHint();
}

// Runs on each edit of the first field. An empty field yields an empty hint, which hides the
// label.
void VaultPasswordDialog::updateHint()
{
    if (!m_hint) return;
    const QString hint = VaultProtection::strengthHint(m_password->text());
    m_hint->setText(hint);
    m_hint->setVisible(!hint.isEmpty());
}

void VaultPasswordDialog::setBusy(bool busy)
{
    m_busy = busy;
    m_spinner->setVisible(busy);
    m_confirm->setEnabled(!busy);
    m_cancel->setEnabled(!busy);
    m_password->setEnabled(!busy);
    if (m_repeat) m_repeat->setEnabled(!busy);
    // ask() accepts 1 alone, so neither the idle Escape result 0 nor the busy value -1 can pass
    // for a confirmed password.
    setEscapeResult(busy ? -1 : 0);
}

// Input problems are settled before the popup turns busy, so submit never sees an empty password
// or, for a new one, a password that is too short or not repeated exactly.
QCoro::Task<> VaultPasswordDialog::confirm()
{
    if (m_busy) co_return;
    const QString password = m_password->text();
    if (m_kind == Kind::choose) {
        const QString problem = VaultProtection::newPasswordProblem(password, m_repeat->text());
        if (!problem.isEmpty()) {
            m_error->setText(problem);
            m_error->show();
            co_return;
        }
    } else if (password.isEmpty()) {
        // An empty field is no error worth a text; the focus just goes back to it.
        m_password->lineEdit()->setFocus(Qt::OtherFocusReason);
        co_return;
    }
    // The popup can be destroyed while submit runs, so members are used again only after this
    // pointer is checked.
    const QPointer<VaultPasswordDialog> self(this);
    m_error->hide();
    setBusy(true);
    QString answer;
    try {
        answer = co_await m_submit(password);
    } catch (...) {
        // An exception from submit is shown in the same way as a text it answers, and the popup
        // stays open for another try.
        answer = displayTextOf(std::current_exception());
    }
    if (!self) co_return;
    setBusy(false);
    if (answer.isEmpty()) {
        // The typed passwords are removed before the popup reports that it is finished.
        m_password->lineEdit()->clear();
        if (m_repeat) m_repeat->lineEdit()->clear();
        done(1);
        co_return;
    }
    m_error->setText(answer);
    m_error->show();
    // The rejected text is selected, so typing replaces it. The fields were enabled again above,
    // without which the focus call would have no effect.
    m_password->lineEdit()->selectAll();
    m_password->lineEdit()->setFocus(Qt::OtherFocusReason);
}

QCoro::Task<bool> VaultPasswordDialog::ask(QWidget* anchor, QString title, QString message, Kind kind,
                                           QString confirmText, bool destructive, Submit submit)
{
    auto* dialog =
        new VaultPasswordDialog(anchor, title, message, kind, confirmText, destructive, std::move(submit));
    dialog->open();
    dialog->passwordField()->lineEdit()->setFocus(Qt::PopupFocusReason);
    const std::optional<int> answer = co_await awaitAnswer(dialog, &ModalOverlay::finished);
    // The wait can end without a result, which counts as 0. Thus 1 gives true, while 0, -1 and no
    // result give false.
    co_return answer.value_or(0) == 1;
}

} // namespace quillo
