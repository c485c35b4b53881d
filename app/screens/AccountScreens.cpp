/*
 * Runs the account pages: signing in, registering, confirming an e-mail address, resetting and
 * changing a password. Their submit coroutines leave if m_busy is set, check and copy the input,
 * call beginRequest(), await the service, and use the page again after a QPointer shows that it
 * still exists. Login and registration share signIn(), which can lead on to the verification page;
 * password reset and change share requestAndConfirm(). Pages leave through finish(), and a string
 * answer tells the page below that sign-in succeeded. Derived classes draw their state in
 * updateView(), which setBusy() and setInfoText() call.
 */
#include "app/screens/AccountScreens.h"

#include "app/common/Detached.h"
#include "app/common/DisplayText.h"
#include "app/service/ApplicationStateSource.h"
#include "app/service/ServiceErrors.h"
#include "app/service/SignIn.h"
#include "app/shell/BrandHeader.h"
#include "app/shell/BusyIndicator.h"
#include "app/shell/Card.h"
#include "app/shell/Icons.h"
#include "app/shell/InputRow.h"
#include "app/shell/MessageDialog.h"
#include "app/shell/NavigationStack.h"
#include "app/shell/NoticeBanner.h"
#include "app/shell/Palette.h"
#include "app/shell/Theme.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>
#include <QValidator>

#include <algorithm>

namespace quillo {

namespace {

constexpr qint64 kMicrosPerSecond = 1'000'000;

// Whole seconds left until `atMicros`, rounded up and kept within [0, limit].
qint64 secondsUntil(qint64 atMicros, qint64 nowMicros, qint64 limit)
{
    const qint64 left = atMicros - nowMicros;
    if (left <= 0) return 0;
    // Adding one microsecond less than a second before dividing rounds up: 1,500,000 left gives
    // 2,499,999 / 1,000,000 = 2, and 1 left gives 1, so 0 appears only once the moment has come.
    return std::min((left + kMicrosPerSecond - 1) / kMicrosPerSecond, limit);
}

bool isSixDigits(const QString& code)
{
    // Matches ASCII digits after trimming, so a code with spaces around it passes, while five
    // digits or full-width ones do not.
    static const QRegularExpression pattern(QStringLiteral("^[0-9]{6}$"));
    return pattern.match(code.trimmed()).hasMatch();
}

bool isCompleteEmail(const QString& email)
{
    static const QRegularExpression pattern(QStringLiteral("^[^\\s@]+@[^\\s@]+\\.[^\\s@]+$"));
    return pattern.match(email).hasMatch();
}

// Keeps only the digits of what is typed or pasted, at most six: "123 456" and "123456\n" both become
// "123456".
class CodeValidator : public QValidator
{
public:
    using QValidator::QValidator;
    // Rewrites the input instead of refusing it, and answers Acceptable even for an empty or
    // partial code. QLineEdit holds back its returnPressed signal for input that is not
    // acceptable, so this answer lets Enter through on a short code, and the length is checked on
    // submit.
    State validate(QString& input, int& pos) const override
    {
        QString digits;
        int newPos = 0;
        for (int i = 0; i < input.size(); ++i) {
            const QChar c = input.at(i);
            // Digits past the sixth are dropped from the end: typing 9 after the 1 in 123456 gives
            // 1923456 and so 192345.
            if (c >= u'0' && c <= u'9' && digits.size() < 6) {
                digits.append(c);
                // Counts the kept digits left of the cursor. In "123 456" with pos 5 these are 1,
                // 2, 3 and 4, so the cursor lands at 4, still right after the 4.
                if (i < pos) ++newPos;
            }
        }
        input = digits;
        pos = std::min<int>(newPos, int(digits.size()));
        return Acceptable;
    }
};

// The green row that confirms something was sent.
QWidget* makeInfoRow(QWidget* parent, QLabel** text)
{
    // The parent owns the row and the row owns its label, which is handed out through the second
    // argument so that the caller can change the text later.
    auto* row = new QFrame(parent);
    row->setObjectName(QStringLiteral("accountInfoRow"));
    row->setAttribute(Qt::WA_StyledBackground, true);
    row->setStyleSheet(QStringLiteral("#accountInfoRow { background: #E7F6EC; border-radius: %1px; }"
                                      "#accountInfoRow QLabel { color: #1B6E35; }")
                           .arg(palette::controlRadius));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(12, 10, 12, 10);
    layout->setSpacing(8);
    auto* icon = new QLabel(row);
    icon->setPixmap(themedPixmap(QStringLiteral("circle-check"), 18, QColor(0x1B, 0x6E, 0x35)));
    icon->setAlignment(Qt::AlignTop);
    *text = new QLabel(row);
    (*text)->setWordWrap(true);
    (*text)->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(icon, 0, Qt::AlignTop);
    layout->addWidget(*text, 1);
    row->setAccessibleName(QStringLiteral("提示"));
    return row;
}

QPushButton* makeLink(const QString& text, QWidget* parent)
{
    auto* link = new QPushButton(text, parent);
    setButtonVariant(link, ButtonVariant::Ghost);
    return link;
}

// The secondary button that sends a code by e-mail; its text follows the countdown.
QPushButton* makeSendButton(const QString& objectName, QWidget* parent)
{
    auto* button = new QPushButton(parent);
    button->setObjectName(objectName);
    button->setIcon(themedIcon(QStringLiteral("mail"), palette::textPrimary()));
    setButtonVariant(button, ButtonVariant::Secondary);
    button->setMinimumHeight(palette::controlHeight);
    return button;
}

// The wait the service asked for before the next attempt, or 0.
qint64 retryAfterSecondsOf(std::exception_ptr failure)
{
    // Rethrowing is how the type behind an exception_ptr is found. The pointer must hold an
    // exception, since rethrowing a null one is undefined. Types other than ApiException carry no
    // wait and give 0.
    try {
        std::rethrow_exception(failure);
    } catch (const ApiException& refused) {
        return refused.retryAfterSeconds();
    } catch (...) {
    }
    return 0;
}

} // namespace

// A primary button whose text gives way to a spinner. The parent owns the button, and the spinner
// is the button's child, centred by a layout on the button itself.
BusyButton::BusyButton(const QString& label, QWidget* parent)
    : m_label(label), m_button(new QPushButton(label, parent)), m_spinner(new BusyIndicator(20, m_button))
{
    setButtonVariant(m_button, ButtonVariant::Primary);
    m_button->setMinimumHeight(palette::controlHeight + 4);
    // Set apart from the text, because the text is empty while the spinner shows and a screen
    // reader still needs a name.
    m_button->setAccessibleName(label);
    m_spinner->setColour(Qt::white);
    m_spinner->hide();
    auto* layout = new QHBoxLayout(m_button);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_spinner, 0, Qt::AlignCenter);
}

void BusyButton::setSpinning(bool spinning)
{
    m_button->setText(spinning ? QString() : m_label);
    m_spinner->setVisible(spinning);
}

void BusyButton::setLabel(const QString& label)
{
    m_label = label;
    m_button->setAccessibleName(label);
    // While the spinner shows, the new label is just remembered; setSpinning(false) puts it on the
    // button.
    if (m_spinner->isHidden()) m_button->setText(label);
}

void BusyButton::showBusy(bool busy)
{
    m_button->setEnabled(!busy);
    setSpinning(busy);
}

// isHidden() tells whether the spinner itself was hidden; isVisible() would also be false while
// the page around it is not on screen.
bool BusyButton::isSpinning() const { return !m_spinner->isHidden(); }

// Builds the frame the pages share: a vertical scroll area with one column, which derived classes
// fill through the add methods in the order they want shown.
AccountForm::AccountForm(const QString& title, AccountServices services, QWidget* parent)
    : PageFrame(title, parent), m_services(std::move(services))
{
    auto* scroll = new QScrollArea(body());
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_content = new QWidget(scroll);
    auto* outer = new QHBoxLayout(m_content);
    outer->setContentsMargins(24, 20, 24, 24);
    m_column = new QVBoxLayout;
    m_column->setSpacing(12);
    auto* holder = new QWidget(m_content);
    // The column grows with the window up to 460 pixels; past that the two equal stretches take
    // the rest and keep it centred.
    holder->setMaximumWidth(460);
    holder->setLayout(m_column);
    m_column->setContentsMargins(0, 0, 0, 0);
    outer->addStretch(1);
    outer->addWidget(holder, 8);
    outer->addStretch(1);
    scroll->setWidget(m_content);
    bodyLayout()->addWidget(scroll);
}

InputRow* AccountForm::addEmailField(const QString& placeholder)
{
    auto* field = new InputRow(QStringLiteral("mail"), placeholder, InputRow::Mode::Plain, m_content);
    field->setObjectName(QStringLiteral("emailField"));
    field->lineEdit()->setInputMethodHints(Qt::ImhEmailCharactersOnly | Qt::ImhNoAutoUppercase |
                                           Qt::ImhNoPredictiveText);
    m_column->addWidget(field);
    return field;
}

InputRow* AccountForm::addPasswordField(const QString& placeholder)
{
    auto* field =
        new InputRow(QStringLiteral("lock-keyhole"), placeholder, InputRow::Mode::Password, m_content);
    field->setObjectName(QStringLiteral("passwordField"));
    // ImhSensitiveData asks the input method not to store the text, and switching off prediction
    // keeps the password out of its suggestions.
    field->lineEdit()->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhNoPredictiveText |
                                           Qt::ImhSensitiveData | Qt::ImhNoAutoUppercase);
    // The user may check what they typed; hidden again on demand.
    field->addRevealToggle();
    m_column->addWidget(field);
    return field;
}

InputRow* AccountForm::addCodeField(const QString& placeholder)
{
    auto* field = new InputRow(QStringLiteral("key-round"), placeholder, InputRow::Mode::Plain, m_content);
    field->setObjectName(QStringLiteral("codeField"));
    field->lineEdit()->setValidator(new CodeValidator(field->lineEdit()));
    field->lineEdit()->setMaxLength(64); // room for a pasted code with spaces; the validator keeps six digits
    field->lineEdit()->setInputMethodHints(Qt::ImhDigitsOnly | Qt::ImhNoPredictiveText);
    m_column->addWidget(field);
    return field;
}

void AccountForm::addMessageRows()
{
    // Until this method has run, setErrorText() and setInfoText() just keep their text, as there
    // is no row to show it in. Both rows start hidden and take no room in the column until shown.
    m_errorRow = new NoticeBanner(NoticeBanner::Kind::Error, {}, m_content);
    m_errorRow->setObjectName(QStringLiteral("accountErrorRow"));
    m_errorRow->hide();
    m_column->addWidget(m_errorRow);
    m_infoRow = makeInfoRow(m_content, &m_infoLabel);
    m_infoRow->hide();
    m_column->addWidget(m_infoRow);
}

void AccountForm::addBrandHeader()
{
    m_column->addWidget(new BrandHeader(BrandHeader::Layout::Stacked, m_content));
    m_column->addSpacing(8);
}

void AccountForm::addSubmitButton(BusyButton& submit, const QString& objectName)
{
    submit.button()->setObjectName(objectName);
    m_column->addSpacing(4);
    m_column->addWidget(submit.button());
}

void AccountForm::chainFields(const QList<InputRow*>& fields, std::function<void()> submit)
{
    // Enter moves on from field to field and submits from the last one. With e-mail and password,
    // Enter in the first focuses the second, and Enter there calls submit. The list must follow
    // the order shown on the page.
    for (qsizetype i = 0; i < fields.size(); ++i) {
        if (i + 1 < fields.size()) {
            InputRow* next = fields.at(i + 1);
            connect(fields.at(i), &InputRow::returnPressed, this, [next] { next->lineEdit()->setFocus(); });
        } else {
            connect(fields.at(i), &InputRow::returnPressed, this, submit);
        }
    }
}

void AccountForm::focusFirstEmpty(const QList<InputRow*>& fields)
{
    // Sets a focus proxy, not the focus, because this runs in constructors, before the page is
    // shown; the field gets the focus when the page does. A field that is already filled is
    // skipped, and if none is empty the last one is chosen.
    for (InputRow* field : fields) {
        if (field->text().isEmpty()) {
            setFocusProxy(field->lineEdit());
            return;
        }
    }
    if (!fields.isEmpty()) setFocusProxy(fields.last()->lineEdit());
}

void AccountForm::setErrorText(const std::optional<QString>& text)
{
    m_errorText = text;
    if (!m_errorRow) return;
    if (text) m_errorRow->setMessage(*text);
    m_errorRow->setVisible(text.has_value());
}

void AccountForm::setInfoText(const std::optional<QString>& text)
{
    m_infoText = text;
    if (m_infoLabel) m_infoLabel->setText(text.value_or(QString()));
    // Pages that use the info text decide in updateView() whether its row shows, so the new value
    // is stored before this call.
    updateView();
}

void AccountForm::setBusy(bool busy)
{
    m_busy = busy;
    updateView();
}

void AccountForm::beginRequest(bool clearInfo)
{
    // A flag that updateView() reads, such as m_sending, must be set before beginRequest() is
    // called, because setBusy() redraws at once.
    setErrorText(std::nullopt);
    if (clearInfo) setInfoText(std::nullopt);
    setBusy(true);
}

void AccountForm::recomputeOnResume(std::function<void()> recompute)
{
    // A timer may be held back while the application is in the background, so the time left is
    // worked out again on return. An injected source takes the place of Qt's own signal; with no
    // source and no QGuiApplication nothing is connected. With the page as context, the connection
    // ends when the page does.
    if (m_services.applicationState) {
        connect(m_services.applicationState, &ApplicationStateSource::stateChanged, this,
                [recompute](bool resumed) {
                    if (resumed) recompute();
                });
    } else if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        connect(app, &QGuiApplication::applicationStateChanged, this,
                [recompute](Qt::ApplicationState state) {
                    if (state == Qt::ApplicationActive) recompute();
                });
    }
}

QCoro::Task<QVariant> AccountForm::openPage(PageFrame* page)
{
    NavigationStack* stack = NavigationStack::of(this);
    if (!stack) {
        // Nothing else takes the page in this case, so it is deleted here. Callers test for a
        // string, so the invalid QVariant reads as no answer.
        delete page;
        co_return QVariant();
    }
    co_return co_await stack->pushAndWait(page);
}

std::optional<AccountForm::Credentials> AccountForm::enteredCredentials(const InputRow* email,
                                                                        const InputRow* password)
{
    // The e-mail is trimmed and the password is not, since spaces can be part of it. An e-mail of
    // nothing but spaces therefore counts as missing.
    Credentials entered{email->text().trimmed(), password->text()};
    if (entered.email.isEmpty() || entered.password.isEmpty()) {
        setErrorText(QStringLiteral("请输入邮箱和密码"));
        return std::nullopt;
    }
    return entered;
}

// Ends in one of three ways: signed in, passed on to the verification page, or an error row. The
// request is taken by value so that the closure, and with it the captures its coroutine reads,
// stays in this frame until the request ends, even if the page is closed first.
QCoro::Task<> AccountForm::signIn(QString password, std::function<QCoro::Task<SignInAttempt>()> request)
{
    beginRequest(false);
    const QPointer self(this);
    SignInAttempt attempt;
    // Kept for after the try block, because co_await is not allowed inside a catch handler.
    QString failure;
    try {
        attempt = co_await request();
    } catch (const ApiException& refused) {
        // A refusal that carries a verification is not shown as an error: the account still waits
        // for its code, so it takes the same path as a registration that needs confirming.
        if (refused.verification())
            attempt.verification = refused.verification();
        else
            failure = refused.message();
    } catch (...) {
        failure = displayTextOf(std::current_exception());
    }
    // The page can be destroyed during the await, so no member may be used before this test.
    if (!self) co_return;
    if (attempt.signedIn) {
        // Leaves without clearing the busy state, so that no second submit starts while the page
        // goes away.
        finish(*attempt.signedIn);
        co_return;
    }
    if (attempt.verification) {
        const QVariant answer =
            co_await openPage(new VerifyEmailScreen(*attempt.verification, password, m_services));
        if (!self) co_return;
        // A string means the code was accepted and the sign-in completed, so this page leaves with
        // the same answer. Going back gives no string and falls through to setBusy(false), where
        // the form can be used again.
        if (answer.typeId() == QMetaType::QString) {
            finish(answer);
            co_return;
        }
    } else {
        setErrorText(failure);
    }
    setBusy(false);
}

QCoro::Task<> AccountForm::requestAndConfirm(std::function<QCoro::Task<>()> request, QString title,
                                             QString message)
{
    // A failure keeps the page and its input for another try; success shows the dialog and then
    // leaves without an answer.
    const QPointer self(this);
    bool done = false;
    QString failure;
    try {
        co_await request();
        done = true;
    } catch (...) {
        failure = displayTextOf(std::current_exception());
    }
    if (!self) co_return;
    if (!done) {
        setErrorText(failure);
        setBusy(false);
        co_return;
    }
    // The service has done its work, so the busy state ends before the dialog opens. The page is
    // tested again afterwards, because it may be closed during that await too.
    setBusy(false);
    co_await showMessageDialog(this, title, message);
    if (self) finish();
}

// ---------------------------------------------------------------------------------------------- login

LoginScreen::LoginScreen(AccountServices services, QWidget* parent)
    : AccountForm(QStringLiteral("登录"), std::move(services), parent),
      m_submit(QStringLiteral("登录"), content())
{
    setObjectName(QStringLiteral("loginScreen"));
    addBrandHeader();
    m_email = addEmailField(QStringLiteral("邮箱地址"));
    m_password = addPasswordField(QStringLiteral("密码（至少 8 位）"));
    addMessageRows();
    addSubmitButton(m_submit, QStringLiteral("loginSubmit"));
    auto* links = new QHBoxLayout;
    m_registerLink = makeLink(QStringLiteral("创建账号"), content());
    m_forgotLink = makeLink(QStringLiteral("忘记密码？"), content());
    links->addWidget(m_registerLink);
    links->addStretch(1);
    links->addWidget(m_forgotLink);
    column()->addLayout(links);
    column()->addStretch(1);

    connect(m_submit.button(), &QPushButton::clicked, this, [this] { startDetached(submit(), "log in"); });
    connect(m_registerLink, &QPushButton::clicked, this,
            [this] { startDetached(openRegister(), "open registration"); });
    connect(m_forgotLink, &QPushButton::clicked, this,
            [this] { startDetached(openForgotPassword(), "open password reset"); });
    chainFields({m_email, m_password}, [this] { startDetached(submit(), "log in"); });
    focusFirstEmpty({m_email, m_password});
    // Called here because the base class constructor cannot reach the updateView() of a derived
    // class.
    updateView();
}

void LoginScreen::updateView() { m_submit.showBusy(m_busy); }

QCoro::Task<> LoginScreen::submit()
{
    // The button is disabled while busy, but Enter in the password field also ends up here.
    if (m_busy) co_return;
    const std::optional<Credentials> entered = enteredCredentials(m_email, m_password);
    if (!entered) co_return;
    const AccountServices services = m_services;
    // Holds copies of the services and the input and no pointer to the page, so it can finish
    // after the page is gone. An exception from login or from completeSignIn reaches the try block
    // in signIn().
    std::function<QCoro::Task<SignInAttempt>()> request = [services,
                                                           entered]() -> QCoro::Task<SignInAttempt> {
        const AuthSession session = co_await services.client.login(entered->email, entered->password);
        // Saved even when the page has been closed meanwhile: the service has signed the user in.
        SignInAttempt attempt;
        attempt.signedIn = co_await services.completeSignIn(session);
        co_return attempt;
    };
    co_await signIn(entered->password, std::move(request));
}

QCoro::Task<> LoginScreen::openRegister()
{
    const QPointer self(this);
    const QVariant answer = co_await openPage(new RegisterScreen(m_services));
    // A registration that ended signed in closes this page too, with the same string; coming back
    // without one leaves the login form open.
    if (self && answer.typeId() == QMetaType::QString) finish(answer);
}

QCoro::Task<> LoginScreen::openForgotPassword()
{
    // The address already typed is carried over. No answer is used, so after a reset the user is
    // back here to log in with the new password.
    co_await openPage(new ForgotPasswordScreen(m_email->text().trimmed(), m_services));
}

// ------------------------------------------------------------------------------------------- register

RegisterScreen::RegisterScreen(AccountServices services, QWidget* parent)
    : AccountForm(QStringLiteral("注册"), std::move(services), parent),
      m_submit(QStringLiteral("注册并登录"), content())
{
    setObjectName(QStringLiteral("registerScreen"));
    addBrandHeader();
    m_email = addEmailField(QStringLiteral("邮箱地址"));
    m_password = addPasswordField(QStringLiteral("密码（至少 8 位）"));
    m_confirm = addPasswordField(QStringLiteral("确认密码"));
    // addPasswordField() gives both fields the same object name; the second gets its own so that
    // it can be told apart.
    m_confirm->setObjectName(QStringLiteral("confirmField"));
    addMessageRows();
    addSubmitButton(m_submit, QStringLiteral("registerSubmit"));
    column()->addStretch(1);
    connect(m_submit.button(), &QPushButton::clicked, this, [this] { startDetached(submit(), "register"); });
    chainFields({m_email, m_password, m_confirm}, [this] { startDetached(submit(), "register"); });
    focusFirstEmpty({m_email, m_password, m_confirm});
    updateView();
}

void RegisterScreen::updateView() { m_submit.showBusy(m_busy); }

QCoro::Task<> RegisterScreen::submit()
{
    if (m_busy) co_return;
    const std::optional<Credentials> entered = enteredCredentials(m_email, m_password);
    if (!entered) co_return;
    const QString email = entered->email;
    const QString password = entered->password;
    // size() counts UTF-16 code units, so a character outside the basic plane counts as two.
    if (password.size() < 8) {
        setErrorText(QStringLiteral("密码至少 8 位"));
        co_return;
    }
    if (password != m_confirm->text()) {
        setErrorText(QStringLiteral("两次密码不一致"));
        co_return;
    }
    const QPointer self(this);
    const AccountServices services = m_services;
    // Unlike the login request, this one watches the page: if it is gone when the service answers,
    // the empty attempt is returned and signIn() stops at its own test.
    std::function<QCoro::Task<SignInAttempt>()> request = [self, services, email,
                                                           password]() -> QCoro::Task<SignInAttempt> {
        EmailVerification result = co_await services.client.registerAccount(email, password);
        // A registration whose page is gone saves nothing.
        SignInAttempt attempt;
        if (!self) co_return attempt;
        // With a session in the answer the user is signed in at once; without one the whole answer
        // becomes the verification that signIn() hands to the next page.
        if (result.session)
            attempt.signedIn = co_await services.completeSignIn(*result.session);
        else
            attempt.verification = std::move(result);
        co_return attempt;
    };
    co_await signIn(password, std::move(request));
}

// ------------------------------------------------------------------------------------- verify e-mail

VerifyEmailScreen::VerifyEmailScreen(EmailVerification verification, QString password,
                                     AccountServices services, QWidget* parent)
    : AccountForm(QStringLiteral("验证邮箱"), std::move(services), parent),
      m_verification(std::move(verification)), m_password(std::move(password)),
      m_verify(QStringLiteral("验证并登录"), content())
{
    setObjectName(QStringLiteral("verifyEmailScreen"));
    // Our own back control, so that it can be hidden while a request runs.
    m_back = new QPushButton(QStringLiteral("返回"));
    m_back->setObjectName(QStringLiteral("verifyBack"));
    m_back->setIcon(themedIcon(QStringLiteral("chevron-left"), palette::accent()));
    m_back->setIconSize(QSize(18, 18));
    setButtonVariant(m_back, ButtonVariant::Ghost);
    // Leaves without an answer, so the page below takes over again. The test backs up
    // updateView(), which hides this button while busy.
    connect(m_back, &QPushButton::clicked, this, [this] {
        if (!m_busy) finish();
    });
    setLeadingControl(m_back);

    auto* heading = new QLabel(QStringLiteral("输入邮件验证码"), content());
    setTextRole(heading, TextRole::Title);
    m_email = new QLabel(m_verification.email, content());
    m_email->setObjectName(QStringLiteral("verifyEmailAddress"));
    setTextRole(m_email, TextRole::Heading);
    m_status = new QLabel(content());
    m_status->setObjectName(QStringLiteral("verifyStatus"));
    m_status->setWordWrap(true);
    setTextRole(m_status, TextRole::Body);
    auto* hint = new QLabel(
        QStringLiteral("请使用最新一封邮件中的验证码。未收到时请检查垃圾邮件，倒计时结束后可重新发送；"
                       "返回注册页可修改邮箱。"),
        content());
    hint->setWordWrap(true);
    setTextRole(hint, TextRole::Caption);
    for (QWidget* w : {static_cast<QWidget*>(heading), static_cast<QWidget*>(m_email),
                       static_cast<QWidget*>(m_status), static_cast<QWidget*>(hint)})
        column()->addWidget(w);
    m_code = addCodeField(QStringLiteral("六位验证码"));
    addMessageRows();
    addSubmitButton(m_verify, QStringLiteral("verifySubmit"));
    m_resend = makeSendButton(QStringLiteral("resendButton"), content());
    column()->addWidget(m_resend);
    column()->addStretch(1);

    connect(m_verify.button(), &QPushButton::clicked, this,
            [this] { startDetached(verify(), "verify e-mail"); });
    connect(m_resend, &QPushButton::clicked, this,
            [this] { startDetached(resend(), "resend verification"); });
    connect(m_code, &InputRow::returnPressed, this, [this] { startDetached(verify(), "verify e-mail"); });
    setFocusProxy(m_code->lineEdit());

    // Must come after the widgets: it ends in updateView(), which writes to the status line, the
    // code field, both buttons and the back control.
    apply(m_verification);
    m_tick.setInterval(m_services.tickIntervalMs);
    connect(&m_tick, &QTimer::timeout, this, &VerifyEmailScreen::recompute);
    // Keeps running while the page exists, because the validity of the code counts down even when
    // resending is possible again.
    m_tick.start();
    recomputeOnResume([this] { recompute(); });
}

void VerifyEmailScreen::showEvent(QShowEvent* event)
{
    AccountForm::showEvent(event);
    // Closing the window is one more way of leaving the page, refused while a request runs.
    if (QWidget* w = window(); w && w != m_watchedWindow) {
        if (m_watchedWindow) m_watchedWindow->removeEventFilter(this);
        m_watchedWindow = w;
        w->installEventFilter(this);
    }
}

bool VerifyEmailScreen::eventFilter(QObject* watched, QEvent* event)
{
    // ignore() tells Qt that the window stays open, and returning true keeps the event from going
    // further. An idle or hidden page lets the close through.
    if (watched == m_watchedWindow && event->type() == QEvent::Close && m_busy && isVisible()) {
        event->ignore();
        return true;
    }
    return AccountForm::eventFilter(watched, event);
}

void VerifyEmailScreen::apply(const EmailVerification& verification)
{
    // Deadlines are kept as clock times, not as counters. With the clock at 5,000,000 and 60 s to
    // wait, m_resendAtMicros is 65,000,000; at 6,500,000 there are 58,500,000 left, shown as 59 s.
    const qint64 now = m_services.clock();
    m_resendAtMicros = now + verification.resendAfterSeconds * kMicrosPerSecond;
    m_expiresAtMicros = now + verification.expiresInSeconds * kMicrosPerSecond;
    m_codeSent = verification.codeSent;
    // Filled in directly, held within 0 to 3600, so the first drawing is right before the timer
    // has ticked.
    m_resendSeconds = std::clamp<qint64>(verification.resendAfterSeconds, 0, 3600);
    m_expirySeconds = std::clamp<qint64>(verification.expiresInSeconds, 0, 3600);
    // Comes last, because setInfoText() redraws from the values set above.
    setInfoText(verification.message.isEmpty() ? std::nullopt : std::optional<QString>(verification.message));
}

void VerifyEmailScreen::recompute()
{
    // Worked out from the clock instead of counting down, so late or skipped ticks cannot make the
    // display drift.
    const qint64 now = m_services.clock();
    m_resendSeconds = secondsUntil(m_resendAtMicros, now, 3600);
    m_expirySeconds = secondsUntil(m_expiresAtMicros, now, 3600);
    updateView();
}

void VerifyEmailScreen::updateView()
{
    if (!m_codeSent) {
        m_status->setText(QStringLiteral("邮箱尚未验证，请点击下方按钮发送验证码。"));
    } else if (m_expirySeconds == 0) {
        m_status->setText(QStringLiteral("验证码已过期，请重新发送。"));
    } else {
        // For 605 s this gives 10 minutes and, padded to two digits, 05 seconds.
        m_status->setText(QStringLiteral("验证码剩余 %1 分 %2 秒有效，验证后自动登录。")
                              .arg(m_expirySeconds / 60)
                              .arg(m_expirySeconds % 60, 2, 10, QLatin1Char('0')));
    }
    // Hidden once a sent code has expired, so that the message does not stand beside the expiry
    // notice.
    if (infoRow()) infoRow()->setVisible(infoText().has_value() && (!m_codeSent || m_expirySeconds > 0));
    m_code->setEnabled(!m_busy);
    // A held session means that the service accepted the code and completing the sign-in failed,
    // so the button offers just that step again.
    const QString label = m_heldSession ? QStringLiteral("重试保存登录状态") : QStringLiteral("验证并登录");
    m_verify.setLabel(label);
    // Spinner and enabled state are set apart instead of through showBusy(): while a code is being
    // sent, this button is disabled but does not spin.
    m_verify.setSpinning(m_busy && !m_sending);
    m_verify.button()->setEnabled(!m_busy);
    if (m_sending)
        m_resend->setText(QStringLiteral("正在发送…"));
    else if (m_resendSeconds == 0)
        m_resend->setText(QStringLiteral("重新发送验证码"));
    else
        m_resend->setText(QStringLiteral("重新发送（%1 秒）").arg(m_resendSeconds));
    // With a held session a new code would be of no use, since the address is already verified.
    m_resend->setEnabled(!m_busy && m_resendSeconds == 0 && !m_heldSession);
    m_back->setVisible(!m_busy);
}

void VerifyEmailScreen::applyFailure(std::exception_ptr failure)
{
    setErrorText(displayTextOf(failure));
    // A wait named by the service replaces the resend deadline; without one the running countdown
    // goes on. Nothing is redrawn here, because both callers end in setBusy(false).
    if (const qint64 wait = retryAfterSecondsOf(failure); wait > 0) {
        m_resendAtMicros = m_services.clock() + wait * kMicrosPerSecond;
        // The deadline keeps the full wait and just the display is capped: 7200 s shows as 3600
        // for the first hour and then counts down.
        m_resendSeconds = std::min<qint64>(wait, 3600);
    }
}

QCoro::Task<> VerifyEmailScreen::verify()
{
    if (m_busy) co_return;
    const QString code = m_code->text().trimmed();
    if (!isSixDigits(code)) {
        setErrorText(QStringLiteral("请输入邮件中的六位验证码"));
        co_return;
    }
    beginRequest(false);
    const QPointer self(this);
    // Copied before the awaits, because the members are gone if the page is closed meanwhile.
    const AccountServices services = m_services;
    const QString email = m_verification.email;
    const QString password = m_password;
    std::optional<AuthSession> held = m_heldSession;
    std::optional<QString> signedIn;
    std::exception_ptr failure;
    try {
        // A new try after a failed completeSignIn skips this call and goes straight on with the
        // session it already has.
        if (!held) {
            held = co_await services.client.verifyEmail(email, password, code);
            // Stored on the page before completeSignIn runs, so that a failure there does not lose
            // the session.
            if (self) m_heldSession = held;
        }
        // Saved even when the page has been closed meanwhile: the service has verified the user.
        signedIn = co_await services.completeSignIn(*held);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) co_return;
    if (signedIn) {
        finish(*signedIn); // stays busy while leaving
        co_return;
    }
    applyFailure(failure);
    m_sending = false;
    setBusy(false);
}

QCoro::Task<> VerifyEmailScreen::resend()
{
    if (m_busy || m_resendSeconds != 0 || m_heldSession) co_return;
    // Set before beginRequest(), whose redraw uses this flag to show the sending text and keep the
    // spinner off the other button.
    m_sending = true;
    beginRequest(true);
    const QPointer self(this);
    const AccountServices services = m_services;
    std::optional<EmailVerification> sent;
    std::exception_ptr failure;
    try {
        sent = co_await services.client.resendVerification(m_verification.email, m_password);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) co_return;
    if (sent) {
        // Restarts both countdowns from the new answer. The code typed so far belongs to an
        // earlier mail, so the field is emptied.
        apply(*sent);
        m_code->setText(QString());
    } else {
        applyFailure(failure);
    }
    // Cleared before setBusy(), whose redraw would otherwise still show the sending text.
    m_sending = false;
    setBusy(false);
}

// ----------------------------------------------------------------------------------- forgot password

ForgotPasswordScreen::ForgotPasswordScreen(QString initialEmail, AccountServices services, QWidget* parent)
    : AccountForm(QStringLiteral("找回密码"), std::move(services), parent),
      m_reset(QStringLiteral("重置密码"), content())
{
    setObjectName(QStringLiteral("forgotPasswordScreen"));
    addBrandHeader();
    m_email = addEmailField(QStringLiteral("邮箱地址"));
    // Filled before focusFirstEmpty() below, so with an address from the login page the focus goes
    // to the code field.
    m_email->setText(initialEmail);
    m_code = addCodeField(QStringLiteral("验证码"));
    auto* hint =
        new QLabel(QStringLiteral("验证码自发送起 15 分钟内有效，每次发送需间隔 60 秒。"), content());
    hint->setWordWrap(true);
    setTextRole(hint, TextRole::Caption);
    column()->addWidget(hint);
    m_password = addPasswordField(QStringLiteral("新密码（至少 8 位）"));
    addMessageRows();
    m_send = makeSendButton(QStringLiteral("sendCodeButton"), content());
    column()->addWidget(m_send);
    m_reset.button()->setObjectName(QStringLiteral("resetSubmit"));
    column()->addWidget(m_reset.button());
    column()->addStretch(1);

    connect(m_send, &QPushButton::clicked, this, [this] { startDetached(send(), "send reset code"); });
    connect(m_reset.button(), &QPushButton::clicked, this,
            [this] { startDetached(reset(), "reset password"); });
    chainFields({m_email, m_code, m_password}, [this] { startDetached(reset(), "reset password"); });
    focusFirstEmpty({m_email, m_code, m_password});

    // The timer is not started here: startCountdown() does that, and recompute() stops it at zero.
    m_tick.setInterval(m_services.tickIntervalMs);
    connect(&m_tick, &QTimer::timeout, this, &ForgotPasswordScreen::recompute);
    recomputeOnResume([this] { recompute(); });
    updateView();
}

void ForgotPasswordScreen::startCountdown(qint64 seconds, bool throttled)
{
    m_resendAtMicros = m_services.clock() + seconds * kMicrosPerSecond;
    // The display is held to one day, 86400 s, while the deadline keeps the full value.
    m_resendSeconds = std::clamp<qint64>(seconds, 0, 86400);
    // Chooses the wording beside the seconds: "retry later" after the service asked for a wait,
    // "resend" after a code was requested.
    m_throttled = throttled;
    m_tick.start();
    updateView();
}

void ForgotPasswordScreen::recompute()
{
    // Before the first countdown there is no deadline, and the count stays at 0, which leaves
    // sending allowed.
    if (m_resendAtMicros) m_resendSeconds = secondsUntil(*m_resendAtMicros, m_services.clock(), 86400);
    if (m_resendSeconds == 0) {
        m_tick.stop();
        m_throttled = false;
    }
    updateView();
}

void ForgotPasswordScreen::updateView()
{
    m_email->setEnabled(!m_busy);
    if (m_sending)
        m_send->setText(QStringLiteral("正在发送…"));
    else if (m_resendSeconds == 0)
        m_send->setText(QStringLiteral("发送验证码"));
    else
        m_send->setText((m_throttled ? QStringLiteral("稍后重试") : QStringLiteral("重新发送")) +
                        QStringLiteral("（%1 秒）").arg(m_resendSeconds));
    m_send->setEnabled(!m_busy && m_resendSeconds == 0);
    m_reset.button()->setEnabled(!m_busy);
    m_reset.setSpinning(m_busy && !m_sending);
    if (infoRow()) infoRow()->setVisible(infoText().has_value());
}

QCoro::Task<> ForgotPasswordScreen::send()
{
    if (m_busy) co_return;
    // Reads the clock again before deciding, since the count on display dates from the last tick.
    recompute();
    if (m_resendSeconds > 0) co_return;
    const QString email = m_email->text().trimmed();
    if (email.isEmpty()) {
        setErrorText(QStringLiteral("请先输入邮箱"));
        co_return;
    }
    if (!isCompleteEmail(email)) {
        setErrorText(QStringLiteral("请输入完整、有效的邮箱地址"));
        co_return;
    }
    m_sending = true;
    beginRequest(true);
    const QPointer self(this);
    const AccountServices services = m_services;
    std::optional<PasswordResetTicket> ticket;
    std::exception_ptr failure;
    try {
        ticket = co_await services.client.requestPasswordReset(email);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) co_return;
    if (ticket) {
        m_everSent = true;
        // The length is fixed here and not taken from the answer. m_sending is still set, so the
        // button shows the countdown once setBusy(false) redraws it below.
        startCountdown(60, false);
        // A test deployment of the service sends the code in its answer; it is shown, never logged.
        setInfoText(
            ticket->resetCode
                ? ticket->message + QStringLiteral("（测试码：") + *ticket->resetCode + QStringLiteral("）")
                : QStringLiteral("如果该邮箱已注册并完成验证，您会收到重置邮件。请查看收件箱或垃圾邮件，"
                                 "使用最新一封邮件中的验证码。"));
    } else {
        // Stays unless the service named a wait; then the countdown starts as throttled and the
        // message below takes the place of this one.
        setErrorText(displayTextOf(failure));
        if (const qint64 wait = retryAfterSecondsOf(failure); wait > 0) {
            startCountdown(wait, true);
            setErrorText(QStringLiteral("发送请求过于频繁，请在倒计时结束后重试。"));
        }
    }
    m_sending = false;
    setBusy(false);
}

QCoro::Task<> ForgotPasswordScreen::reset()
{
    if (m_busy) co_return;
    const QString email = m_email->text().trimmed();
    const QString code = m_code->text().trimmed();
    const QString password = m_password->text();
    if (email.isEmpty() || code.isEmpty() || password.isEmpty()) {
        setErrorText(QStringLiteral("请填写邮箱、验证码和新密码"));
        co_return;
    }
    if (!isSixDigits(code)) {
        setErrorText(QStringLiteral("请输入邮件中的六位验证码"));
        co_return;
    }
    if (password.size() < 8) {
        setErrorText(QStringLiteral("密码至少 8 位"));
        co_return;
    }
    // m_sending is false here, so the spinner goes to the reset button and the send button is just
    // disabled.
    beginRequest(true);
    const AccountServices services = m_services;
    // A plain lambda that hands back the client's task. Its captures live in the frame of
    // requestAndConfirm() until the task ends, so they stay valid even if the page is closed.
    std::function<QCoro::Task<>()> request = [services, email, code, password] {
        return services.client.resetPassword(email, code, password);
    };
    co_await requestAndConfirm(std::move(request), QStringLiteral("密码已更新"),
                               QStringLiteral("密码重置成功，请使用新密码登录"));
}

// ----------------------------------------------------------------------------------- change password

ChangePasswordScreen::ChangePasswordScreen(AccountServices services, QWidget* parent)
    : AccountForm(QStringLiteral("密码"), std::move(services), parent),
      m_submit(QStringLiteral("保存新密码"), content())
{
    setObjectName(QStringLiteral("changePasswordScreen"));
    auto* heading = new QLabel(QStringLiteral("更新你的账号凭据。"), content());
    setTextRole(heading, TextRole::Title);
    heading->setWordWrap(true);
    auto* text = new QLabel(QStringLiteral("当你想提升同步和账号恢复的安全性时，可以更换密码。"), content());
    setTextRole(text, TextRole::Caption);
    text->setWordWrap(true);
    column()->addWidget(heading);
    column()->addWidget(text);

    auto* card = new Card(content());
    auto* cardTitle = new QLabel(QStringLiteral("更新密码"), card);
    setTextRole(cardTitle, TextRole::Heading);
    auto* cardText = new QLabel(QStringLiteral("新密码只作用于你的账号，不影响本地保险库条目。"), card);
    setTextRole(cardText, TextRole::Caption);
    cardText->setWordWrap(true);
    card->contentLayout()->addWidget(cardTitle);
    card->contentLayout()->addWidget(cardText);
    column()->addWidget(card);
    // The fields go into the card, under its text.
    m_current = addPasswordField(QStringLiteral("当前密码"));
    m_current->setObjectName(QStringLiteral("currentPasswordField"));
    m_new = addPasswordField(QStringLiteral("新密码"));
    m_new->setObjectName(QStringLiteral("newPasswordField"));
    // Adding a widget to another layout takes it out of the first, so these calls move the fields
    // from the column into the card.
    card->contentLayout()->addWidget(m_current);
    card->contentLayout()->addWidget(m_new);
    addMessageRows();
    // The error row moves too, to stand with the fields. The info row stays in the column, hidden,
    // as this page sets no info text.
    card->contentLayout()->addWidget(errorRow());
    m_submit.button()->setObjectName(QStringLiteral("changePasswordSubmit"));
    card->contentLayout()->addWidget(m_submit.button());
    column()->addStretch(1);

    connect(m_submit.button(), &QPushButton::clicked, this,
            [this] { startDetached(submit(), "change password"); });
    chainFields({m_current, m_new}, [this] { startDetached(submit(), "change password"); });
    focusFirstEmpty({m_current, m_new});
    updateView();
}

void ChangePasswordScreen::updateView() { m_submit.showBusy(m_busy); }

QCoro::Task<> ChangePasswordScreen::submit()
{
    if (m_busy) co_return;
    const QString current = m_current->text();
    const QString replacement = m_new->text();
    if (current.isEmpty() || replacement.isEmpty()) {
        setErrorText(QStringLiteral("请填写两个密码字段。"));
        co_return;
    }
    if (replacement.size() < 8) {
        setErrorText(QStringLiteral("密码至少 8 位"));
        co_return;
    }
    beginRequest(false);
    const AccountServices services = m_services;
    std::function<QCoro::Task<>()> request = [services, current, replacement]() -> QCoro::Task<> {
        // Thrown from the call itself, inside the try block of requestAndConfirm(), so a missing
        // repository ends up in the error row like a refusal by the service.
        if (!services.repository) throw QuilloError(QStringLiteral("当前未登录。"));
        return changePasswordWithStoredToken(*services.repository, services.client, current, replacement);
    };
    co_await requestAndConfirm(std::move(request), QStringLiteral("密码已更新"),
                               QStringLiteral("你的账号密码已经修改成功。"));
}

// --------------------------------------------------------------------------------------------- openers

QCoro::Task<std::optional<QString>> openLoginScreen(QWidget* from, AccountServices services)
{
    NavigationStack* stack = NavigationStack::of(from);
    // Tested before the page is created, so there is nothing to delete when no stack is found.
    if (!stack) co_return std::nullopt;
    const QVariant answer = co_await stack->pushAndWait(new LoginScreen(std::move(services)));
    // Without a string the page was left before signing in, and the caller gets nullopt.
    if (answer.typeId() != QMetaType::QString) co_return std::nullopt;
    co_return answer.toString();
}

QCoro::Task<> openChangePasswordScreen(QWidget* from, AccountServices services)
{
    NavigationStack* stack = NavigationStack::of(from);
    if (!stack) co_return;
    // Waits until the page is closed; whether the password was changed is not reported to the
    // caller.
    co_await stack->pushAndWait(new ChangePasswordScreen(std::move(services)));
}

} // namespace quillo
