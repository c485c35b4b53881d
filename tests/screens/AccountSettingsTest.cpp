// The account screens and the sync status card joined to the settings page, with a real sync engine
// against the fake account service.
#include "app/screens/AccountScreens.h"
#include "app/screens/SettingsRow.h"
#include "app/screens/SettingsScreen.h"
#include "app/screens/SyncStatusCard.h"
#include "app/screens/ToggleSwitch.h"
#include "app/service/ApplicationStateSource.h"
#include "app/service/SyncEngine.h"
#include "app/shell/InputRow.h"
#include "tests/screens/ScreenTestSupport.h"
#include "tests/support/FakeAccountService.h"

#include <QLabel>
#include <QLineEdit>

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

namespace quillo::test {
namespace {

const QString kEmail = u"user@example.com"_s;
const QString kPassword = u"correct horse"_s;

// Joins the settings page to a real SyncEngine, which talks to the fake service through its base
// URL. Engine, page and account screens share one repository and appState, so what one of them
// stores can be read back by the others.
class AccountSettings : public StoreFixture
{
protected:
    void SetUp() override
    {
        StoreFixture::SetUp();
        engine = std::make_unique<SyncEngine>(*repository, appState,
                                              SyncEngineOptions{service.baseUrl(), 3000ms, 600'000ms, 20ms});
    }

    void TearDown() override
    {
        // The stack goes first because the page's callbacks hold a raw pointer to the engine. The
        // engine follows before the base teardown, since it was built on a reference to the
        // fixture's repository.
        stack.reset();
        engine.reset();
        StoreFixture::TearDown();
    }

    AccountServices accounts()
    {
        return accountServicesFor(service.baseUrl(), repository.get(), clock.clock(), &appState);
    }

    // Builds the page, pushes it and returns once the stored sync setting has loaded, so a test
    // must prepare the store and session beforehand. An email of nullopt shows the page as signed
    // out.
    SettingsScreen* openSettings(std::optional<QString> email)
    {
        // The callbacks copy this raw pointer, so the engine has to outlive the page.
        SyncEngine* e = engine.get();
        const AccountServices a = accounts();
        SettingsScreen::Services services{
            .repository = *repository,
            .fileDialogs = &fileDialogs,
            .messenger = &messenger,
            .clock = clock.clock(),
            .version = u"1.0.0"_s,
            .email = std::move(email),
            .signOut = {},
            .signedIn =
                [this, e](QString as) {
                    signedIn.append(as);
                    e->requestSync(true);
                },
            .refreshSyncStatus = [e] { return e->refreshStatus(); },
            .syncNow = [e] { return e->requestSync(true); },
            .checkForUpdate = {},
            .openDownloadUrl = {},
            .signIn = [a](QWidget* from) { return openLoginScreen(from, a); },
            .changePassword = [a](QWidget* from) { return openChangePasswordScreen(from, a); },
            .makeSyncCard = [e](QWidget* parent, std::function<void()> signInAction) -> QWidget* {
                return new SyncStatusCard(*e, std::move(signInAction), parent);
            },
            .scanCodes = {},
        };
        stack = std::make_unique<NavigationStack>();
        stack->setRoot(new QWidget);
        settings = new SettingsScreen(std::move(services));
        stack->push(settings);
        stack->resize(900, 900);
        stack->show();
        // EXPECT is used because a fatal ASSERT needs a function returning void. A failed wait is
        // recorded and the page is still returned.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(stack.get()));
        EXPECT_TRUE(waitUntil([this] { return settings->isSyncSettingLoaded(); }));
        return settings;
    }

    // Looks the card up anew on each call and gives null if the page has none. openSettings must
    // have run first, as settings is null until then.
    SyncStatusCard* card() const { return settings->findChild<SyncStatusCard*>(); }

    FakeAccountService service;
    ApplicationStateSource appState;
    std::unique_ptr<SyncEngine> engine;
    FakeFileDialogs fileDialogs;
    BinaryMessenger messenger;
    QStringList signedIn;
    SettingsScreen* settings = nullptr;
};

TEST_F(AccountSettings, TurningSyncOnWhileSignedOutAndClosingTheLoginScreenLeavesItOff)
{
    ASSERT_TRUE(run(repository->setSyncEnabled(false)).ok());
    openSettings(std::nullopt);
    ASSERT_FALSE(settings->syncEnabled());
    QTest::mouseClick(settings->syncRow()->toggle(), Qt::LeftButton);
    auto* login = waitForTop<LoginScreen>();
    ASSERT_TRUE(login);
    // The switch stays pending while the login screen is open, because the answer depends on how
    // that screen ends.
    EXPECT_TRUE(settings->isSyncSettingBusy());
    // Ends the login without signing in, which must undo the pending change.
    login->finish();
    ASSERT_TRUE(waitUntil([this] { return !settings->isSyncSettingBusy(); }));
    EXPECT_FALSE(settings->syncEnabled());
    EXPECT_FALSE(settings->syncRow()->toggle()->isChecked());
    EXPECT_FALSE(settings->syncCardArea()->isVisible());
    // A failed read falls back to true here, so it fails the test instead of passing as "off".
    EXPECT_FALSE(run(repository->isSyncEnabled()).value.value_or(true));
    EXPECT_TRUE(signedIn.isEmpty());
}

TEST_F(AccountSettings, SigningInFromTheCardThroughVerificationReturnsToSettingsSignedIn)
{
    // An unverified user makes the login go on to the code step before it can succeed.
    service.addUser(kEmail, kPassword, /*verified=*/false);
    openSettings(std::nullopt);
    ASSERT_TRUE(card());
    ASSERT_TRUE(waitUntil([this] { return card()->titleLabel()->text() == u"登录后开始同步"_s; }));
    QTest::mouseClick(card()->actionButton(), Qt::LeftButton);
    ASSERT_TRUE(signInWithVerification(kEmail, kPassword,
                                       QString::fromLatin1(FakeAccountService::kVerificationCode)));
    ASSERT_TRUE(waitUntil([this] { return stack->top() == settings; }));
    ASSERT_TRUE(waitUntil([this] { return settings->signedInEmail() == kEmail; }));
    // Comparing the whole list also proves that the callback ran once, not twice.
    EXPECT_EQ(signedIn, QStringList{kEmail});
    EXPECT_EQ(settings->accountRow()->title(), kEmail);
    ASSERT_TRUE(waitUntil([this] { return card()->titleLabel()->text() == u"已与云端同步"_s; }));
    EXPECT_TRUE(run(repository->isSyncEnabled()).value.value_or(false));
}

TEST_F(AccountSettings, TurningSyncOnWhileSignedInKeepsTheSwitchDisabledUntilTheFirstRunHasFinished)
{
    service.addUser(kEmail, kPassword);
    // Session and setting are both written before the page opens, so it starts signed in with sync
    // off.
    ASSERT_TRUE(run(repository->saveSession(service.issueToken(kEmail), kEmail)).ok());
    ASSERT_TRUE(run(repository->setSyncEnabled(false)).ok());
    openSettings(kEmail);
    // Slowing the account fetch keeps the first run going long enough to observe the disabled
    // switch. It has to be scripted before the click that starts the run.
    service.script("GET", u"/api/accounts"_s, FakeAccountService::delayedDefault(400), -1);
    QTest::mouseClick(settings->syncRow()->toggle(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([this] { return engine->running(); }));
    EXPECT_FALSE(settings->syncRow()->toggle()->isEnabled());
    EXPECT_TRUE(settings->syncCardArea()->isVisible());
    ASSERT_TRUE(waitUntil([this] { return !settings->isSyncSettingBusy(); }));
    // Busy may clear only after the run has ended, so the engine must already be idle here without
    // another wait.
    EXPECT_FALSE(engine->running());
    EXPECT_TRUE(settings->syncRow()->toggle()->isEnabled());
    EXPECT_TRUE(settings->syncEnabled());
    EXPECT_EQ(card()->titleLabel()->text(), u"已与云端同步"_s);
}

TEST_F(AccountSettings, ChangePasswordRowOpensTheChangePasswordScreenWhenSignedIn)
{
    service.addUser(kEmail, kPassword);
    ASSERT_TRUE(run(repository->saveSession(service.issueToken(kEmail), kEmail)).ok());
    openSettings(kEmail);
    // Emits the row's signal directly, so this covers what activation leads to and not the mouse
    // handling.
    Q_EMIT settings->passwordRow()->activated();
    auto* page = waitForTop<ChangePasswordScreen>();
    ASSERT_TRUE(page);
    page->finish();
    ASSERT_TRUE(waitUntil([this] { return stack->top() == settings; }));
}

} // namespace
} // namespace quillo::test
