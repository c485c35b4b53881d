#pragma once

#include "app/shell/ModalOverlay.h"

#include <QCoroTask>
#include <QList>
#include <QString>

class QPushButton;

namespace quillo {

// One button of an alert.
struct DialogButton
{
    enum class Role {
        Default,     // the accent-filled main action, triggered by Enter
        Normal,      // any other action
        Cancel,      // closes without acting; also what Escape chooses
        Destructive, // red: deletes or discards
    };
    QString text;
    Role role = Role::Normal;
};

// An alert over the dimmed window: a card with a title in large bold type, a message in smaller grey
// type and a row of buttons, the Cancel button always leftmost. `finished` gives the index of the chosen
// button in the list given; the focus starts on the default button, else on the rightmost one.
class MessageDialog : public ModalOverlay
{
    Q_OBJECT

public:
    MessageDialog(QWidget* anchor, const QString& title, const QString& message, QList<DialogButton> buttons);

    QPushButton* button(int index) const { return m_buttons.value(index); }
    QString title() const { return m_title; }
    QString message() const { return m_message; }
    // Shows the dialog and moves the keyboard focus to its default button.
    void openAndFocus();

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    QString m_title;
    QString m_message;
    QList<QPushButton*> m_buttons;
    int m_default = -1;
    int m_rightmost = -1; // the action the keyboard starts on when there is no default
};

// Shows the alert and completes with the index of the button chosen (Escape chooses the Cancel button), or
// ModalOverlay::dismissed when it closed without a choice (its window closed, or it was destroyed).
QCoro::Task<int> showAlertDialog(QWidget* anchor, QString title, QString message,
                                 QList<DialogButton> buttons);

// Shows a title and a message with one button "确定" over the dimmed window; completes when it closes.
QCoro::Task<> showMessageDialog(QWidget* anchor, QString title, QString message);

} // namespace quillo
