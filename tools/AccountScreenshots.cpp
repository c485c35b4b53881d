/*
 * Drives the account pages, the sync card and the settings page through chosen states and hands
 * each state to the caller's `save` under a fixed picture name. Each block builds a fresh scene
 * with its own store, fake account service, hand-moved clock and navigation stack, so no state
 * carries over between blocks. Within a block the order matters: the service is scripted or the
 * clock moved first, the page acts next, and the event loop runs until the page has caught up
 * before the picture is taken.
 */
#include "tools/AccountScreenshots.h"

#include "app/common/Errors.h"
#include "app/screens/AccountScreens.h"
#include "app/screens/SettingsScreen.h"
#include "app/screens/SyncStatusCard.h"
#include "app/service/ApplicationStateSource.h"
#include "app/service/SyncEngine.h"
#include "app/shell/InputRow.h"
#include "app/shell/MessageDialog.h"
#include "app/shell/NavigationStack.h"
#include "tests/support/FakeAccountService.h"
#include "tools/EventSpin.h"
#include "tools/SceneStore.h"

#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <memory>

namespace quillo {

namespace {

const QString kEmail = QStringLiteral("lin.wei@example.com");
const QString kPassword = QStringLiteral("screenshot-password");

// services() hands pages pointers into this scene, so a page must not be used after its scene has
// ended.
struct AccountScene : SceneStore
{
    AccountScene()
    {
        // Set before any page exists, so pages that read this clock start from the same instant in
        // each run.
        clock.setSeconds(1'700'000'000);
        auto* root = new QWidget;
        root->setProperty("page", true);
        stack.setRoot(root);
        stack.resize(1000, 720);
        stack.show();
    }

    // With `savingFails` the sign-in step throws before it touches the repository; otherwise it
    // stores the session and gives back its email.
    AccountServices services(bool savingFails = false)
    {
        AccountServices s;
        s.client = ApiClient(service.baseUrl());
        s.repository = repository.get();
        s.clock = clock.clock();
        s.applicationState = &appState;
        s.tickIntervalMs = 3'600'000; // the pictures move the clock by hand
        VaultRepository* repo = repository.get();
        // `session` is taken by value, so it lives in the coroutine's frame and its email can
        // still be returned after the save has been awaited.
        s.completeSignIn = [repo, savingFails](AuthSession session) -> QCoro::Task<QString> {
            // Thrown inside a coroutine, so the error is kept in the task and reaches whoever
            // awaits completeSignIn.
            if (savingFails) throw QuilloError(QStringLiteral("无法保存登录状态，请重试。"));
            co_await repo->saveSession(session.accessToken, session.email);
            co_return session.email;
        };
        return s;
    }

    // Gives the page back under its own type, so callers can reach its fields, and settles first
    // so that a picture can be taken right away.
    template <typename Page> Page* push(Page* page)
    {
        stack.push(page);
        settleEvents();
        return page;
    }

    // Members are destroyed in reverse order: the stack goes first, while the clock, service and
    // application state its pages were given still exist, and the store in the base goes last.
    ManualClock clock;
    test::FakeAccountService service;
    ApplicationStateSource appState;
    NavigationStack stack;
};

// setText replaces what the field held and emits textChanged but not textEdited, so a page
// reacting only to textEdited would not notice.
void type(InputRow* field, const QString& text) { field->lineEdit()->setText(text); }

EmailVerification sentVerification()
{
    return EmailVerification{kEmail, QStringLiteral("验证码已发送至邮箱"), 600, {}, 60, true};
}

} // namespace

// The results of `save` are not looked at here: a failed picture does not stop the later ones, and
// the callback has to remember the failure itself.
void shootAccountScreens(const std::function<bool(QWidget*, const QString&)>& save)
{
    {
        AccountScene scene;
        auto* login = scene.push(new LoginScreen(scene.services()));
        save(&scene.stack, QStringLiteral("account-login-empty"));
        type(login->emailField(), kEmail);
        // The password is still empty here, which is what the validation picture shows.
        login->submit();
        settleEvents();
        save(&scene.stack, QStringLiteral("account-login-validation"));
        // Scripted before submit(), so that the request it sends meets the hanging answer.
        scene.service.script("POST", QStringLiteral("/api/auth/login"), test::FakeAccountService::hang());
        type(login->passwordField(), kPassword);
        login->submit();
        // There is no end of the request to wait for, so a fixed 300 ms lets the busy state
        // appear.
        settleEvents(300);
        save(&scene.stack, QStringLiteral("account-login-busy"));
    }
    {
        AccountScene scene;
        auto* page = scene.push(new RegisterScreen(scene.services()));
        save(&scene.stack, QStringLiteral("account-register-empty"));
        type(page->emailField(), kEmail);
        type(page->passwordField(), kPassword);
        type(page->confirmField(), QStringLiteral("something else"));
        page->submit();
        settleEvents();
        save(&scene.stack, QStringLiteral("account-register-mismatch"));
        scene.service.script("POST", QStringLiteral("/api/auth/register"), test::FakeAccountService::hang());
        // Replaces the differing text from above, so this submit gets past the mismatch and on to
        // the hanging request.
        type(page->confirmField(), kPassword);
        page->submit();
        settleEvents(300);
        save(&scene.stack, QStringLiteral("account-register-busy"));
    }
    {
        AccountScene scene;
        scene.push(new VerifyEmailScreen(sentVerification(), kPassword, scene.services()));
        // The tick interval is an hour, so moving the clock alone would change nothing on the
        // page. The state report that follows is its cue to read the time again.
        scene.clock.advanceMillis(12'400);
        scene.appState.report(true);
        settleEvents();
        save(&scene.stack, QStringLiteral("account-verify-sent"));
        // Comes on top of the first move: 12.4 s + 600 s = 612.4 s, past the 600 given in
        // sentVerification().
        scene.clock.advanceMillis(600'000);
        scene.appState.report(true);
        settleEvents();
        save(&scene.stack, QStringLiteral("account-verify-expired"));
    }
    {
        AccountScene scene;
        scene.service.addUser(kEmail, kPassword, false);
        // services(true) makes completeSignIn throw, so the failure comes from storing the session
        // and not from the code, which is the fake service's own.
        auto* page = scene.push(new VerifyEmailScreen(sentVerification(), kPassword, scene.services(true)));
        type(page->codeField(), QString::fromLatin1(test::FakeAccountService::kVerificationCode));
        page->verify();
        // Gives up after the default 5 s. The result is ignored, so a page that stays busy is
        // still pictured, as it then stands.
        spinUntil([&] { return !page->isBusy(); });
        settleEvents();
        save(&scene.stack, QStringLiteral("account-verify-held-session"));
    }
    {
        AccountScene scene;
        scene.push(new ForgotPasswordScreen(QString(), scene.services()));
        save(&scene.stack, QStringLiteral("account-forgot-empty"));
    }
    {
        AccountScene scene;
        // Has to be in place before send(), which then gets a 429 with a Retry-After of 45.
        scene.service.script("POST", QStringLiteral("/api/auth/forgot-password"),
                             test::FakeAccountService::json(429, R"({"detail":{"message":"请求过于频繁"}})",
                                                            {{"Retry-After", "45"}}));
        auto* page = scene.push(new ForgotPasswordScreen(kEmail, scene.services()));
        page->send();
        spinUntil([&] { return !page->isBusy(); });
        settleEvents();
        save(&scene.stack, QStringLiteral("account-forgot-throttled"));
        // 45'000 ms is the whole Retry-After of 45 s, so the wait is over when send() is called
        // again.
        scene.clock.advanceMillis(45'000);
        scene.appState.report(true);
        page->send();
        spinUntil([&] { return !page->isBusy(); });
        settleEvents();
        save(&scene.stack, QStringLiteral("account-forgot-sent"));
    }
    {
        AccountScene scene;
        scene.service.addUser(kEmail, kPassword);
        // The task is kept and waited for, so the session is in the repository before the page
        // that is given this repository is built.
        auto token = scene.repository->saveSession(scene.service.issueToken(kEmail), kEmail);
        spinUntil([&] { return token.isReady(); });
        auto* page = scene.push(new ChangePasswordScreen(scene.services()));
        save(&scene.stack, QStringLiteral("account-change-password"));
        type(page->currentField(), kPassword);
        type(page->newField(), QStringLiteral("a brand new password"));
        page->submit();
        // The success message appears some time after submit(). Without this wait the picture
        // could show the bare form.
        waitForVisible<MessageDialog>(&scene.stack);
        settleEvents(300);
        save(&scene.stack, QStringLiteral("account-change-password-success"));
    }
    {
        // The card in each title row of its table.
        AccountScene scene;
        SyncEngine engine(*scene.repository, scene.appState, SyncEngineOptions{scene.service.baseUrl()});
        auto* holder = new QWidget;
        holder->setProperty("page", true);
        auto* layout = new QVBoxLayout(holder);
        layout->setContentsMargins(24, 24, 24, 24);
        auto* card = new SyncStatusCard(engine, {}, holder);
        layout->addWidget(card);
        layout->addStretch(1);
        scene.stack.push(holder);
        scene.stack.resize(520, 300);
        // The snapshots are made by hand and no sync is requested in this block. The signed-in
        // rows are all copies of `base` with a detail changed.
        SyncSnapshot base;
        base.accessToken = QStringLiteral("t");
        base.email = kEmail;
        base.lastSuccessMicros = 1'765'000'000'000'000;
        // Takes the snapshot by value and returns the changed copy, so `base` itself keeps no
        // pending changes for the later rows.
        const auto withPending = [](SyncSnapshot s, int n) {
            for (int i = 0; i < n; ++i)
                s.pendingChanges.append(PendingChange{});
            return s;
        };
        SyncSnapshot firstRun = base;
        firstRun.lastSuccessMicros.reset();
        SyncSnapshot signedOut;
        SyncSnapshot rejected = base;
        rejected.error = QStringLiteral("auth");
        SyncSnapshot failed = withPending(base, 2);
        failed.error = QStringLiteral("network");
        // Holds the same values as `firstRun`. Their rows differ in the second argument of
        // syncCardView: true there, false here.
        SyncSnapshot never = base;
        never.lastSuccessMicros.reset();
        // `base` also gives two rows: with true the running card, with false the one in step.
        const QList<std::pair<QString, SyncCardView>> rows{
            {QStringLiteral("sync-card-first-run"), syncCardView(firstRun, true, {})},
            {QStringLiteral("sync-card-running"), syncCardView(base, true, {})},
            {QStringLiteral("sync-card-signed-out"), syncCardView(signedOut, false, {})},
            {QStringLiteral("sync-card-sign-in-again"), syncCardView(rejected, false, {})},
            {QStringLiteral("sync-card-failed"), syncCardView(failed, false, {})},
            {QStringLiteral("sync-card-pending"), syncCardView(withPending(base, 3), false, {})},
            {QStringLiteral("sync-card-never-synced"), syncCardView(never, false, {})},
            {QStringLiteral("sync-card-in-step"), syncCardView(base, false, {})},
        };
        // One card is reused for all rows, so the events must settle after show() or the picture
        // could still have the previous row's view.
        for (const auto& [name, view] : rows) {
            card->show(view);
            settleEvents();
            save(&scene.stack, name);
        }
    }
    {
        // The settings page with the card, signed in and in step.
        AccountScene scene;
        scene.service.addUser(kEmail, kPassword);
        auto signing = scene.repository->saveSession(scene.service.issueToken(kEmail), kEmail);
        spinUntil([&] { return signing.isReady(); });
        SyncEngine engine(*scene.repository, scene.appState, SyncEngineOptions{scene.service.baseUrl()});
        // Runs a whole sync against the fake service, so the card has a finished one to report. It
        // needs the session stored just above.
        auto syncing = engine.requestSync(true);
        spinUntil([&] { return syncing.isReady(); });
        // The callbacks below copy this pointer, so they can be called only as long as `engine`
        // lives.
        SyncEngine* e = &engine;
        // Designated initialisers have to follow the order in which Services declares its members.
        SettingsScreen::Services services{
            .repository = *scene.repository,
            .fileDialogs = nullptr,
            .messenger = nullptr,
            .clock = systemClock(),
            .version = QStringLiteral("1.0.0"),
            .email = kEmail,
            .signOut = {},
            .signedIn = {},
            .refreshSyncStatus = [e] { return e->refreshStatus(); },
            .syncNow = [e] { return e->requestSync(true); },
            .checkForUpdate = {},
            .openDownloadUrl = {},
            .signIn = {},
            .changePassword = {},
            .makeSyncCard = [e](QWidget* parent, std::function<void()> signIn) -> QWidget* {
                return new SyncStatusCard(*e, std::move(signIn), parent);
            },
            .scanCodes = {},
        };
        auto* settings = new SettingsScreen(std::move(services));
        scene.stack.push(settings);
        spinUntil([&] { return settings->isSyncSettingLoaded(); });
        settleEvents();
        // The settings page makes the card itself through makeSyncCard, so it is looked up by
        // type. If the card or the scroll area is not found, the picture is taken unscrolled.
        if (auto* card = settings->findChild<SyncStatusCard*>()) {
            if (auto* area = settings->findChild<QScrollArea*>()) area->ensureWidgetVisible(card, 0, 40);
        }
        settleEvents();
        save(&scene.stack, QStringLiteral("settings-sync-card"));
    }
}

} // namespace quillo
