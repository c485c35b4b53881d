#pragma once

#include <QCoroTask>
#include <QWidget>

class QCheckBox;
class QLabel;
class QPushButton;

namespace quillo {

class BusyIndicator;
class InputRow;
class VaultProtection;

// The page of a locked vault: the password (with a reveal toggle), "解锁" (Enter too), "密码不正确" on a
// wrong one, and "在此设备上记住密码", which adds or removes the keyring slot once the password opened the
// store. The derivation runs off the UI thread while the page shows it is busy.
class UnlockScreen : public QWidget
{
    Q_OBJECT

public:
    explicit UnlockScreen(VaultProtection& protection, QWidget* parent = nullptr);

    // One line saying why the keyring did not open the store (empty: none).
    void setReason(const QString& reason);
    // Ready for a new unlock: the field emptied and focused, the remember box as the store has it.
    void reset();

    QCoro::Task<> unlock();

    InputRow* passwordField() const { return m_password; }
    QPushButton* unlockButton() const { return m_unlock; }
    QLabel* errorLabel() const { return m_error; }
    QLabel* reasonLabel() const { return m_reason; }
    QCheckBox* rememberBox() const { return m_remember; }
    bool isBusy() const { return m_busy; }

Q_SIGNALS:
    // The store is open. `note` says what did not work besides (the keyring refused to remember), or empty.
    void unlocked(const QString& note);

private:
    void setBusy(bool busy);

    VaultProtection& m_protection;
    QLabel* m_reason;
    InputRow* m_password;
    QLabel* m_error;
    QPushButton* m_unlock;
    BusyIndicator* m_spinner;
    QCheckBox* m_remember;
    bool m_busy = false;
};

} // namespace quillo
