/*
 * Builds an alert on top of ModalOverlay and lets a coroutine wait for the answer. The constructor
 * fills the card and ties each button to done() with its index in the caller's list; that index
 * travels through `finished` and awaitAnswer to the caller of showAlertDialog. The order on screen
 * can differ from the list, yet results, m_buttons, m_default and m_rightmost all hold list
 * indexes.
 */
#include "app/shell/MessageDialog.h"

#include "app/common/AwaitAnswer.h"
#include "app/shell/Card.h"
#include "app/shell/Theme.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace quillo {

MessageDialog::MessageDialog(QWidget* anchor, const QString& title, const QString& message,
                             QList<DialogButton> buttons)
    : ModalOverlay(anchor), m_title(title), m_message(message)
{
    setObjectName(QStringLiteral("messageDialog"));
    auto* heading = new QLabel(title, card());
    setTextRole(heading, TextRole::Heading);
    heading->setWordWrap(true);
    heading->setTextFormat(Qt::PlainText);
    cardLayout()->addWidget(heading);

    if (!message.isEmpty()) {
        auto* text = new QLabel(message, card());
        setTextRole(text, TextRole::Caption);
        text->setWordWrap(true);
        text->setTextFormat(Qt::PlainText);
        text->setTextInteractionFlags(Qt::TextSelectableByMouse);
        cardLayout()->addWidget(text);
    }
    cardLayout()->addSpacing(10);

    auto* row = new QHBoxLayout;
    row->setSpacing(10);
    row->addStretch(1);
    // One order in every popup: the way out on the left, the actions to its right in the order given.
    QList<int> order;
    // Two passes keep the given order within each group: roles Default, Cancel, Normal give the
    // order 1, 0, 2, so m_rightmost ends as 2.
    for (int i = 0; i < buttons.size(); ++i)
        if (buttons.at(i).role == DialogButton::Role::Cancel) order.append(i);
    for (int i = 0; i < buttons.size(); ++i)
        if (buttons.at(i).role != DialogButton::Role::Cancel) order.append(i);
    // Sized up front because the loop fills the slots in screen order, not by rising index.
    m_buttons.resize(buttons.size());
    for (const int i : order) {
        const DialogButton& choice = buttons.at(i);
        auto* button = new QPushButton(choice.text, card());
        button->setMinimumWidth(88);
        button->setAutoDefault(true); // Enter presses the focused button
        switch (choice.role) {
        case DialogButton::Role::Default:
            setButtonVariant(button, ButtonVariant::Primary);
            button->setDefault(true);
            m_default = i;
            break;
        case DialogButton::Role::Destructive:
            setButtonVariant(button, ButtonVariant::Destructive);
            break;
        case DialogButton::Role::Cancel:
            setButtonVariant(button, ButtonVariant::Secondary);
            // With several Cancel buttons the last one in the list decides what Escape returns.
            setEscapeResult(i);
            break;
        case DialogButton::Role::Normal:
            setButtonVariant(button, ButtonVariant::Secondary);
            break;
        }
        connect(button, &QPushButton::clicked, this, [this, i] { done(i); });
        m_buttons[i] = button;
        row->addWidget(button);
        m_rightmost = i;
    }
    // A single button is the way out; Escape takes it too.
    if (buttons.size() == 1) setEscapeResult(0);
    cardLayout()->addLayout(row);
}

void MessageDialog::openAndFocus()
{
    open();
    // Runs after open(), which has already put the focus somewhere in the card. With no buttons
    // the index is -1, value() gives nullptr and that focus stays.
    if (QPushButton* target = m_buttons.value(m_default >= 0 ? m_default : m_rightmost)) {
        target->setFocus(Qt::PopupFocusReason);
    }
}

void MessageDialog::keyPressEvent(QKeyEvent* event)
{
    // Without a default button Enter goes on to the base class, which clicks the focused button.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && m_default >= 0) {
        m_buttons.at(m_default)->click();
        return;
    }
    ModalOverlay::keyPressEvent(event);
}

QCoro::Task<int> showAlertDialog(QWidget* anchor, QString title, QString message, QList<DialogButton> buttons)
{
    // Not deleted here: done() schedules the deletion once an answer is in.
    auto* dialog = new MessageDialog(anchor, title, message, std::move(buttons));
    dialog->openAndFocus();
    const std::optional<int> chosen = co_await awaitAnswer(dialog, &ModalOverlay::finished);
    // No answer becomes -1, which can't be mistaken for a button index.
    co_return chosen.value_or(ModalOverlay::dismissed);
}

QCoro::Task<> showMessageDialog(QWidget* anchor, QString title, QString message)
{
    QList<DialogButton> buttons;
    buttons.append(DialogButton{QStringLiteral("确定"), DialogButton::Role::Default});
    co_await showAlertDialog(anchor, std::move(title), std::move(message), std::move(buttons));
}

} // namespace quillo
