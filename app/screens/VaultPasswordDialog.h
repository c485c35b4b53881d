#pragma once

#include "app/shell/ModalOverlay.h"

#include <QCoroTask>

#include <functional>

class QLabel;
class QPushButton;

namespace quillo {

class BusyIndicator;
class InputRow;

// A popup that asks for the vault password: once ("enter", to prove it) or twice with a strength hint
// ("choose", a new one of at least eight characters). The confirm button runs `submit` with the password;
// the popup stays open, busy, while it runs, shows the text it answers ("密码不正确") and closes when it
// answers with an empty text. A destructive confirm (turning protection off) is red and never the default:
// Enter in the field does not press it.
class VaultPasswordDialog : public ModalOverlay
{
    Q_OBJECT

public:
    enum class Kind { enter, choose };
    // The text to show under the fields, or empty when done.
    using Submit = std::function<QCoro::Task<QString>(QString password)>;

    VaultPasswordDialog(QWidget* anchor, const QString& title, const QString& message, Kind kind,
                        const QString& confirmText, bool destructive, Submit submit);

    InputRow* passwordField() const { return m_password; }
    InputRow* repeatField() const { return m_repeat; }
    QLabel* hintLabel() const { return m_hint; }
    QLabel* errorLabel() const { return m_error; }
    QPushButton* confirmButton() const { return m_confirm; }
    QPushButton* cancelButton() const { return m_cancel; }
    bool isBusy() const { return m_busy; }

    // Shows the popup; true when `submit` accepted a password, false after "取消", Escape or a closed window.
    static QCoro::Task<bool> ask(QWidget* anchor, QString title, QString message, Kind kind,
                                 QString confirmText, bool destructive, Submit submit);

private:
    QCoro::Task<> confirm();
    void setBusy(bool busy);
    void updateHint();

    Kind m_kind;
    Submit m_submit;
    InputRow* m_password;
    InputRow* m_repeat = nullptr;
    QLabel* m_hint = nullptr;
    QLabel* m_error;
    BusyIndicator* m_spinner;
    QPushButton* m_confirm;
    QPushButton* m_cancel;
    bool m_busy = false;
};

} // namespace quillo
