#pragma once

#include "app/common/Clock.h"
#include "app/service/ApiClient.h"
#include "app/service/AuthTypes.h"
#include "app/shell/PageFrame.h"

#include <QCoroTask>
#include <QPointer>
#include <QTimer>

#include <exception>
#include <functional>
#include <optional>

class QLabel;
class QPushButton;

namespace quillo {

class ApplicationStateSource;
class BusyIndicator;
class InputRow;
class NoticeBanner;
class VaultRepository;

// What the account screens need from the app.
struct AccountServices
{
    ApiClient client;
    // Stores the session, starts the device report and gives the e-mail signed in with; raises when the
    // session cannot be stored.
    std::function<QCoro::Task<QString>(AuthSession session)> completeSignIn;
    // For the password change, which reads the stored token.
    VaultRepository* repository = nullptr;
    Clock clock = systemClock();
    // Returning to the foreground recomputes the countdowns; without one, the application's own state.
    ApplicationStateSource* applicationState = nullptr;
    int tickIntervalMs = 1000;
};

// A primary button that shows a spinner in place of its label.
class BusyButton
{
public:
    BusyButton(const QString& label, QWidget* parent);
    QPushButton* button() const { return m_button; }
    void setSpinning(bool spinning);
    // Disabled and spinning while the form is busy.
    void showBusy(bool busy);
    void setLabel(const QString& label);
    bool isSpinning() const;

private:
    QString m_label;
    QPushButton* m_button;
    BusyIndicator* m_spinner;
};

// Common state of the account forms: busy flag, error row, information row.
class AccountForm : public PageFrame
{
    Q_OBJECT

public:
    AccountForm(const QString& title, AccountServices services, QWidget* parent);

    bool isBusy() const { return m_busy; }
    std::optional<QString> errorText() const { return m_errorText; }
    std::optional<QString> infoText() const { return m_infoText; }
    NoticeBanner* errorRow() const { return m_errorRow; }
    QWidget* infoRow() const { return m_infoRow; }

protected:
    QVBoxLayout* column() const { return m_column; }
    QWidget* content() const { return m_content; }
    InputRow* addEmailField(const QString& placeholder);
    InputRow* addPasswordField(const QString& placeholder);
    InputRow* addCodeField(const QString& placeholder);
    void addMessageRows();
    // The brand above the fields of the login, registration and password reset pages.
    void addBrandHeader();
    // The form's primary button under the fields.
    void addSubmitButton(BusyButton& submit, const QString& objectName);
    // Enter in a field moves on to the next one; in the last one it runs `submit`.
    void chainFields(const QList<InputRow*>& fields, std::function<void()> submit);
    void focusFirstEmpty(const QList<InputRow*>& fields);
    void setErrorText(const std::optional<QString>& text);
    void setInfoText(const std::optional<QString>& text);
    virtual void updateView() {}
    void setBusy(bool busy);
    // Before a request: the error row (and the information row when `clearInfo`) cleared, the form busy.
    void beginRequest(bool clearInfo);
    // Calls `recompute` whenever the application returns to the foreground.
    void recomputeOnResume(std::function<void()> recompute);
    // Opens a page above this one and gives its result (null after back or when the window closes).
    QCoro::Task<QVariant> openPage(PageFrame* page);

    struct Credentials
    {
        QString email; // trimmed
        QString password;
    };
    // What the two fields hold, or absent after asking for both when one is empty.
    std::optional<Credentials> enteredCredentials(const InputRow* email, const InputRow* password);

    // Where a login or a registration ended: signed in with an e-mail, or a verification to complete.
    struct SignInAttempt
    {
        std::optional<QString> signedIn;
        std::optional<EmailVerification> verification;
    };
    // Runs `request` with the form busy, then closes the page signed in, or opens the verification page and
    // closes with its e-mail, or shows the failure (a refusal that asks for a verification counts as one);
    // the form stays open and idle otherwise.
    QCoro::Task<> signIn(QString password, std::function<QCoro::Task<SignInAttempt>()> request);
    // Runs `request` with the form busy; its failure's text goes to the error row. After success shows
    // `title` and `message`, then closes the page.
    QCoro::Task<> requestAndConfirm(std::function<QCoro::Task<>()> request, QString title, QString message);

    AccountServices m_services;
    bool m_busy = false;

private:
    QWidget* m_content;
    QVBoxLayout* m_column;
    NoticeBanner* m_errorRow = nullptr;
    QWidget* m_infoRow = nullptr;
    QLabel* m_infoLabel = nullptr;
    std::optional<QString> m_errorText;
    std::optional<QString> m_infoText;
};

class LoginScreen : public AccountForm
{
    Q_OBJECT

public:
    explicit LoginScreen(AccountServices services, QWidget* parent = nullptr);
    InputRow* emailField() const { return m_email; }
    InputRow* passwordField() const { return m_password; }
    QPushButton* submitButton() const { return m_submit.button(); }
    QPushButton* registerLink() const { return m_registerLink; }
    QPushButton* forgotLink() const { return m_forgotLink; }

    QCoro::Task<> submit();
    QCoro::Task<> openRegister();
    QCoro::Task<> openForgotPassword();

private:
    void updateView() override;
    InputRow* m_email;
    InputRow* m_password;
    BusyButton m_submit;
    QPushButton* m_registerLink;
    QPushButton* m_forgotLink;
};

class RegisterScreen : public AccountForm
{
    Q_OBJECT

public:
    explicit RegisterScreen(AccountServices services, QWidget* parent = nullptr);
    InputRow* emailField() const { return m_email; }
    InputRow* passwordField() const { return m_password; }
    InputRow* confirmField() const { return m_confirm; }
    QPushButton* submitButton() const { return m_submit.button(); }

    QCoro::Task<> submit();

private:
    void updateView() override;
    InputRow* m_email;
    InputRow* m_password;
    InputRow* m_confirm;
    BusyButton m_submit;
};

class VerifyEmailScreen : public AccountForm
{
    Q_OBJECT

public:
    VerifyEmailScreen(EmailVerification verification, QString password, AccountServices services,
                      QWidget* parent = nullptr);

    InputRow* codeField() const { return m_code; }
    QPushButton* verifyButton() const { return m_verify.button(); }
    QPushButton* resendButton() const { return m_resend; }
    QPushButton* backButton() const { return m_back; }
    QLabel* statusLabel() const { return m_status; }
    bool hasHeldSession() const { return m_heldSession.has_value(); }
    bool isSending() const { return m_sending; }
    qint64 resendSeconds() const { return m_resendSeconds; }
    qint64 expirySeconds() const { return m_expirySeconds; }

    QCoro::Task<> verify();
    QCoro::Task<> resend();
    // Sets both countdowns from the clock (the timer and the return to the foreground call it).
    void recompute();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void apply(const EmailVerification& verification);
    void applyFailure(std::exception_ptr failure);
    void updateView() override;

    EmailVerification m_verification;
    QString m_password;
    bool m_sending = false;
    bool m_codeSent = false;
    qint64 m_resendAtMicros = 0;
    qint64 m_expiresAtMicros = 0;
    qint64 m_resendSeconds = 0;
    qint64 m_expirySeconds = 0;
    std::optional<AuthSession> m_heldSession;
    QTimer m_tick;
    QPointer<QWidget> m_watchedWindow;

    QPushButton* m_back;
    QLabel* m_email;
    QLabel* m_status;
    InputRow* m_code;
    BusyButton m_verify;
    QPushButton* m_resend;
};

class ForgotPasswordScreen : public AccountForm
{
    Q_OBJECT

public:
    ForgotPasswordScreen(QString initialEmail, AccountServices services, QWidget* parent = nullptr);

    InputRow* emailField() const { return m_email; }
    InputRow* codeField() const { return m_code; }
    InputRow* passwordField() const { return m_password; }
    QPushButton* sendButton() const { return m_send; }
    QPushButton* resetButton() const { return m_reset.button(); }
    bool isSending() const { return m_sending; }
    bool isThrottled() const { return m_throttled; }
    qint64 resendSeconds() const { return m_resendSeconds; }

    QCoro::Task<> send();
    QCoro::Task<> reset();
    void recompute();

private:
    void startCountdown(qint64 seconds, bool throttled);
    void updateView() override;

    bool m_sending = false;
    bool m_throttled = false;
    bool m_everSent = false;
    std::optional<qint64> m_resendAtMicros;
    qint64 m_resendSeconds = 0;
    QTimer m_tick;

    InputRow* m_email;
    InputRow* m_code;
    InputRow* m_password;
    QPushButton* m_send;
    BusyButton m_reset;
};

class ChangePasswordScreen : public AccountForm
{
    Q_OBJECT

public:
    explicit ChangePasswordScreen(AccountServices services, QWidget* parent = nullptr);
    InputRow* currentField() const { return m_current; }
    InputRow* newField() const { return m_new; }
    QPushButton* submitButton() const { return m_submit.button(); }

    QCoro::Task<> submit();

private:
    void updateView() override;
    InputRow* m_current;
    InputRow* m_new;
    BusyButton m_submit;
};

// Opens the login screen above `from` on its navigation stack and gives the e-mail signed in with, or
// nothing when it was closed.
QCoro::Task<std::optional<QString>> openLoginScreen(QWidget* from, AccountServices services);
// Opens the password change screen above `from` and completes when it has closed.
QCoro::Task<> openChangePasswordScreen(QWidget* from, AccountServices services);

} // namespace quillo
