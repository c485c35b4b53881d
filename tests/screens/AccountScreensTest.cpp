// The account screens driven through their real widgets against the fake account service (real HTTP on
// loopback), the countdowns on a hand-moved clock, and the sync status card's texts.
#include "app/screens/AccountScreens.h"

#include "app/screens/SyncStatusCard.h"
#include "app/service/ApplicationStateSource.h"
#include "app/service/ServiceErrors.h"
#include "app/service/SyncEngine.h"
#include "app/shell/InputRow.h"
#include "app/shell/NoticeBanner.h"
#include "tests/screens/ScreenTestSupport.h"
#include "tests/support/FakeAccountService.h"
#include "tests/support/LogCapture.h"

#include <QClipboard>
#include <QCloseEvent>
#include <QDateTime>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

namespace quillo::test {
namespace {

const QString kEmail = u"user@example.com"_s;
// Thirteen characters, so it passes the eight-character minimum of the registration and reset
// forms.
const QString kPassword = u"correct horse"_s;

// Shared between a running flow and its test. A flow that was closed without signing in and one
// that is still open both have no email; done tells them apart.
struct FlowResult
{
    bool done = false;
    std::optional<QString> email;
};

// The parameters are taken by value because a coroutine keeps its own copies across suspension,
// while references to the caller's temporaries would dangle after the first co_await.
QCoro::Task<> runLogin(QWidget* from, AccountServices services, std::shared_ptr<FlowResult> out)
{
    out->email = co_await openLoginScreen(from, std::move(services));
    // Set last, so a test that waits for done can read email straight away.
    out->done = true;
}

QCoro::Task<> runChangePassword(QWidget* from, AccountServices services, std::shared_ptr<FlowResult> out)
{
    co_await openChangePasswordScreen(from, std::move(services));
    out->done = true;
}

// Puts a shown navigation stack, the fake service and a hand-moved clock around each test. A test
// either starts a whole flow from root, or pushes a single screen built with services() when only
// that screen matters.
class AccountScreens : public StoreFixture
{
protected:
    void SetUp() override
    {
        // The base goes first: services() later hands out its repository and clock.
        StoreFixture::SetUp();
        stack = std::make_unique<NavigationStack>();
        root = new PageFrame(u"根"_s);
        stack->setRoot(root);
        stack->resize(520, 760);
        stack->show();
        // isVisible() is true only when the ancestors are shown too, so the visibility checks need
        // a window that is really up. A fatal failure here skips the test body.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(stack.get()));
    }

    // Wires the screens to the fixture. tickMs is copied on this call, so a test must change it
    // first; the two save counters are reached through pointers, so later changes to them still
    // take effect.
    AccountServices services()
    {
        AccountServices s = accountServicesFor(service.baseUrl(), repository.get(), clock.clock(), &appState);
        s.tickIntervalMs = tickMs;
        VaultRepository* repo = repository.get();
        int* failures = &saveFailuresLeft;
        int* saves = &sessionsSaved;
        // Stands in for the last step of signing in. The captures live in the lambda object and
        // not in the coroutine frame, and saves is read after the co_await, so the function object
        // must outlive the call. The session is a by-value parameter and is kept in the frame.
        s.completeSignIn = [repo, failures, saves](AuthSession session) -> QCoro::Task<QString> {
            // With saveFailuresLeft at 1 the first call throws before it touches the repository
            // and the second one saves.
            if (*failures > 0) {
                --*failures;
                throw QuilloError(u"无法保存登录状态"_s);
            }
            co_await repo->saveSession(session.accessToken, session.email);
            // Counted after the await, so a save that throws is not included.
            ++*saves;
            co_return session.email;
        };
        return s;
    }

    // Starts the flow and drops the returned task; the coroutine runs on from the event loop. The
    // login page may not be up when this returns, so callers go through waitForTop before touching
    // it.
    std::shared_ptr<FlowResult> startLogin()
    {
        auto out = std::make_shared<FlowResult>();
        runLogin(root, services(), out);
        return out;
    }

    // The registration page opened from the link of a login page started with startLogin.
    RegisterScreen* openRegisterFromLogin()
    {
        auto* login = waitForTop<LoginScreen>();
        // Null means that the page did not come up, so callers assert on the result before using
        // it.
        if (!login) return nullptr;
        QTest::mouseClick(login->registerLink(), Qt::LeftButton);
        return waitForTop<RegisterScreen>();
    }

    // Flattens two levels of optional: an empty outer result and a key that is not stored both
    // come back as nullopt. Tests read "no token" as "not signed in".
    std::optional<QString> storedToken()
    {
        return run(repository->readString(u"auth_access_token_v1"_s)).value.value_or(std::nullopt);
    }

    FakeAccountService service;
    ApplicationStateSource appState;
    // Real milliseconds between countdown refreshes. A tick recomputes from the test clock and
    // does not move it, so a short interval speeds up the waiting without changing the numbers
    // shown.
    int tickMs = 5;
    // How many of the next completeSignIn calls fail before saving works again.
    int saveFailuresLeft = 0;
    int sessionsSaved = 0;
    // The bottom page; stack->top() == root is how the tests see that the pages above it have
    // closed.
    PageFrame* root = nullptr;
};

// --- Validation: each screen's checks in their order, with nothing sent ---

enum class Form { Login, Register, Verify, ForgotSend, ForgotReset, Change };

// One set of inputs and the single message it must produce. fields may be shorter than the
// screen's own list, as in the send rows, which give just the e-mail; the remaining fields stay
// untouched.
struct ValidationRow
{
    const char* name;
    Form form;
    QStringList fields; // in the order of the screen's fields
    const char16_t* message;
};

// Only the row's name in test output: the fields hold password-like texts.
void PrintTo(const ValidationRow& row, std::ostream* os) { *os << row.name; }

// AccountScreens already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class AccountValidation : public AccountScreens, public ::testing::WithParamInterface<ValidationRow>
{
};

TEST_P(AccountValidation, ShowsTheFirstFailingCheckAndSendsNothing)
{
    const ValidationRow& row = GetParam();
    AccountServices s = services();
    // The checks after the switch go through this common base. Each case keeps its typed pointer
    // inside press, captured by value because p ends with the case block.
    AccountForm* page = nullptr;
    QList<InputRow*> fields;
    std::function<void()> press;
    switch (row.form) {
    case Form::Login: {
        auto* p = new LoginScreen(s);
        fields = {p->emailField(), p->passwordField()};
        press = [p] { QTest::mouseClick(p->submitButton(), Qt::LeftButton); };
        page = p;
        break;
    }
    case Form::Register: {
        auto* p = new RegisterScreen(s);
        fields = {p->emailField(), p->passwordField(), p->confirmField()};
        press = [p] { QTest::mouseClick(p->submitButton(), Qt::LeftButton); };
        page = p;
        break;
    }
    case Form::Verify: {
        // 600 and 60 are seconds, for the code's life and the wait before a resend; the final true
        // says that a code has been sent.
        auto* p =
            new VerifyEmailScreen(EmailVerification{kEmail, u"已发送"_s, 600, {}, 60, true}, kPassword, s);
        fields = {p->codeField()};
        press = [p] { QTest::mouseClick(p->verifyButton(), Qt::LeftButton); };
        page = p;
        break;
    }
    case Form::ForgotSend:
    case Form::ForgotReset: {
        auto* p = new ForgotPasswordScreen(QString(), s);
        // Both forgot-password forms use the same screen and fields and differ in the button
        // pressed, which decides which checks run. The screen starts with an empty e-mail, so the
        // row alone supplies it.
        fields = {p->emailField(), p->codeField(), p->passwordField()};
        if (row.form == Form::ForgotSend)
            press = [p] { QTest::mouseClick(p->sendButton(), Qt::LeftButton); };
        else
            press = [p] { QTest::mouseClick(p->resetButton(), Qt::LeftButton); };
        page = p;
        break;
    }
    case Form::Change: {
        auto* p = new ChangePasswordScreen(s);
        fields = {p->currentField(), p->newField()};
        press = [p] { QTest::mouseClick(p->submitButton(), Qt::LeftButton); };
        page = p;
        break;
    }
    }
    stack->push(page);
    // Bounded by the row, so a row must not list more texts than the screen has fields.
    for (qsizetype i = 0; i < row.fields.size(); ++i)
        type(fields.at(i), row.fields.at(i));
    press();
    EXPECT_EQ(page->errorText().value_or(u"<none>"_s), QString::fromUtf16(row.message));
    EXPECT_TRUE(page->errorRow()->isVisible());
    // Tested straight after the press, before the event loop runs: a failed check must not put the
    // form into its busy state at all.
    EXPECT_FALSE(page->isBusy());
    // Lets the event loop run so that a request sent by mistake could reach the fake service;
    // without this the list would be empty in any case.
    spinFor(30);
    EXPECT_TRUE(service.requests().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Messages, AccountValidation,
    ::testing::Values(
        ValidationRow{"LoginEmpty", Form::Login, {u""_s, u""_s}, u"请输入邮箱和密码"},
        ValidationRow{"LoginNoPassword", Form::Login, {u"a@b.cn"_s, u""_s}, u"请输入邮箱和密码"},
        ValidationRow{"LoginBlankEmail", Form::Login, {u"   "_s, u"x"_s}, u"请输入邮箱和密码"},
        ValidationRow{
            "RegisterEmptyBeforeLength", Form::Register, {u""_s, u"short"_s, u""_s}, u"请输入邮箱和密码"},
        ValidationRow{
            "RegisterShort", Form::Register, {u"a@b.cn"_s, u"1234567"_s, u"1234567"_s}, u"密码至少 8 位"},
        ValidationRow{"RegisterMismatch",
                      Form::Register,
                      {u"a@b.cn"_s, u"12345678"_s, u"12345679"_s},
                      u"两次密码不一致"},
        ValidationRow{"VerifyFiveDigits", Form::Verify, {u"12345"_s}, u"请输入邮件中的六位验证码"},
        ValidationRow{"SendEmpty", Form::ForgotSend, {u" "_s}, u"请先输入邮箱"},
        ValidationRow{"SendIncomplete", Form::ForgotSend, {u"a@b"_s}, u"请输入完整、有效的邮箱地址"},
        ValidationRow{"ResetEmptyCode",
                      Form::ForgotReset,
                      {u"a@b.cn"_s, u""_s, u"12345678"_s},
                      u"请填写邮箱、验证码和新密码"},
        ValidationRow{"ResetShortCode",
                      Form::ForgotReset,
                      {u"a@b.cn"_s, u"12345"_s, u"12345678"_s},
                      u"请输入邮件中的六位验证码"},
        ValidationRow{"ResetShortPassword",
                      Form::ForgotReset,
                      {u"a@b.cn"_s, u"123456"_s, u"1234567"_s},
                      u"密码至少 8 位"},
        ValidationRow{"ChangeEmpty", Form::Change, {u"old-password"_s, u""_s}, u"请填写两个密码字段。"},
        ValidationRow{"ChangeShort", Form::Change, {u"old-password"_s, u"1234567"_s}, u"密码至少 8 位"}),
    [](const ::testing::TestParamInfo<ValidationRow>& info) { return std::string(info.param.name); });

// --- Code fields ---

TEST_F(AccountScreens, CodeFieldsKeepOnlySixDigitsOfWhatIsTypedOrPasted)
{
    auto* page = new ForgotPasswordScreen(QString(), services());
    stack->push(page);
    QLineEdit* edit = page->codeField()->lineEdit();
    // The digits must be picked out before the length limit applies: cutting "123 456" to six
    // characters first would leave just 12345. The last text holds eight digits and loses 7 and 8.
    for (const QString& pasted : {u"123 456"_s, u"123456\n"_s, u" 12-34-56-78 "_s}) {
        edit->clear();
        edit->setFocus();
        QGuiApplication::clipboard()->setText(pasted);
        // paste() takes the text from the clipboard as a user's paste would, so the field's input
        // handling runs; setText could bypass it.
        edit->paste();
        EXPECT_EQ(edit->text(), u"123456"_s) << qPrintable(pasted);
    }
    edit->clear();
    // Seven digits among letters and a space, one key at a time: the others are skipped and the 7
    // finds the field full.
    QTest::keyClicks(edit, u"1a2b3 4567"_s);
    EXPECT_EQ(edit->text(), u"123456"_s);
    EXPECT_TRUE(edit->inputMethodHints() & Qt::ImhDigitsOnly);
    EXPECT_TRUE(page->emailField()->lineEdit()->inputMethodHints() & Qt::ImhEmailCharactersOnly);
}

// --- Login ---

TEST_F(AccountScreens, ASevenCharacterLoginPasswordIsSentAndTheRefusalShown)
{
    // The eight-character rule belongs to choosing a password. At login an older, shorter one must
    // still reach the service, and its refusal is what the user sees.
    service.addUser(kEmail, kPassword);
    auto out = startLogin();
    auto* login = waitForTop<LoginScreen>();
    ASSERT_TRUE(login);
    EXPECT_EQ(login->focusProxy(), login->emailField()->lineEdit()); // focus starts in the first empty field
    type(login->emailField(), kEmail);
    type(login->passwordField(), u"1234567"_s);
    QTest::keyClick(login->passwordField()->lineEdit(), Qt::Key_Return); // Enter in the last field submits
    // Both conditions are needed: before the click is handled the form is not busy yet, and an
    // error alone could appear while it is still finishing.
    ASSERT_TRUE(waitUntil([&] { return !login->isBusy() && login->errorText(); }));
    EXPECT_EQ(*login->errorText(), u"邮箱或密码错误"_s);
    EXPECT_EQ(service.requests("POST", u"/api/auth/login"_s).size(), 1);
    // A refused login leaves the page and the flow open for another try.
    EXPECT_FALSE(out->done);
}

TEST_F(AccountScreens, ClosingTheLoginScreenGivesNothing)
{
    auto out = startLogin();
    auto* login = waitForTop<LoginScreen>();
    ASSERT_TRUE(login);
    // Closes the page with no result, as a user who leaves would; the flow must then end with done
    // set and no e-mail.
    login->finish();
    ASSERT_TRUE(waitUntil([&] { return out->done; }));
    EXPECT_FALSE(out->email);
    EXPECT_FALSE(storedToken());
}

TEST_F(AccountScreens, ALoginThatNeedsVerificationGoesThroughTheVerifyScreenAndReturnsSignedIn)
{
    // Right password, unconfirmed address: the service answers the login with a demand for
    // verification, and the screen for it opens above the login page.
    service.addUser(kEmail, kPassword, /*verified=*/false);
    auto out = startLogin();
    auto* login = waitForTop<LoginScreen>();
    ASSERT_TRUE(login);
    // The blanks around the address must be gone from the request; the body check at the end of
    // this test covers that.
    type(login->emailField(), u"  "_s + kEmail + u" "_s);
    type(login->passwordField(), kPassword);
    QTest::mouseClick(login->submitButton(), Qt::LeftButton);
    auto* verify = waitForTop<VerifyEmailScreen>();
    ASSERT_TRUE(verify);
    // 600 seconds of validity and a 60-second resend wait, both taken from the fake service's
    // reply.
    EXPECT_EQ(verify->statusLabel()->text(), u"验证码剩余 10 分 00 秒有效，验证后自动登录。"_s);
    EXPECT_EQ(verify->resendButton()->text(), u"重新发送（60 秒）"_s);
    EXPECT_FALSE(verify->resendButton()->isEnabled());
    type(verify->codeField(), QString::fromLatin1(FakeAccountService::kVerificationCode));
    QTest::keyClick(verify->codeField()->lineEdit(), Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return out->done; }));
    EXPECT_EQ(out->email.value_or(QString()), kEmail);
    EXPECT_EQ(stack->top(), root); // the verify and the login pages both closed
    EXPECT_TRUE(storedToken().has_value());
    const auto verifyRequests = service.requests("POST", u"/api/auth/verify-email"_s);
    // Fatal on purpose, since first() must not be called on an empty list.
    ASSERT_EQ(verifyRequests.size(), 1);
    EXPECT_TRUE(verifyRequests.first().body.contains("\"email\":\"user@example.com\""));
}

// --- Register ---

TEST_F(AccountScreens, RegisterWithASessionSignsInAtOnce)
{
    // Makes the registration reply carry a session, so the verification step is skipped.
    service.setRegistrationSignsIn(true);
    auto out = startLogin();
    auto* reg = openRegisterFromLogin();
    ASSERT_TRUE(reg);
    type(reg->emailField(), kEmail);
    type(reg->passwordField(), kPassword);
    type(reg->confirmField(), kPassword);
    QTest::keyClick(reg->confirmField()->lineEdit(), Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return out->done; }));
    EXPECT_EQ(out->email.value_or(QString()), kEmail);
    // One save for the whole flow: the registration page completes the sign-in and the login page
    // beneath it must not do so again.
    EXPECT_EQ(sessionsSaved, 1);
    EXPECT_TRUE(service.requests("POST", u"/api/auth/verify-email"_s).isEmpty());
}

TEST_F(AccountScreens, RegisterWithoutASessionVerifiesThenSignsIn)
{
    // By default the fake service registers without giving a session, so the path leads through
    // the verification page.
    auto out = startLogin();
    auto* reg = openRegisterFromLogin();
    ASSERT_TRUE(reg);
    type(reg->emailField(), kEmail);
    type(reg->passwordField(), kPassword);
    type(reg->confirmField(), kPassword);
    QTest::mouseClick(reg->submitButton(), Qt::LeftButton);
    auto* verify = waitForTop<VerifyEmailScreen>();
    ASSERT_TRUE(verify);
    // An account that still waits for its code must not be stored as signed in.
    EXPECT_EQ(sessionsSaved, 0);
    type(verify->codeField(), QString::fromLatin1(FakeAccountService::kVerificationCode));
    QTest::mouseClick(verify->verifyButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return out->done; }));
    EXPECT_EQ(out->email.value_or(QString()), kEmail);
    // The login, registration and verification pages have closed together.
    EXPECT_EQ(stack->top(), root);
    EXPECT_EQ(sessionsSaved, 1);
}

// --- Verify screen: countdowns, held session, leaving ---

TEST_F(AccountScreens, VerifyCountdownsFollowTheClockAndTheReturnToTheForeground)
{
    tickMs = 3'600'000; // only the return to the foreground recomputes in this test
    auto* verify = new VerifyEmailScreen(
        EmailVerification{kEmail, u"验证码已发送至邮箱"_s, 600, {}, 60, true}, kPassword, services());
    stack->push(verify);
    EXPECT_EQ(verify->statusLabel()->text(), u"验证码剩余 10 分 00 秒有效，验证后自动登录。"_s);
    EXPECT_TRUE(verify->infoRow()->isVisible());
    // Leaves 60,000 - 59,001 = 999 ms of the resend wait, shown as 1 second, and 600,000 - 59,001
    // = 540,999 ms of validity, rounded up to 541 seconds, or 9 minutes 01.
    clock.advanceMillis(59'001);
    appState.report(true);
    EXPECT_EQ(verify->resendButton()->text(), u"重新发送（1 秒）"_s); // rounded up
    EXPECT_EQ(verify->statusLabel()->text(), u"验证码剩余 9 分 01 秒有效，验证后自动登录。"_s);
    clock.advanceMillis(1'000);
    appState.report(false); // going to the background changes nothing
    // The clock stands at 60,001 ms and the wait is over, yet the old value stays until something
    // recomputes it.
    EXPECT_EQ(verify->resendSeconds(), 1);
    appState.report(true);
    EXPECT_EQ(verify->resendButton()->text(), u"重新发送验证码"_s);
    EXPECT_TRUE(verify->resendButton()->isEnabled());
    // 60,001 + 540,000 = 600,001 ms, just past the code's 600 seconds.
    clock.advanceMillis(540'000);
    appState.report(true);
    EXPECT_EQ(verify->statusLabel()->text(), u"验证码已过期，请重新发送。"_s);
    EXPECT_FALSE(verify->infoRow()->isVisible());
    EXPECT_TRUE(verify->verifyButton()->isEnabled()); // the service decides about an expired code
}

TEST_F(AccountScreens, VerifyTimerTicksAndResendRestartsTheCountdowns)
{
    service.addUser(kEmail, kPassword, false);
    // 7200 and 5 differ from the fake service's own 600 and 60, so the values after the resend can
    // come only from its new reply.
    auto* verify =
        new VerifyEmailScreen(EmailVerification{kEmail, u"x"_s, 7200, {}, 5, true}, kPassword, services());
    stack->push(verify);
    EXPECT_EQ(verify->expirySeconds(), 3600); // kept within an hour
    // Uses up the five-second wait in one step. No foreground report follows, so the screen's own
    // timer has to notice.
    clock.advanceMillis(5'000);
    ASSERT_TRUE(waitUntil([&] { return verify->resendSeconds() == 0; }));
    // Typed so that the test can see the resend clear it: a new code makes the old entry useless.
    type(verify->codeField(), u"111111"_s);
    QTest::mouseClick(verify->resendButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !verify->isBusy(); }));
    EXPECT_EQ(verify->resendButton()->text(), u"重新发送（60 秒）"_s);
    EXPECT_EQ(verify->expirySeconds(), 600);
    EXPECT_TRUE(verify->codeField()->text().isEmpty());
    EXPECT_EQ(verify->infoText().value_or(QString()), u"验证码已重新发送"_s);
}

TEST_F(AccountScreens, UnsentCodeShowsTheSendPromptWithResendEnabled)
{
    // No wait and no code sent yet. The 600 seconds given here must not appear as a countdown,
    // since there is no code that could expire.
    auto* verify = new VerifyEmailScreen(EmailVerification{kEmail, u"请先验证"_s, 600, {}, 0, false},
                                         kPassword, services());
    stack->push(verify);
    EXPECT_EQ(verify->statusLabel()->text(), u"邮箱尚未验证，请点击下方按钮发送验证码。"_s);
    EXPECT_EQ(verify->resendButton()->text(), u"重新发送验证码"_s);
    EXPECT_TRUE(verify->resendButton()->isEnabled());
}

// The code is used up once the service accepts it, so a failed local save must not send the user
// back to verify again. The screen keeps the session and turns its verify button into a retry of
// the save alone.
TEST_F(AccountScreens, AVerifiedSessionThatCouldNotBeSavedIsHeldAndSavedOnRetryWithoutANewRequest)
{
    service.addUser(kEmail, kPassword, false);
    saveFailuresLeft = 1;
    auto* verify =
        new VerifyEmailScreen(EmailVerification{kEmail, u"x"_s, 600, {}, 0, true}, kPassword, services());
    stack->push(verify);
    const std::shared_ptr<QVariant> result = std::make_shared<QVariant>();
    bool closed = false;
    // The page is pushed directly and not opened by a flow, so its result is picked up from the
    // closed signal.
    QObject::connect(verify, &PageFrame::closed, [&](const QVariant& r) {
        *result = r;
        closed = true;
    });
    type(verify->codeField(), QString::fromLatin1(FakeAccountService::kVerificationCode));
    QTest::mouseClick(verify->verifyButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !verify->isBusy() && verify->errorText(); }));
    EXPECT_EQ(*verify->errorText(), u"无法保存登录状态"_s);
    EXPECT_TRUE(verify->hasHeldSession());
    EXPECT_EQ(verify->verifyButton()->text(), u"重试保存登录状态"_s);
    // The resend wait is 0, so the held session is what disables the button.
    EXPECT_FALSE(verify->resendButton()->isEnabled());
    QTest::mouseClick(verify->verifyButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return closed; }));
    EXPECT_EQ(result->toString(), kEmail);
    // Two presses, one request: the second press went straight to saving.
    EXPECT_EQ(service.requests("POST", u"/api/auth/verify-email"_s).size(), 1);
    EXPECT_TRUE(storedToken().has_value());
}

TEST_F(AccountScreens, ABusyVerifyScreenCannotBeLeft)
{
    service.addUser(kEmail, kPassword, false);
    // Scripted replies for a path are used in order: the first attempt gets this refusal and the
    // second gets the normal answer after a delay.
    service.script("POST", u"/api/auth/verify-email"_s,
                   FakeAccountService::json(400, R"({"detail":{"message":"验证码错误或已过期"}})",
                                            {{"Retry-After", "30"}}));
    service.script("POST", u"/api/auth/verify-email"_s, FakeAccountService::delayedDefault(300));
    // The resend wait starts at 0, so the 30 seconds seen after the refusal come from the
    // Retry-After header.
    auto* verify =
        new VerifyEmailScreen(EmailVerification{kEmail, u"x"_s, 600, {}, 0, true}, kPassword, services());
    stack->push(verify);
    type(verify->codeField(), u"000000"_s);
    QTest::mouseClick(verify->verifyButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !verify->isBusy() && verify->errorText(); }));
    EXPECT_EQ(*verify->errorText(), u"验证码错误或已过期"_s);
    EXPECT_EQ(verify->resendButton()->text(), u"重新发送（30 秒）"_s); // the service's delay blocks resending

    type(verify->codeField(), QString::fromLatin1(FakeAccountService::kVerificationCode));
    QTest::mouseClick(verify->verifyButton(), Qt::LeftButton);
    // The delayed reply keeps the form busy long enough for the checks below. If it were idle they
    // would test nothing, hence the fatal assertion.
    ASSERT_TRUE(verify->isBusy());
    EXPECT_FALSE(verify->backButton()->isVisible());
    EXPECT_FALSE(verify->codeField()->isEnabled());
    // A close event starts out accepted, so the refusal has to come from the stack while its top
    // page is busy. Otherwise a session could arrive with no page left to save it.
    QCloseEvent close;
    QApplication::sendEvent(stack.get(), &close);
    EXPECT_FALSE(close.isAccepted());
    EXPECT_EQ(stack->top(), verify);
    // Once the reply is in, the page closes by itself.
    ASSERT_TRUE(waitUntil([&] { return stack->top() == root; }));
}

// --- Forgot password ---

TEST_F(AccountScreens, ForgotPasswordThrottledByRetryAfterThenSendsAndResets)
{
    // One hour between ticks, so the button text changes at the points this test chooses.
    tickMs = 3'600'000;
    service.addUser(kEmail, kPassword);
    // Used for the first request only; the second press gets the fake service's normal answer.
    service.script("POST", u"/api/auth/forgot-password"_s,
                   FakeAccountService::json(429, R"({"message":"请求过于频繁"})", {{"Retry-After", "45"}}));
    auto* page = new ForgotPasswordScreen(kEmail, services());
    stack->push(page);
    EXPECT_EQ(page->focusProxy(), page->codeField()->lineEdit()); // the e-mail is already there
    EXPECT_EQ(page->sendButton()->text(), u"发送验证码"_s);
    QTest::mouseClick(page->sendButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !page->isBusy() && page->errorText(); }));
    // The screen's own text, which points to the countdown, replaces the message in the service's
    // reply.
    EXPECT_EQ(*page->errorText(), u"发送请求过于频繁，请在倒计时结束后重试。"_s);
    EXPECT_EQ(page->sendButton()->text(), u"稍后重试（45 秒）"_s);
    EXPECT_FALSE(page->sendButton()->isEnabled());
    // Exactly 45 seconds: the wait is over when nothing is left, with no extra second.
    clock.advanceMillis(45'000);
    appState.report(true);
    EXPECT_EQ(page->sendButton()->text(), u"发送验证码"_s);
    EXPECT_FALSE(page->isThrottled());

    QTest::mouseClick(page->sendButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !page->isBusy() && page->infoText(); }));
    EXPECT_EQ(*page->infoText(), u"重置验证码已发送（测试码：135790）"_s);
    EXPECT_TRUE(page->infoRow()->isVisible());
    // A successful send starts a wait as well, but with the resend wording instead of the "try
    // later" wording used for throttling.
    EXPECT_EQ(page->sendButton()->text(), u"重新发送（60 秒）"_s);

    type(page->codeField(), QString::fromLatin1(FakeAccountService::kResetCode));
    type(page->passwordField(), u"a new password"_s);
    QTest::keyClick(page->passwordField()->lineEdit(), Qt::Key_Return);
    // The dialog comes up before the page closes, so it has to be dismissed before the stack can
    // return to root.
    MessageDialog* dialog = waitForDialog(stack.get());
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->title(), u"密码已更新"_s);
    EXPECT_EQ(dialog->message(), u"密码重置成功，请使用新密码登录"_s);
    EXPECT_TRUE(clickDialogButton(dialog, u"确定"_s));
    ASSERT_TRUE(waitUntil([&] { return stack->top() == root; }));
    EXPECT_TRUE(service.user(kEmail)->password == u"a new password"_s);
    EXPECT_FALSE(storedToken()); // not signed in by a reset
}

TEST_F(AccountScreens, ResetWhileACodeRequestRunsDoesNothing)
{
    // The delay holds the code request open while the reset is tried.
    service.script("POST", u"/api/auth/forgot-password"_s, FakeAccountService::delayedDefault(300));
    auto* page = new ForgotPasswordScreen(kEmail, services());
    stack->push(page);
    QTest::mouseClick(page->sendButton(), Qt::LeftButton);
    ASSERT_TRUE(page->isSending());
    EXPECT_EQ(page->sendButton()->text(), u"正在发送…"_s);
    EXPECT_FALSE(page->resetButton()->isEnabled());
    EXPECT_FALSE(page->resetButton()->text().isEmpty()); // no progress on the reset button
    // Called directly because a disabled button ignores clicks; this reaches the guard inside
    // reset() itself. All fields but the e-mail are empty, and no request may go out.
    page->reset();
    EXPECT_TRUE(service.requests("POST", u"/api/auth/reset-password"_s).isEmpty());
    // Lets the delayed reply arrive before the fixture is taken down.
    ASSERT_TRUE(waitUntil([&] { return !page->isBusy(); }));
}

// --- Change password ---

TEST_F(AccountScreens, ChangePasswordSucceedsAndClosesAfterTheDialog)
{
    service.addUser(kEmail, kPassword);
    // Changing a password needs a stored session; the token comes from the fake service so that it
    // will accept it.
    ASSERT_TRUE(run(repository->saveSession(service.issueToken(kEmail), kEmail)).ok());
    auto out = std::make_shared<FlowResult>();
    runChangePassword(root, services(), out);
    auto* page = waitForTop<ChangePasswordScreen>();
    ASSERT_TRUE(page);
    type(page->currentField(), kPassword);
    type(page->newField(), u"brand new secret"_s);
    QTest::mouseClick(page->submitButton(), Qt::LeftButton);
    MessageDialog* dialog = waitForDialog(stack.get());
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->message(), u"你的账号密码已经修改成功。"_s);
    EXPECT_TRUE(clickDialogButton(dialog, u"确定"_s));
    // The flow ends after the dialog is confirmed, not when the service answers.
    ASSERT_TRUE(waitUntil([&] { return out->done; }));
    EXPECT_TRUE(service.user(kEmail)->password == u"brand new secret"_s);
}

TEST_F(AccountScreens, ChangePasswordRefusalsAreShownOnTheForm)
{
    service.addUser(kEmail, kPassword);
    // Built before any session exists. The same page succeeds in reaching the service later, so
    // the token has to be read at each submit and not once at construction.
    auto* page = new ChangePasswordScreen(services());
    stack->push(page);
    type(page->currentField(), kPassword);
    type(page->newField(), u"brand new secret"_s);
    QTest::mouseClick(page->submitButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !page->isBusy() && page->errorText(); }));
    EXPECT_EQ(*page->errorText(), u"当前未登录。"_s);
    // Without a token the refusal is local.
    EXPECT_TRUE(service.requests().isEmpty());

    ASSERT_TRUE(run(repository->saveSession(service.issueToken(kEmail), kEmail)).ok());
    // Only the current password is entered again: the form keeps its other field after a refusal,
    // or the check for two filled fields would stop this submit.
    type(page->currentField(), u"not my password"_s);
    QTest::mouseClick(page->submitButton(), Qt::LeftButton);
    // Waits for a text other than the earlier one, because the old error could otherwise satisfy
    // the wait before the new reply arrives.
    ASSERT_TRUE(waitUntil([&] { return !page->isBusy() && page->errorText() != u"当前未登录。"_s; }));
    EXPECT_EQ(*page->errorText(), u"原密码错误"_s);
    EXPECT_EQ(stack->top(), page);
}

// --- Secrets stay out of the logs ---

TEST_F(AccountScreens, PasswordsTokensAndCodesNeverReachALogLine)
{
    // Created before anything else, so that the whole run is captured, sign-in included.
    LogCapture log;
    service.addUser(kEmail, kPassword, false);
    auto out = startLogin();
    ASSERT_TRUE(signInWithVerification(kEmail, kPassword,
                                       QString::fromLatin1(FakeAccountService::kVerificationCode)));
    ASSERT_TRUE(waitUntil([&] { return out->done; }));
    const QString token = storedToken().value_or(QString());
    // Every string contains the empty string, so an empty token would make the search below fail
    // for the wrong reason.
    ASSERT_FALSE(token.isEmpty());

    auto* forgot = new ForgotPasswordScreen(kEmail, services());
    stack->push(forgot);
    QTest::mouseClick(forgot->sendButton(), Qt::LeftButton);
    // The reply's message includes a reset code and is shown on the screen, which makes this a
    // likely place for it to slip into a log.
    ASSERT_TRUE(waitUntil([&] { return forgot->infoText().has_value(); }));
    forgot->finish();

    auto* change = new ChangePasswordScreen(services());
    stack->push(change);
    // A wrong password takes the error path, where request details are more likely to be logged.
    type(change->currentField(), u"wrong old password"_s);
    type(change->newField(), u"another secret pw"_s);
    QTest::mouseClick(change->submitButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return change->errorText().has_value(); }));

    const QString all = log.joined();
    // The failure message leaves out the secret itself, so a failing run does not print it.
    for (const QString& secret : {kPassword, token, u"wrong old password"_s, u"another secret pw"_s,
                                  QString::fromLatin1(FakeAccountService::kVerificationCode),
                                  QString::fromLatin1(FakeAccountService::kResetCode)})
        EXPECT_FALSE(all.contains(secret)) << "a secret reached the log";
}

// --- Sync status card ---

struct CardRow
{
    const char* name;
    // Category of the last failed sync, pending changes and sign-in data all come in through here,
    // as the stored state.
    SyncSnapshot snapshot;
    bool running;
    // An error from the current run. It takes precedence over the one in the snapshot: the Storage
    // row has "server" stored and "storage" here, and expects the storage text.
    std::optional<QString> lastError;
    const char16_t* title;
    const char16_t* detail;
    const char16_t* button;
    SyncCardView::Action action;
    // Presence only; the hint's wording is the same wherever it appears and is checked in the test
    // body.
    bool retryHint;
    bool errorTint;
};

// Builds a stored state from the parts the card depends on, with sync switched on.
SyncSnapshot snapshot(std::optional<QString> token, std::optional<QString> email, int pending,
                      std::optional<qint64> lastSuccess, std::optional<QString> error)
{
    SyncSnapshot s;
    s.enabled = true;
    s.accessToken = std::move(token);
    s.email = std::move(email);
    // Empty entries are enough, because the expected texts depend on how many there are and not on
    // what they hold.
    for (int i = 0; i < pending; ++i)
        s.pendingChanges.append(PendingChange{});
    s.lastSuccessMicros = lastSuccess;
    s.error = std::move(error);
    return s;
}

// Non-empty is what matters here; the card does not show the token.
const std::optional<QString> kToken = u"t"_s;
const std::optional<QString> kMail = u"me@example.com"_s;
// Microseconds since the epoch, as lastSuccessMicros expects; divide by 1000 before giving it to
// QDateTime.
constexpr qint64 kWhen = 1'700'000'000'000'000;

// Found by GoogleTest through argument-dependent lookup, so it must stay in the same namespace as
// CardRow.
void PrintTo(const CardRow& row, std::ostream* os) { *os << row.name; }

// syncCardView works on plain values, so these rows need no window, store or service.
class SyncCardTable : public ::testing::TestWithParam<CardRow>
{
};

TEST_P(SyncCardTable, TitleDetailButtonAndTint)
{
    const CardRow& row = GetParam();
    const SyncCardView view = syncCardView(row.snapshot, row.running, row.lastError);
    EXPECT_EQ(view.title, QString::fromUtf16(row.title));
    EXPECT_EQ(view.detail, QString::fromUtf16(row.detail));
    EXPECT_EQ(view.buttonLabel, QString::fromUtf16(row.button));
    EXPECT_EQ(view.action, row.action);
    // Compared as present or absent first; the text is read only when the row expects one, and
    // then it must exist.
    EXPECT_EQ(view.retryHint.has_value(), row.retryHint);
    if (row.retryHint) {
        EXPECT_EQ(*view.retryHint, u"应用打开时会自动重试，也可立即手动重试。"_s);
    }
    EXPECT_EQ(view.errorTint, row.errorTint);
}

using A = SyncCardView::Action;
// The rows fix which state wins. A running sync hides a stored error and pending changes, but
// keeps the retry hint. A missing or rejected token comes before other problems, and only the
// rejected one is tinted. An error comes before pending changes: two pending with an unknown error
// still give the "not completed" title, and the count affects just the detail text. Then come
// pending changes, then a sync that has not happened yet. A storage error gets no retry hint,
// unlike the other failures offered a retry.
INSTANTIATE_TEST_SUITE_P(
    Rows, SyncCardTable,
    ::testing::Values(CardRow{"FirstRun",
                              snapshot(kToken, kMail, 0, {}, {}),
                              true,
                              {},
                              u"正在进行首次同步…",
                              u"同步期间可以继续使用验证码。",
                              u"同步中…",
                              A::None,
                              false,
                              false},
                      CardRow{"Running",
                              snapshot(kToken, kMail, 2, kWhen, u"network"_s),
                              true,
                              {},
                              u"正在同步…",
                              u"同步期间可以继续使用验证码。",
                              u"同步中…",
                              A::None,
                              true,
                              false},
                      CardRow{"SignedOut",
                              snapshot({}, {}, 0, {}, {}),
                              false,
                              {},
                              u"登录后开始同步",
                              u"验证码已保存在本机，注册或登录后会自动同步到账号。",
                              u"登录 / 注册",
                              A::SignIn,
                              false,
                              false},
                      CardRow{"TokenRejected",
                              snapshot(kToken, kMail, 0, kWhen, u"auth"_s),
                              false,
                              {},
                              u"需要重新登录",
                              u"登录已过期，重新登录后继续同步。",
                              u"重新登录",
                              A::SignIn,
                              false,
                              true},
                      CardRow{"EmailWithoutToken",
                              snapshot({}, kMail, 0, {}, {}),
                              false,
                              {},
                              u"需要重新登录",
                              u"同步本机更改，并获取云端最新数据。",
                              u"重新登录",
                              A::SignIn,
                              false,
                              false},
                      CardRow{"Network",
                              snapshot(kToken, kMail, 0, kWhen, u"network"_s),
                              false,
                              {},
                              u"同步未完成",
                              u"无法连接网络，本机数据仍可使用。",
                              u"重试同步",
                              A::SyncNow,
                              true,
                              true},
                      CardRow{"Timeout", snapshot(kToken, kMail, 0, kWhen, {}), false, u"timeout"_s,
                              u"同步未完成", u"连接超时，请检查网络后重试。", u"重试同步", A::SyncNow, true,
                              true},
                      CardRow{"Server",
                              snapshot(kToken, kMail, 0, kWhen, u"server"_s),
                              false,
                              {},
                              u"同步未完成",
                              u"云端暂时不可用，请稍后重试。",
                              u"重试同步",
                              A::SyncNow,
                              true,
                              true},
                      CardRow{"Conflict",
                              snapshot(kToken, kMail, 0, kWhen, u"conflict"_s),
                              false,
                              {},
                              u"同步未完成",
                              u"验证码记录存在同步冲突，请确认登录账号并更新客户端。",
                              u"重试同步",
                              A::SyncNow,
                              true,
                              true},
                      CardRow{"Response",
                              snapshot(kToken, kMail, 0, kWhen, u"response"_s),
                              false,
                              {},
                              u"同步未完成",
                              u"暂时无法确认云端数据，请重试。",
                              u"重试同步",
                              A::SyncNow,
                              true,
                              true},
                      CardRow{"Storage", snapshot(kToken, kMail, 0, kWhen, u"server"_s), false, u"storage"_s,
                              u"同步未完成", u"无法保存同步状态，请检查本机存储后重试。", u"重试同步",
                              A::SyncNow, false, true},
                      CardRow{"Insecure",
                              snapshot(kToken, kMail, 0, kWhen, u"insecure"_s),
                              false,
                              {},
                              u"同步未完成",
                              u"服务地址未加密（http），已停止同步；请改用 https 地址。",
                              u"重试同步",
                              A::SyncNow,
                              true,
                              true},
                      CardRow{"UnknownCategoryNothingPending",
                              snapshot(kToken, kMail, 0, kWhen, u"gremlins"_s),
                              false,
                              {},
                              u"同步未完成",
                              u"同步本机更改，并获取云端最新数据。",
                              u"重试同步",
                              A::SyncNow,
                              true,
                              true},
                      CardRow{"UnknownCategoryPending",
                              snapshot(kToken, kMail, 2, kWhen, u"gremlins"_s),
                              false,
                              {},
                              u"同步未完成",
                              u"本机更改已保存，正在等待同步到云端。",
                              u"重试同步",
                              A::SyncNow,
                              true,
                              true},
                      CardRow{"ThreePending",
                              snapshot(kToken, kMail, 3, kWhen, {}),
                              false,
                              {},
                              u"有 3 项更改待同步",
                              u"本机更改已保存，正在等待同步到云端。",
                              u"立即同步",
                              A::SyncNow,
                              false,
                              false},
                      CardRow{"NeverSynced",
                              snapshot(kToken, kMail, 0, {}, {}),
                              false,
                              {},
                              u"尚未完成首次同步",
                              u"同步本机更改，并获取云端最新数据。",
                              u"立即同步",
                              A::SyncNow,
                              false,
                              false},
                      CardRow{"InStep",
                              snapshot(kToken, kMail, 0, kWhen, {}),
                              false,
                              {},
                              u"已与云端同步",
                              u"同步本机更改，并获取云端最新数据。",
                              u"立即同步",
                              A::SyncNow,
                              false,
                              false}),
    [](const ::testing::TestParamInfo<CardRow>& info) { return std::string(info.param.name); });

TEST(SyncCardLines, PendingAndLastSuccessLines)
{
    // Three changes waiting and no success so far, so the two lines are seen to be independent of
    // each other.
    const SyncCardView three = syncCardView(snapshot(kToken, kMail, 3, {}, {}), false, {});
    EXPECT_EQ(three.pendingLine.value_or(QString()), u"待同步：3 项更改"_s);
    EXPECT_EQ(three.lastSuccessLine, u"上次成功同步：尚无记录"_s);
    const SyncCardView done = syncCardView(snapshot(kToken, kMail, 0, kWhen, {}), false, {});
    // With nothing pending the line is absent, not a line that says zero.
    EXPECT_FALSE(done.pendingLine);
    // Built in the machine's own time zone, as the card shows it; a fixed string would pass in one
    // zone only.
    const QString local =
        QDateTime::fromMSecsSinceEpoch(kWhen / 1000).toLocalTime().toString(u"yyyy-MM-dd HH:mm:ss"_s);
    EXPECT_EQ(done.lastSuccessLine, u"上次成功同步："_s + local);
    // Ten characters of date, a space and eight of time, which guards against an empty string from
    // an invalid time matching on both sides.
    EXPECT_EQ(local.size(), 19);
}

TEST_F(AccountScreens, TheCardFollowsTheEngineAndRunsItsAction)
{
    SyncEngine engine(*repository, appState, SyncEngineOptions{service.baseUrl(), 2000ms, 600'000ms, 20ms});
    int signIns = 0;
    // The callback runs when the card's action is to sign in; the counter shows which of the two
    // actions a click took.
    auto* card = new SyncStatusCard(
        engine, [&] { ++signIns; }, root->body());
    root->bodyLayout()->addWidget(card);
    card->show();
    // Loads the stored state into the engine; the card takes its texts from there.
    ASSERT_TRUE(run(engine.refreshStatus()).ok());
    EXPECT_EQ(card->titleLabel()->text(), u"登录后开始同步"_s);
    EXPECT_EQ(card->lastSuccessLabel()->text(), u"上次成功同步：尚无记录"_s);
    QTest::mouseClick(card->actionButton(), Qt::LeftButton);
    EXPECT_EQ(signIns, 1);

    service.addUser(kEmail, kPassword);
    // Saved straight into the repository, past the engine, so the card learns of it from the
    // refresh that follows.
    ASSERT_TRUE(run(repository->saveSession(service.issueToken(kEmail), kEmail)).ok());
    ASSERT_TRUE(run(engine.refreshStatus()).ok());
    EXPECT_EQ(card->titleLabel()->text(), u"尚未完成首次同步"_s);
    EXPECT_EQ(card->actionButton()->text(), u"立即同步"_s);
    bool sawRunning = false;
    // Sampled inside the signal because the running state may be over before waitUntil looks
    // again. Each running notification overwrites the flag, so the last one decides.
    QObject::connect(&engine, &SyncEngine::changed, card, [&] {
        if (engine.running()) {
            sawRunning = card->actionButton()->text() == u"同步中…"_s && !card->actionButton()->isEnabled();
        }
    });
    QTest::mouseClick(card->actionButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return card->titleLabel()->text() == u"已与云端同步"_s; }));
    EXPECT_TRUE(sawRunning);
    // The time of this sync comes from the run itself, so only the start of the year can be
    // compared.
    EXPECT_TRUE(card->lastSuccessLabel()->text().startsWith(u"上次成功同步：20"_s));
    // Still one: the same button now starts a sync and no longer asks for a sign-in.
    EXPECT_EQ(signIns, 1);
}

} // namespace
} // namespace quillo::test
