// The window's side of a sealed store: the unlock page at start, the keyring first, and the locks (Ctrl+L,
// idleness on a hand-moved clock, the desktop session's signal on a private bus).
#include "app/common/Errors.h"
#include "app/screens/AccountListModel.h"
#include "app/screens/HomeScreen.h"
#include "app/screens/UnlockScreen.h"
#include "app/screens/VaultProtection.h"
#include "app/shell/AppContext.h"
#include "app/shell/AppRoot.h"
#include "app/shell/InputRow.h"
#include "app/shell/LockPolicy.h"
#include "app/shell/NavigationStack.h"
#include "app/shell/SessionLockWatcher.h"
#include "app/shell/Theme.h"
#include "app/vault/SealedEnvelope.h"
#include "app/vault/Totp.h"
#include "app/vault/VaultRepository.h"
#include "embedding/BinaryMessenger.h"
#include "embedding/PluginRegistry.h"
#include "tests/search/PrivateBus.h"
#include "tests/support/Await.h"
#include "tests/support/FakeKeyStore.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDBusMessage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

using namespace quillo;
using test::FakeKeyStore;

namespace {

// The same cost goes to the store that seedSealed() writes and to the settings that start() hands
// the context, so sealing and unlocking do little key-derivation work in each test.
const crypto::KdfCost cheap{1, 64 * 1024};
const QString password = QStringLiteral("correct horse 1");
const QString secret = QStringLiteral("JBFHX9CSUMMI2IFV");
// Nothing listens there: the update check fails at once.
const QString unreachable = QStringLiteral("http://127.0.0.1:9");

// Each test gets a new directory, clock and keyring. It seeds a store or leaves the directory
// empty, calls start(), and then drives the real window through its widgets.
class VaultLockTest : public ::testing::Test
{
protected:
    // gtest builds the fixture anew for each test, and qApp has to exist by then, so the program's
    // main must create the QApplication first.
    VaultLockTest() { applyTheme(*qApp); }
    ~VaultLockTest() override
    {
        // The root goes before the context, because its services come from the context and two of
        // them call context->store().
        root.reset();
        context.reset();
    }

    // A store with one account, sealed under `password`, remembered in the keyring when asked.
    void seedSealed(bool remembered)
    {
        // The store and the repository are locals, so they are gone before start() opens the same
        // directory through the context.
        LocalStore store(LocalStore::fixedDirectory(dir.path()), &VaultRepository::migrateVaults);
        store.setKdfCost(cheap);
        VaultRepository repository(store);
        Account account;
        account.id = newAccountId();
        account.issuer = QStringLiteral("Acme");
        account.name = QStringLiteral("alice");
        account.secret = secret;
        accountId = account.id;
        // The account is written while the store is still unprotected; protect() follows, so the
        // store already has content when it is sealed. A failed ASSERT leaves only this helper,
        // not the calling test.
        ASSERT_TRUE(test::run(repository.saveAccount(account)).ok());
        store.protect(preparePasswordSlot(password.toStdString(), cheap));
        if (remembered) {
            const crypto::SecretBytes key = crypto::randomSecret(crypto::kKeyBytes);
            // Remembering takes two halves made from one random key: the bytes in the fake
            // keyring, filed under the store's path, and a keyring slot in the store itself.
            keyring->secrets.insert(*store.filePath(), QByteArray(key.view().data(), qsizetype(key.size())));
            store.addKeyringSlot(key);
        }
    }

    // Builds the context and the window over the fixture's directory, clock and keyring. `adjust`
    // runs last, so it can replace any service set here. The fixture keeps ownership of the
    // returned window.
    AppRoot* start(const std::function<void(AppRoot::Services&)>& adjust = {})
    {
        AppContext::Settings settings;
        settings.version = QStringLiteral("1.0.0");
        settings.serviceBaseUrl = unreachable;
        settings.storeDirectory = LocalStore::fixedDirectory(dir.path());
        settings.messenger = &messenger;
        settings.plugins = &registry;
        settings.clock = clock.clock();
        settings.keyStore = FakeKeyStore::factory(keyring);
        settings.kdfCost = cheap;
        context = std::make_unique<AppContext>(std::move(settings));
        AppRoot::Services services = context->rootServices();
        // This interval is real time while idleness is measured on the hand-moved clock, so a jump
        // of the clock is noticed after a few milliseconds of event loop.
        services.idleCheckInterval = std::chrono::milliseconds(5);
        // The init-capture takes the original function before the assignment replaces it; calling
        // services.restoreSignIn inside would not reach the original. The wrapper counts a call
        // made while the store is locked, then passes it on.
        services.restoreSignIn = [this, restore = services.restoreSignIn] {
            readsWhileLocked += context->store().isLocked() ? 1 : 0;
            return restore();
        };
        services.startSyncEngine = [this, startEngine = services.startSyncEngine] {
            readsWhileLocked += context->store().isLocked() ? 1 : 0;
            startEngine();
        };
        if (adjust) adjust(services);
        root = std::make_unique<AppRoot>(std::move(services));
        root->resize(1000, 720);
        root->show();
        root->activateWindow();
        // EXPECT and not ASSERT, because ASSERT needs a function that returns void. The window has
        // to be active for Qt to match window shortcuts sent by the tests.
        EXPECT_TRUE(QTest::qWaitForWindowActive(root.get()));
        return root.get();
    }

    // Gives up after the 5000 ms default of waitUntil() and then returns false.
    bool waitForScreen(AppRoot::Screen screen)
    {
        return test::waitUntil([&] { return root->currentScreen() == screen; });
    }

    // Null while there is no home stack or no home screen in it. The lookup is repeated on each
    // call because a lock destroys the screens, so a kept pointer would dangle.
    HomeScreen* home() const
    {
        return root->homeStack() ? root->homeStack()->findChild<HomeScreen*>() : nullptr;
    }

    // Call it only while the unlock page exists, as unlockScreen() is null before the page is
    // first shown. Clearing the field first keeps an earlier wrong attempt from being joined to
    // the new text.
    void typePassword(const QString& text)
    {
        QLineEdit* field = root->unlockScreen()->passwordField()->lineEdit();
        field->clear();
        QTest::keyClicks(field, text);
        QTest::keyClick(field, Qt::Key_Return);
    }

    // From the unlock page to the home screen with its account listed.
    void unlockWithPassword()
    {
        ASSERT_TRUE(waitForScreen(AppRoot::Screen::Locked));
        typePassword(password);
        ASSERT_TRUE(waitForScreen(AppRoot::Screen::Home));
        // Reaching Home is not enough, since the list may fill later; the one row is the account
        // from seedSealed().
        ASSERT_TRUE(test::waitUntil([&] { return home() && home()->listModel()->rowCount() == 1; }));
    }

    QTemporaryDir dir;
    ManualClock clock{1'700'000'000'000'000};
    // Shared with the key store that the factory makes, so a test can set its mode and read its
    // secrets and its count of requests.
    std::shared_ptr<FakeKeyStore::State> keyring = std::make_shared<FakeKeyStore::State>();
    // The messenger and the registry stand before the context, which gets their addresses; members
    // are destroyed in reverse order, so both outlive it.
    BinaryMessenger messenger;
    PluginRegistry registry{messenger};
    std::unique_ptr<AppContext> context;
    std::unique_ptr<AppRoot> root;
    QString accountId;
    // Raised by the wrappers in start() when sign-in is restored or the sync engine started on a
    // locked store; it has to stay 0.
    int readsWhileLocked = 0;
};

} // namespace

TEST_F(VaultLockTest, TheUnlockPageComesBeforeAnythingReadsTheStore)
{
    seedSealed(false);
    start();
    ASSERT_TRUE(waitForScreen(AppRoot::Screen::Locked));
    UnlockScreen* page = root->unlockScreen();
    EXPECT_FALSE(page->reasonLabel()->isVisible()); // no keyring slot: nothing to explain
    EXPECT_FALSE(page->rememberBox()->isChecked());

    // A wrong password must leave the page up with an error, and the right one must still work
    // afterwards.
    typePassword(QStringLiteral("not the password"));
    ASSERT_TRUE(test::waitUntil([&] { return page->errorLabel()->isVisible(); }));
    EXPECT_EQ(page->errorLabel()->text(), QStringLiteral("密码不正确"));
    EXPECT_EQ(root->currentScreen(), AppRoot::Screen::Locked);
    // The store has no keyring slot, so the keyring has nothing to give and is not asked.
    EXPECT_EQ(keyring->gets, 0);

    unlockWithPassword();
    EXPECT_EQ(readsWhileLocked, 0);
    EXPECT_TRUE(home()->lockButton()->isVisible());
    EXPECT_TRUE(root->lockPolicy()->isArmed());
    EXPECT_TRUE(keyring->secrets.isEmpty()); // the box was left unticked
}

TEST_F(VaultLockTest, ARememberedPasswordOpensAtStartButNeverAfterALock)
{
    seedSealed(true);
    start();
    // No password has been typed: the key in the fake keyring opened the store.
    ASSERT_TRUE(waitForScreen(AppRoot::Screen::Home));
    EXPECT_EQ(root->unlockScreen(), nullptr); // made only when it is shown
    EXPECT_EQ(keyring->gets, 1);

    QTest::keyClick(root.get(), Qt::Key_L, Qt::ControlModifier);
    ASSERT_TRUE(waitForScreen(AppRoot::Screen::Locked));
    EXPECT_TRUE(context->store().isLocked());
    EXPECT_EQ(root->homeStack(), nullptr);
    // Fifty milliseconds of running loop give an unwanted keyring request time to show up before
    // the count is compared.
    test::spinFor(50);
    EXPECT_EQ(keyring->gets, 1); // the keyring is not asked again
    // The box starts ticked here because the store still has its keyring slot; without a slot it
    // starts unticked, as the first test checks.
    EXPECT_TRUE(root->unlockScreen()->rememberBox()->isChecked());
    unlockWithPassword();
    EXPECT_EQ(keyring->gets, 1);
}

TEST_F(VaultLockTest, AKeyringThatNeverAnswersEndsOnThePasswordPageWithTheReason)
{
    seedSealed(true);
    // Both values are set before start(), since starting is what sends the request to the keyring.
    keyring->mode = FakeKeyStore::Mode::silent;
    keyring->delay = std::chrono::milliseconds(300);
    start();
    // Meanwhile the window is up and its loop runs (this wait runs in it).
    ASSERT_TRUE(test::waitUntil([&] { return keyring->gets == 1; }));
    // Between the request and its failure the window shows neither the password page nor the home
    // screen.
    EXPECT_EQ(root->currentScreen(), AppRoot::Screen::Loading);
    ASSERT_TRUE(waitForScreen(AppRoot::Screen::Locked));
    QLabel* reason = root->unlockScreen()->reasonLabel();
    EXPECT_TRUE(reason->isVisible());
    EXPECT_TRUE(reason->text().contains(QStringLiteral("没有及时回应"))) << reason->text().toStdString();
    unlockWithPassword();
}

TEST_F(VaultLockTest, IdlenessLocksAndTakesTheScreensAndTheCopiedCodeAlong)
{
    seedSealed(false);
    start();
    unlockWithPassword();
    ASSERT_TRUE(home()->copyCode(accountId));
    const QString code = QGuiApplication::clipboard()->text();
    EXPECT_EQ(code.size(), 6);
    // A QPointer turns null when its object is destroyed, so the wait below proves that the old
    // screen is gone and not just hidden.
    const QPointer<HomeScreen> shown = home();

    // Four minutes stay under the default limit and the fifth reaches it: 240,000 ms leaves the
    // window open, 300,000 ms locks it. The 30 ms spin leaves room for several idle checks at 5 ms
    // each.
    clock.advanceMillis(4 * 60'000);
    test::spinFor(30);
    EXPECT_EQ(root->currentScreen(), AppRoot::Screen::Home);
    clock.advanceMillis(60'000);
    ASSERT_TRUE(waitForScreen(AppRoot::Screen::Locked));
    ASSERT_TRUE(test::waitUntil([&] { return shown.isNull(); }));
    EXPECT_NE(QGuiApplication::clipboard()->text(), code);
    EXPECT_TRUE(context->store().isLocked());
    unlockWithPassword();
}

TEST_F(VaultLockTest, TheChosenIdleLimitIsKeptInTheStoreAndApplies)
{
    seedSealed(false);
    start();
    unlockWithPassword();
    ASSERT_TRUE(test::run(root->saveAutoLock(1)).ok());
    EXPECT_EQ(test::wait(context->repository().readString(QString::fromLatin1(StoreKeys::autoLockMinutes))),
              std::optional<QString>(QStringLiteral("1")));
    // One minute is enough now, while under the default limit four minutes were not.
    clock.advanceMillis(60'000);
    ASSERT_TRUE(waitForScreen(AppRoot::Screen::Locked));
}

TEST_F(VaultLockTest, TheSessionLockSignalLocks)
{
    test::PrivateBus bus;
    if (!bus.isRunning()) GTEST_SKIP() << "dbus-daemon is not installed";
    // The watcher and the sender have a connection each, so the signal really crosses the bus.
    QDBusConnection watcherBus = bus.connect(QStringLiteral("watcher"));
    QDBusConnection logind = bus.connect(QStringLiteral("fake-logind"));
    const QString session = SessionLockWatcher::logindSessionPath(QStringLiteral("3"));
    seedSealed(false);
    start([&](AppRoot::Services& services) {
        // The receiver becomes the watcher's parent, so the watcher dies with it. The lambda
        // refers to locals of this test, which is another reason to reset the root before the test
        // ends.
        services.watchSessionLock = [&](QObject* receiver, std::function<void()> locked) {
            auto* watcher = new SessionLockWatcher(watcherBus, watcherBus, session, receiver);
            QObject::connect(watcher, &SessionLockWatcher::sessionLocked, receiver, std::move(locked));
        };
    });
    unlockWithPassword();
    ASSERT_TRUE(logind.send(QDBusMessage::createSignal(
        session, QStringLiteral("org.freedesktop.login1.Session"), QStringLiteral("Lock"))));
    ASSERT_TRUE(waitForScreen(AppRoot::Screen::Locked));
    EXPECT_TRUE(context->store().isLocked());
    // Before the bus goes.
    root.reset();
    context.reset();
}

TEST_F(VaultLockTest, APlainStoreHasNoLock)
{
    // Without seedSealed() the directory is empty, and the app starts on a store with no
    // protection.
    start();
    ASSERT_TRUE(waitForScreen(AppRoot::Screen::Home));
    ASSERT_TRUE(test::waitUntil([&] { return home() != nullptr; }));
    EXPECT_FALSE(home()->lockButton()->isVisible());
    EXPECT_FALSE(root->lockPolicy()->isArmed());
    QTest::keyClick(root.get(), Qt::Key_L, Qt::ControlModifier);
    // The shortcut must do nothing here, so the loop runs for a while before the screen is
    // checked.
    test::spinFor(30);
    EXPECT_EQ(root->currentScreen(), AppRoot::Screen::Home);
}
