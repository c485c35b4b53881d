/*
 * Drives the app's root widget through start-up, sign-in changes and the update gate, and checks
 * which screen it ends on. Each test prepares a store in a temporary directory and the answers of
 * a fake service, then builds a context, takes its services, replaces some of them if needed, and
 * shows the root built from them. Start-up goes on in the event loop after that, so tests wait for
 * a screen or a recorded request before they look at results. Preparation has to come before the
 * root is started, because the store file and the claim function are picked up from there on.
 */
#include "app/shell/AppRoot.h"

#include "app/platform/DeviceInfo.h"
#include "app/platform/PackageInfo.h"
#include "app/platform/PluginKeys.h"
#include "app/platform/UrlLauncher.h"
#include "app/screens/HomeScreen.h"
#include "app/shell/AppContext.h"
#include "app/shell/MessageDialog.h"
#include "app/shell/NavigationStack.h"
#include "app/shell/NoticeBanner.h"
#include "app/shell/StartupErrorScreen.h"
#include "app/shell/Theme.h"
#include "app/shell/UpdateGateScreen.h"
#include "app/vault/VaultRepository.h"
#include "embedding/BinaryMessenger.h"
#include "embedding/PluginRegistry.h"
#include "tests/support/Await.h"
#include "tests/support/FakeAccountService.h"
#include "tests/support/LogCapture.h"

#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

using namespace quillo;
using test::FakeAccountService;
using test::LogCapture;

namespace {

struct FakeDeviceInfo : DeviceInfo
{
    DeviceFacts deviceFacts() override
    {
        DeviceFacts facts;
        facts.architecture = QStringLiteral("x86_64");
        facts.modelIdentifier = QStringLiteral("Test Machine");
        facts.osName = QStringLiteral("Debian GNU/Linux");
        facts.osVersion = QStringLiteral("12");
        facts.activeProcessors = 2;
        // 1 << 30 is 1073741824 bytes, 1 GiB, and still fits the int it is computed in; a larger
        // size would need a 64-bit operand.
        facts.memoryBytes = 1 << 30;
        facts.hostname = QStringLiteral("test-host");
        facts.locale = QStringLiteral("zh_CN");
        return facts;
    }
    // 480 minutes are eight hours.
    qint64 timezoneOffsetMinutes() override { return 480; }
};

struct FakePackageInfo : PackageInfo
{
    PackageInformation packageInformation() override
    {
        return {QStringLiteral("Quillo"), QStringLiteral("quillo"), QStringLiteral("1.0.0"),
                QStringLiteral("7")};
    }
};

// The test and the plugin registry share one instance, so flipping succeed in the middle of a test
// changes the outcome of the next click.
struct FakeUrlLauncher : UrlLauncher
{
    bool openUrl(const QUrl& url) override
    {
        opened.append(url);
        return succeed;
    }
    QList<QUrl> opened;
    bool succeed = true;
};

const QString storedEmail = QStringLiteral("stored@example.com");

class AppRootTest : public ::testing::Test
{
protected:
    // Registers the platform fakes before any context exists, since start() and build() pass the
    // registry on as it is. The theme is applied to qApp, so a QApplication must exist before the
    // first fixture is built. The service knows one user, alice; a token that it did not issue is
    // rejected.
    AppRootTest()
    {
        applyTheme(*qApp);
        registry.registerPlugin<DeviceInfo>(PluginKeys::deviceInfo(), std::make_shared<FakeDeviceInfo>());
        registry.registerPlugin<PackageInfo>(PluginKeys::packageInfo(), std::make_shared<FakePackageInfo>());
        registry.registerPlugin<UrlLauncher>(PluginKeys::urlLauncher(), launcher);
        service.addUser(QStringLiteral("alice@example.com"), QStringLiteral("pw-123456"));
    }

    // Writes a session into the store the way a sign-in does, before the app starts.
    void storeSession(const QString& token, const QString& email)
    {
        // Both objects end with this method, before start() opens its own store on the same
        // directory. Call it before start(), not while the app is running.
        LocalStore store(LocalStore::fixedDirectory(dir.path()), &VaultRepository::migrateVaults);
        VaultRepository repository(store);
        // A failed ASSERT leaves only this helper: the test is marked as failed, but the caller
        // carries on.
        ASSERT_TRUE(test::run(repository.saveSession(token, email)).ok());
    }
    QString storeFile() const { return dir.path() + QStringLiteral("/tessaro/tessaro_storage.json"); }
    void writeStoreFile(const QByteArray& bytes)
    {
        // QFile::open does not create folders, and the app may not have run yet to make this one.
        QDir(dir.path()).mkpath(QStringLiteral("tessaro"));
        QFile file(storeFile());
        // Truncating matters when a broken file is repaired: "{}" must replace the longer old
        // content, not just its first two bytes. The file is closed when the method returns, which
        // flushes it before the app reads it.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    }

    // Builds the root over the store with the given service address and shows it.
    AppRoot* start(const QString& baseUrl, const std::function<void(AppRoot::Services&)>& adjust = {})
    {
        AppContext::Settings settings;
        settings.version = QStringLiteral("1.0.0");
        settings.serviceBaseUrl = baseUrl;
        settings.timeouts.currentUser = std::chrono::milliseconds(2000);
        settings.storeDirectory = LocalStore::fixedDirectory(dir.path());
        settings.messenger = &messenger;
        settings.plugins = &registry;
        // The function is copied here, so a test has to assign claimStore before start(). What the
        // function captures by reference can still change later, which is how a refused claim is
        // made to succeed on retry.
        settings.claimStore = claimStore;
        context = std::make_unique<AppContext>(std::move(settings));
        AppRoot::Services services = context->rootServices();
        // Runs after the context has filled in the services and before the root takes them, so a
        // test can replace one outright or wrap the original.
        if (adjust) adjust(services);
        root = std::make_unique<AppRoot>(std::move(services));
        root->resize(1000, 720);
        // Returns with start-up still pending; the work happens once the test lets the event loop
        // run.
        root->show();
        return root.get();
    }

    // Looks at the current state, not at a change. If the root is already on the wanted screen
    // this returns at once, so a retry that ends on the same screen must be awaited by other
    // means, such as signal or request counts.
    bool waitForScreen(AppRoot::Screen screen)
    {
        return test::waitUntil([&] { return root->currentScreen() == screen; });
    }

    // Hidden buttons are skipped, so one left on a page that is not showing does not match.
    // Returns nullptr when there is no match, and callers pass the result straight to a mouse
    // click, so wait for the right screen first.
    QPushButton* visibleButton(const QString& text) const
    {
        for (QPushButton* button : root->findChildren<QPushButton*>()) {
            if (button->text() == text && button->isVisible()) return button;
        }
        return nullptr;
    }

    // Members are destroyed from the bottom up: the root goes before the context whose services it
    // uses, and both go before the registry, the messenger, the service and the directory. The
    // registry is also built from the messenger, which must therefore stay above it.
    QTemporaryDir dir;
    std::shared_ptr<FakeUrlLauncher> launcher = std::make_shared<FakeUrlLauncher>();
    FakeAccountService service;
    BinaryMessenger messenger;
    PluginRegistry registry{messenger};
    std::unique_ptr<AppContext> context;
    std::unique_ptr<AppRoot> root;
    std::function<std::optional<QString>()> claimStore;
};

// A port on which nothing listens: every request fails at once with a refused connection.
QString unreachable() { return QStringLiteral("http://127.0.0.1:9"); }

TEST_F(AppRootTest, WithoutNetworkHomeIsReachedAndOnlyTheUpdateFailureIsLogged)
{
    storeSession(QStringLiteral("token-offline"), storedEmail);
    // Created before the start, so that lines logged during start-up are captured too.
    LogCapture log;
    start(unreachable());
    // No event loop has run since the root was shown, so it is still on its first screen.
    EXPECT_EQ(root->currentScreen(), AppRoot::Screen::Loading);
    ASSERT_TRUE(waitForScreen(AppRoot::Screen::Home));
    // With the service out of reach nothing contradicts the stored token, so the user stays signed
    // in with the stored e-mail.
    EXPECT_TRUE(root->isSignedIn());
    EXPECT_EQ(root->userEmail(), std::optional<QString>(storedEmail));
    EXPECT_FALSE(root->startupError().has_value());
    EXPECT_FALSE(root->forcedUpdate().has_value());
    EXPECT_EQ(log.linesStartingWith(QStringLiteral("Mandatory update check failed: ")).size(), 1);
    // An unconfirmed token sends no device report, and the token never reaches the log.
    EXPECT_TRUE(log.linesStartingWith(QStringLiteral("Device report failed: ")).isEmpty());
    for (const QString& line : log.lines())
        EXPECT_FALSE(line.contains(QStringLiteral("token-offline")));
}

// Notes the paints of the busy indicator's page and the first start-up steps, in order.
class AppRootStartOrderTest : public AppRootTest
{
protected:
    struct PaintJournal : QObject
    {
        explicit PaintJournal(QStringList& journal) : journal(journal) {}
        bool eventFilter(QObject*, QEvent* event) override
        {
            // Returning false lets an event through to the page. Paints are the only events noted,
            // and the only ones that swallow can stop.
            if (event->type() != QEvent::Paint) return false;
            journal.append(QStringLiteral("paint"));
            return swallow; // a page whose paints never arrive, as in a minimised window
        }
        QStringList& journal;
        bool swallow = false;
    };

    // Builds the root (not shown yet) with its sync engine start and update check journaled.
    void build(std::chrono::milliseconds startWithoutPaint)
    {
        // Like start(), but the root is left hidden so that a test can look at the moment of
        // showing. The service is unreachable, so the update check fails quickly and start-up goes
        // on to home. startWithoutPaint is how long the root waits for a first paint before it
        // starts anyway.
        AppContext::Settings settings;
        settings.serviceBaseUrl = unreachable();
        settings.storeDirectory = LocalStore::fixedDirectory(dir.path());
        settings.messenger = &messenger;
        settings.plugins = &registry;
        context = std::make_unique<AppContext>(std::move(settings));
        AppRoot::Services services = context->rootServices();
        services.startWithoutPaint = startWithoutPaint;
        // The original is captured before the assignment replaces it. The wrapper notes the step
        // and then calls on, so the real engine still starts.
        services.startSyncEngine = [this, start = services.startSyncEngine] {
            journal.append(QStringLiteral("sync engine"));
            start();
        };
        services.checkForUpdate = [this, check = services.checkForUpdate](QString version) {
            journal.append(QStringLiteral("update check"));
            return check(std::move(version));
        };
        // Replaced, not wrapped: the tests need the moment of the call, not its effect. The delay
        // of 10 ms below keeps the wait short.
        services.releaseStartupMemory = [this] { journal.append(QStringLiteral("release memory")); };
        services.releaseStartupMemoryAfter = std::chrono::milliseconds(10);
        root = std::make_unique<AppRoot>(std::move(services));
        // Qt asks the filter installed last first, so a paint is journaled before a filter that
        // the root installed while it was being built can react to it.
        root->currentWidget()->installEventFilter(&paints); // the busy indicator's page
        root->resize(1000, 720);
    }

    QStringList journal;
    // Must stay below journal, since it is built with a reference to it.
    PaintJournal paints{journal};
};

TEST_F(AppRootStartOrderTest, TheBusyIndicatorIsPaintedBeforeAnyStartUpWork)
{
    // The 60 seconds keep the fallback timer out of the way, so it is the paint that sets start-up
    // going.
    build(std::chrono::milliseconds(60000));
    root->show();
    // Showing did nothing else: the store is not even read (a first read would create it).
    EXPECT_TRUE(journal.isEmpty());
    EXPECT_FALSE(QFileInfo::exists(storeFile()));
    ASSERT_TRUE(waitForScreen(AppRoot::Screen::Home));
    ASSERT_FALSE(journal.isEmpty());
    EXPECT_EQ(journal.first(), QStringLiteral("paint"));
    // indexOf gives -1 for a missing entry, which would pass the less-than check below; this line
    // rules that out.
    EXPECT_GE(journal.indexOf(QStringLiteral("sync engine")), 0);
    EXPECT_LT(journal.indexOf(QStringLiteral("sync engine")),
              journal.indexOf(QStringLiteral("update check")));
}

TEST_F(AppRootStartOrderTest, AWindowThatIsNeverPaintedStillStartsAfterTheWait)
{
    build(std::chrono::milliseconds(20));
    root->show();
    // In front of the root's own filter: the page's paints stop here.
    paints.swallow = true;
    // Installing the filter again puts it first in line. The test above shows that show() delivers
    // no paint by itself, so the first one is still to come and will be swallowed. That leaves the
    // 20 ms timer as the way to start.
    root->currentWidget()->removeEventFilter(&paints);
    root->currentWidget()->installEventFilter(&paints);
    ASSERT_TRUE(waitForScreen(AppRoot::Screen::Home));
    // Swallowed paints are journaled as well and may stand before or between the steps. Only the
    // first two steps are compared, because the memory release may follow them.
    journal.removeAll(QStringLiteral("paint"));
    EXPECT_EQ(journal.mid(0, 2),
              (QStringList{QStringLiteral("sync engine"), QStringLiteral("update check")}));
}

TEST_F(AppRootStartOrderTest, TheStartUpMemoryIsReleasedOnceTheHomeScreenHasItsAccounts)
{
    build(std::chrono::milliseconds(60000));
    root->show();
    ASSERT_TRUE(waitForScreen(AppRoot::Screen::Home));
    // The release comes on a timer after the home screen is reached, so it needs a wait of its
    // own.
    ASSERT_TRUE(test::waitUntil([&] { return journal.contains(QStringLiteral("release memory")); }));
    EXPECT_GT(journal.indexOf(QStringLiteral("release memory")),
              journal.indexOf(QStringLiteral("update check")));
    // Once: going back to the home screen later does not release again.
    root->hide();
    root->show();
    // Longer than the 10 ms release delay, so a second release would have had time to show up.
    test::spinFor(20);
    EXPECT_EQ(journal.count(QStringLiteral("release memory")), 1);
}

TEST_F(AppRootTest, AConfirmedTokenSignsInWithTheServicesEmailAndReportsTheDevice)
{
    const QString token = service.issueToken(QStringLiteral("alice@example.com"));
    storeSession(token, storedEmail); // the stored e-mail differs: the service's answer must win
    start(service.baseUrl());
    ASSERT_TRUE(waitForScreen(AppRoot::Screen::Home));
    EXPECT_TRUE(root->isSignedIn());
    EXPECT_EQ(root->userEmail(), std::optional<QString>(QStringLiteral("alice@example.com")));
    // Reaching home does not mean the report has been sent, so the request is awaited separately.
    ASSERT_TRUE(test::waitUntil(
        [&] { return !service.requests("PUT", QStringLiteral("/api/devices/current")).isEmpty(); }));
    const auto report = service.requests("PUT", QStringLiteral("/api/devices/current")).first();
    EXPECT_TRUE(report.header("Authorization") == std::optional<QByteArray>("Bearer " + token.toUtf8()));
}

TEST_F(AppRootTest, ARejectedTokenKeepsTheStoredEmail)
{
    storeSession(QStringLiteral("expired-token"), storedEmail);
    start(service.baseUrl());
    ASSERT_TRUE(waitForScreen(AppRoot::Screen::Home));
    EXPECT_TRUE(root->isSignedIn());
    EXPECT_EQ(root->userEmail(), std::optional<QString>(storedEmail));
    // The service is asked about the token once; the rejection is not followed by another try.
    EXPECT_EQ(service.requests("GET", QStringLiteral("/api/auth/me")).size(), 1);
    // An absence cannot be waited for, so a report gets 100 ms to turn up before the check that
    // there is none.
    test::spinFor(100);
    EXPECT_TRUE(service.requests("PUT", QStringLiteral("/api/devices/current")).isEmpty());
}

TEST_F(AppRootTest, WithoutATokenTheUserIsSignedOutAndTheDeviceIsReportedAnonymously)
{
    start(service.baseUrl());
    ASSERT_TRUE(waitForScreen(AppRoot::Screen::Home));
    EXPECT_FALSE(root->isSignedIn());
    EXPECT_FALSE(root->userEmail().has_value());
    // Without a token there is nothing to confirm, so the user request is skipped, while the
    // device report still goes out without an Authorization header.
    EXPECT_TRUE(service.requests("GET", QStringLiteral("/api/auth/me")).isEmpty());
    ASSERT_TRUE(test::waitUntil(
        [&] { return !service.requests("PUT", QStringLiteral("/api/devices/current")).isEmpty(); }));
    EXPECT_FALSE(service.requests("PUT", QStringLiteral("/api/devices/current"))
                     .first()
                     .header("Authorization")
                     .has_value());
}

TEST_F(AppRootTest, AnUnreadableStoreShowsTheErrorUntilRetryAfterRepair)
{
    // JSON that breaks off inside an array, so the file exists but cannot be parsed.
    writeStoreFile("{ \"accounts_list_v1\": [ unfinished");
    start(service.baseUrl());
    ASSERT_TRUE(waitForScreen(AppRoot::Screen::StartupError));
    auto* errorScreen = qobject_cast<StartupErrorScreen*>(root->currentWidget());
    ASSERT_NE(errorScreen, nullptr);
    // A desktop text: what to check (folder, permissions, free space) and where the file is.
    for (const QString& part :
         {QStringLiteral("文件夹"), QStringLiteral("读写"), QStringLiteral("可用空间"), storeFile()})
        EXPECT_TRUE(errorScreen->message().contains(part)) << part.toStdString();
    EXPECT_FALSE(errorScreen->message().contains(QStringLiteral("浏览器")));

    // Still broken: "重试" goes through loading and comes back to the error.
    QSignalSpy screens(root.get(), &AppRoot::screenChanged);
    QTest::mouseClick(visibleButton(QStringLiteral("重试")), Qt::LeftButton);
    // Waiting for the error screen would succeed at once, as it is already showing. Counting two
    // signals proves that the retry really ran: loading first, then the error again.
    ASSERT_TRUE(test::waitUntil([&] { return screens.size() == 2; }));
    EXPECT_EQ(screens.at(0).at(0).value<AppRoot::Screen>(), AppRoot::Screen::Loading);
    EXPECT_EQ(screens.at(1).at(0).value<AppRoot::Screen>(), AppRoot::Screen::StartupError);

    // An empty object is a valid store, and the retry reads the file afresh, so the app recovers
    // without a restart.
    writeStoreFile("{}");
    QTest::mouseClick(visibleButton(QStringLiteral("重试")), Qt::LeftButton);
    ASSERT_TRUE(waitForScreen(AppRoot::Screen::Home));
    EXPECT_FALSE(root->startupError().has_value());
}

TEST_F(AppRootTest, AForcedUpdateShowsTheGateUntilARecheckClearsIt)
{
    service.setUpdateAnswer(200,
                            R"({"latest_version":"1.4.0","has_update":true,"force_update":true,)"
                            R"("download_url":"https://quillo.app/download","release_notes":"重要修复\n"})");
    start(service.baseUrl());
    ASSERT_TRUE(waitForScreen(AppRoot::Screen::UpdateGate));
    auto* gate = qobject_cast<UpdateGateScreen*>(root->currentWidget());
    ASSERT_NE(gate, nullptr);
    // The answer names no minimum version, so the latest, 1.4.0, fills that line, and the line
    // break at the end of the notes is trimmed.
    EXPECT_EQ(gate->body(), QStringLiteral("当前版本：1.0.0\n最低支持版本：1.4.0\n下载地址：https://"
                                           "quillo.app/download\n更新说明：重要修复"));
    EXPECT_NE(visibleButton(QStringLiteral("打开下载地址")), nullptr);

    // A re-check that fails keeps the gate.
    service.script("POST", QStringLiteral("/api/app/update-check"),
                   FakeAccountService::json(503, R"({"detail":"维护中"})"));
    QTest::mouseClick(visibleButton(QStringLiteral("我已更新，重新检查")), Qt::LeftButton);
    // The first request was the one made at start-up, so the second is this click. The screen is
    // not meant to change and cannot be used as the signal; the pause that follows lets the failed
    // answer be handled.
    ASSERT_TRUE(test::waitUntil(
        [&] { return service.requests("POST", QStringLiteral("/api/app/update-check")).size() == 2; }));
    test::spinFor(100);
    EXPECT_EQ(root->currentScreen(), AppRoot::Screen::UpdateGate);

    // A re-check that is no longer forced leaves it for home.
    service.setUpdateAnswer(200, R"({"latest_version":"1.4.0","has_update":true,"force_update":false})");
    QTest::mouseClick(visibleButton(QStringLiteral("我已更新，重新检查")), Qt::LeftButton);
    // The new answer still has has_update true: an available update does not hold the gate, a
    // forced one does.
    ASSERT_TRUE(waitForScreen(AppRoot::Screen::Home));
    EXPECT_FALSE(root->forcedUpdate().has_value());
}

TEST_F(AppRootTest, AGateWithoutAddressOffersOnlyTheRecheck)
{
    // A numeric version is shown as the text "2", has_update false does not prevent the gate, and
    // an empty address leaves out the button that would open it.
    service.setUpdateAnswer(
        200, R"({"latest_version":2,"has_update":false,"force_update":true,"download_url":""})");
    start(service.baseUrl());
    ASSERT_TRUE(waitForScreen(AppRoot::Screen::UpdateGate));
    auto* gate = qobject_cast<UpdateGateScreen*>(root->currentWidget());
    ASSERT_NE(gate, nullptr);
    EXPECT_EQ(gate->body(), QStringLiteral("当前版本：1.0.0\n最低支持版本：2"));
    EXPECT_EQ(gate->openButton(), nullptr);
    EXPECT_EQ(visibleButton(QStringLiteral("打开下载地址")), nullptr);
    EXPECT_NE(visibleButton(QStringLiteral("我已更新，重新检查")), nullptr);
}

TEST_F(AppRootTest, AnUnreadableStoreShowsTheErrorBeforeAForcedUpdate)
{
    // Both problems are present at once. The store error takes the screen, while the forced update
    // is still remembered by the root.
    service.setUpdateAnswer(200, R"({"latest_version":"1.4.0","has_update":true,"force_update":true})");
    writeStoreFile("not json at all");
    start(service.baseUrl());
    ASSERT_TRUE(waitForScreen(AppRoot::Screen::StartupError));
    EXPECT_TRUE(root->forcedUpdate().has_value());
}

TEST_F(AppRootTest, AnHttpDownloadAddressIsRefusedWithAMessage)
{
    service.setUpdateAnswer(
        200,
        R"({"latest_version":"1.4.0","has_update":true,"force_update":true,"download_url":"http://quillo.app/dl"})");
    start(service.baseUrl());
    ASSERT_TRUE(waitForScreen(AppRoot::Screen::UpdateGate));
    QTest::mouseClick(visibleButton(QStringLiteral("打开下载地址")), Qt::LeftButton);
    MessageDialog* dialog = nullptr;
    // The predicate also stores the dialog it finds, so the pointer is valid for the checks below
    // once the wait succeeds.
    ASSERT_TRUE(test::waitUntil([&] { return (dialog = root->findChild<MessageDialog*>()) != nullptr; }));
    EXPECT_EQ(dialog->title(), QStringLiteral("无法打开下载地址"));
    EXPECT_EQ(dialog->message(), QStringLiteral("下载地址必须使用 HTTPS。"));
    // The address is refused before the platform launcher is asked.
    EXPECT_TRUE(launcher->opened.isEmpty());
}

TEST_F(AppRootTest, ADownloadAddressWithBlanksOpensAndAFailedOpenIsReported)
{
    service.setUpdateAnswer(
        200,
        R"({"latest_version":"1.4.0","has_update":true,"force_update":true,"download_url":"  https://quillo.app/dl \n"})");
    start(service.baseUrl());
    ASSERT_TRUE(waitForScreen(AppRoot::Screen::UpdateGate));
    QTest::mouseClick(visibleButton(QStringLiteral("打开下载地址")), Qt::LeftButton);
    // The blanks and the line break around the address are trimmed first, so the launcher receives
    // the bare URL.
    ASSERT_TRUE(test::waitUntil([&] { return launcher->opened.size() == 1; }));
    EXPECT_EQ(launcher->opened.first(), QUrl(QStringLiteral("https://quillo.app/dl")));
    // Gives an unwanted error dialog time to appear before its absence is checked.
    test::spinFor(50);
    EXPECT_EQ(root->findChild<MessageDialog*>(), nullptr);

    launcher->succeed = false;
    QTest::mouseClick(visibleButton(QStringLiteral("打开下载地址")), Qt::LeftButton);
    MessageDialog* dialog = nullptr;
    ASSERT_TRUE(test::waitUntil([&] { return (dialog = root->findChild<MessageDialog*>()) != nullptr; }));
    EXPECT_EQ(dialog->message(), QStringLiteral("无法打开下载地址。"));
    // The gate stays whatever happens with the address.
    EXPECT_EQ(root->currentScreen(), AppRoot::Screen::UpdateGate);
}

TEST_F(AppRootTest, SigningOutKeepsTheVaultAndSigningInAsksForASync)
{
    storeSession(QStringLiteral("token-offline"), storedEmail);
    std::vector<bool> syncRequests;
    // requestSync is replaced outright, so requests are recorded and no sync is run through it.
    // The list is declared before the start because the lambda holds a reference to it.
    start(unreachable(),
          [&](AppRoot::Services& s) { s.requestSync = [&](bool force) { syncRequests.push_back(force); }; });
    ASSERT_TRUE(waitForScreen(AppRoot::Screen::Home));
    ASSERT_TRUE(root->isSignedIn());
    Account account;
    account.id = newAccountId();
    account.issuer = QStringLiteral("GitHub");
    account.name = QStringLiteral("alice");
    account.secret = QStringLiteral("JBFHX9CSUMMI2IFV");
    ASSERT_TRUE(test::run(context->repository().saveAccount(account)).ok());

    ASSERT_TRUE(test::run(root->handleSignOut()).ok());
    EXPECT_FALSE(root->isSignedIn());
    EXPECT_FALSE(root->userEmail().has_value());
    EXPECT_EQ(root->currentScreen(), AppRoot::Screen::Home);
    const auto accounts = test::run(context->repository().loadAccounts());
    ASSERT_TRUE(accounts.ok());
    // Signing out removes the session, not the accounts: the one saved above is still loaded.
    EXPECT_EQ(accounts.value->size(), 1);
    const auto token =
        test::run(context->repository().readString(QString::fromLatin1(StoreKeys::accessToken)));
    ASSERT_TRUE(token.ok());
    // The read itself succeeds and the inner optional is empty, which means that no token is
    // stored, as opposed to a failed read.
    EXPECT_FALSE(token.value->has_value());

    // Drops requests made during start-up and sign-out, so that the comparison below sees those
    // caused by signing in: exactly one, with force set.
    syncRequests.clear();
    root->handleSignedIn(QStringLiteral("bob@example.com"));
    EXPECT_TRUE(root->isSignedIn());
    EXPECT_EQ(root->userEmail(), std::optional<QString>(QStringLiteral("bob@example.com")));
    EXPECT_EQ(syncRequests, std::vector<bool>{true});
}

TEST_F(AppRootTest, TheSyncEngineStartsWithTheRootAndFollowsTheForeground)
{
    start(unreachable());
    ASSERT_TRUE(waitForScreen(AppRoot::Screen::Home));
    SyncEngine& engine = context->syncEngine();
    EXPECT_TRUE(engine.isStarted());
    // Emits the application's signal by hand, as Qt would when the window loses focus, so the test
    // does not depend on a window manager.
    Q_EMIT qApp->applicationStateChanged(Qt::ApplicationInactive);
    EXPECT_FALSE(engine.isForeground());
    Q_EMIT qApp->applicationStateChanged(Qt::ApplicationActive);
    EXPECT_TRUE(engine.isForeground());
    // Destroying the root stops the engine. The engine belongs to the context, which is still
    // alive, so the reference stays valid for the check.
    root.reset();
    EXPECT_FALSE(engine.isStarted());
}

TEST_F(AppRootTest, AStoreThatCannotBeClaimedShowsTheReasonAndRetriesTheClaim)
{
    // The host's lock on an unwritable data directory: its reason on the start-up error screen, and the
    // store left alone until a retry succeeds.
    int claims = 0;
    // An empty optional means that the store is claimed and a text is the reason for a refusal.
    // The lambda reads this variable on every call, so resetting it below lets the next claim
    // succeed.
    std::optional<QString> refusal = QStringLiteral("无法打开锁文件 /data/quillo.lock：Permission denied");
    claimStore = [&]() -> std::optional<QString> {
        ++claims;
        return refusal;
    };
    start(service.baseUrl());
    ASSERT_TRUE(waitForScreen(AppRoot::Screen::StartupError));
    auto* errorScreen = qobject_cast<StartupErrorScreen*>(root->currentWidget());
    ASSERT_NE(errorScreen, nullptr);
    EXPECT_TRUE(errorScreen->detail().contains(QStringLiteral("Permission denied")));
    // While the claim is refused, the store file is not even created.
    EXPECT_FALSE(QFileInfo::exists(storeFile()));

    refusal.reset();
    QTest::mouseClick(visibleButton(QStringLiteral("重试")), Qt::LeftButton);
    ASSERT_TRUE(waitForScreen(AppRoot::Screen::Home));
    // One claim at the start and one for the retry.
    EXPECT_EQ(claims, 2);
    EXPECT_TRUE(QFileInfo::exists(storeFile())); // written now that the store is claimed
    EXPECT_TRUE(root->startupErrorDetail().isEmpty());
}

TEST_F(AppRootTest, TheSyncEngineStartsOnlyOnceTheStoreIsClaimed)
{
    // Its first run records into the store; before the claim that write would fail (or race another writer).
    QStringList journal;
    std::optional<QString> refusal = QStringLiteral("无法打开锁文件 /data/quillo.lock：Permission denied");
    claimStore = [&]() -> std::optional<QString> {
        journal.append(QStringLiteral("claim"));
        return refusal;
    };
    start(service.baseUrl(), [&journal](AppRoot::Services& services) {
        // The wrapper notes the step and then starts the real engine, so the journal shows the
        // start in its true place among the claims.
        services.startSyncEngine = [&journal, startEngine = services.startSyncEngine] {
            journal.append(QStringLiteral("sync engine"));
            startEngine();
        };
    });
    ASSERT_TRUE(waitForScreen(AppRoot::Screen::StartupError));
    // Comparing the whole list also proves that the engine did not start behind the error screen.
    EXPECT_EQ(journal, QStringList{QStringLiteral("claim")});

    refusal.reset();
    QTest::mouseClick(visibleButton(QStringLiteral("重试")), Qt::LeftButton);
    ASSERT_TRUE(waitForScreen(AppRoot::Screen::Home));
    // The refused claim, the granted one, and then a single engine start.
    EXPECT_EQ(journal,
              (QStringList{QStringLiteral("claim"), QStringLiteral("claim"), QStringLiteral("sync engine")}));
}

TEST_F(AppRootTest, TheHomeScreenShowsWhatTheFirstSyncTookAway)
{
    // Three accounts the service held; now it lists none. The first sync of the start ends before the home
    // screen exists, and its notice must still reach it.
    const QString email = QStringLiteral("alice@example.com");
    const QString token = service.issueToken(email);
    {
        // The inner block closes this store before the app opens the same file.
        LocalStore store(LocalStore::fixedDirectory(dir.path()), &VaultRepository::migrateVaults);
        VaultRepository repository(store);
        ASSERT_TRUE(test::run(repository.saveSession(token, email)).ok());
        QList<Account> vault;
        for (const char* id : {"a", "b", "c"}) {
            Account account;
            account.id = QString::fromLatin1(id);
            account.name = QStringLiteral("me");
            account.secret = QStringLiteral("JBFHX9CSUMMI2IFV");
            vault.append(account);
        }
        ASSERT_TRUE(test::run(repository.saveAccounts(vault)).ok());
        const SyncSnapshot snapshot = *test::run(repository.syncSnapshot()).value;
        // Accounts saved locally wait as pending changes. Marking each as pushed makes the store
        // treat them as known to the service; left pending, they would be new local accounts to
        // upload, not accounts that the service has removed.
        for (const PendingChange& change : snapshot.pendingChanges)
            ASSERT_TRUE(test::run(repository.markChangePushed(snapshot, change)).ok());
        ASSERT_TRUE(
            test::run(repository.applyServerAccounts(*test::run(repository.syncSnapshot()).value, vault))
                .ok());
    }
    start(service.baseUrl());
    ASSERT_TRUE(waitForScreen(AppRoot::Screen::Home));
    auto* home = root->findChild<HomeScreen*>();
    ASSERT_NE(home, nullptr);
    // The notice may become visible after the home screen itself, so it is awaited.
    ASSERT_TRUE(test::waitUntil([&] { return home->notice()->isVisible(); }));
    EXPECT_TRUE(home->notice()->message().startsWith(QStringLiteral("同步删除了 3 个账户，可从备份恢复")))
        << home->notice()->message().toStdString();
}

TEST_F(AppRootTest, AnAccountOfTheWrongShapeShowsTheStoreErrorWithItsMessage)
{
    // Valid JSON with a wrong type inside: digits is the text "6" where a number is needed. The
    // account list is itself JSON held in a string, hence the escaped quotes.
    writeStoreFile(
        R"({"accounts_list_v1": "[{\"id\":\"a\",\"name\":\"n\",\"secret\":\"JBSWY3DPEHPK3PXP\",\"digits\":\"6\"}]",)"
        R"( "account_vaults_v2": {}, "active_vault_owner_v2": ""})");
    start(service.baseUrl());
    ASSERT_TRUE(waitForScreen(AppRoot::Screen::StartupError));
    auto* errorScreen = qobject_cast<StartupErrorScreen*>(root->currentWidget());
    ASSERT_NE(errorScreen, nullptr);
    // The detail names the offending field, so the cause can be found in the file.
    EXPECT_TRUE(errorScreen->detail().contains(QStringLiteral("digits")))
        << errorScreen->detail().toStdString();
    EXPECT_NE(visibleButton(QStringLiteral("重试")), nullptr);

    writeStoreFile("{}");
    QTest::mouseClick(visibleButton(QStringLiteral("重试")), Qt::LeftButton);
    ASSERT_TRUE(waitForScreen(AppRoot::Screen::Home));
}

} // namespace
