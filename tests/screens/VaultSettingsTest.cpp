// "保险库加密" and its rows on the settings page, over a real store (cheap derivations) and a keyring in
// memory.
#include "app/common/Errors.h"
#include "app/screens/SettingsRow.h"
#include "app/screens/SettingsScreen.h"
#include "app/screens/ToggleSwitch.h"
#include "app/screens/VaultPasswordDialog.h"
#include "app/screens/VaultProtection.h"
#include "app/vault/SealedEnvelope.h"
#include "tests/screens/ScreenTestSupport.h"
#include "tests/support/FakeKeyStore.h"

#include <QLabel>

using namespace quillo;
using namespace quillo::test;

namespace {

// The fixture's store, each reopened store and the direct openWithPassword() call all use this one
// cost.
const crypto::KdfCost cheap{1, 64 * 1024};
const QString password = QStringLiteral("correct horse 1");
// Searched for as raw bytes in the vault file: present while the store is plain, absent once it is
// sealed.
const QString secret = QStringLiteral("JBFHX9CSUMMI2IFV");

// Drives the settings page with real clicks and keys, then checks three places for the result: the
// VaultProtection state, the bytes on disk and the fake keyring. Vault operations finish
// asynchronously, so tests wait for the new state, usually together with isVaultBusy() turning
// false, before they read the file or click again.
class VaultSettingsTest : public HomeFixture
{
protected:
    void SetUp() override
    {
        HomeFixture::SetUp();
        // Set before seeding and before any test turns protection on, so sealing already runs at
        // the low cost.
        store->setKdfCost(cheap);
        vault = std::make_unique<VaultProtection>(*store, FakeKeyStore::factory(keyring));
        seed({makeAccount(QStringLiteral("Acme"), QStringLiteral("alice"), secret)});
    }
    void TearDown() override
    {
        // The page in the stack was given a raw pointer to vault, so the stack goes first. The
        // vault was built over *store, so it goes before the base fixture is torn down.
        stack.reset();
        vault.reset();
        HomeFixture::TearDown();
    }

    // Builds the page with the vault, a lock callback that only counts, and a fixed auto-lock
    // time; the unrelated services stay null or empty. Must run before turnOn(), because settings
    // is null until then.
    SettingsScreen* openSettings()
    {
        SettingsScreen::Services services{
            .repository = *repository,
            .fileDialogs = nullptr,
            .messenger = nullptr,
            .clock = clock.clock(),
            .version = QStringLiteral("1.0.0"),
            .email = std::nullopt,
            .signOut = {},
            .signedIn = {},
            .refreshSyncStatus = {},
            .syncNow = {},
            .checkForUpdate = {},
            .openDownloadUrl = {},
            .signIn = {},
            .changePassword = {},
            .makeSyncCard = {},
            .scanCodes = {},
            .vault = vault.get(),
            .lockNow = [this] { ++lockRequests; },
            .autoLockMinutes = [] { return 5; },
        };
        stack = std::make_unique<NavigationStack>();
        stack->setRoot(new QWidget);
        settings = new SettingsScreen(std::move(services));
        stack->push(settings);
        stack->resize(900, 1200);
        stack->show();
        stack->activateWindow();
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_TRUE(QTest::qWaitForWindowActive(stack.get()));
        return settings;
    }

    // Polls the stack's children and accepts only a visible dialog, so one that is hidden but not
    // yet deleted is not picked up. The result stays null if none appears, which is why callers
    // assert on it.
    VaultPasswordDialog* waitForPasswordDialog()
    {
        VaultPasswordDialog* found = nullptr;
        waitUntil([&] {
            for (VaultPasswordDialog* dialog : stack->findChildren<VaultPasswordDialog*>())
                if (dialog->isVisible()) found = dialog;
            return found != nullptr;
        });
        return found;
    }

    // Reads what is on disk now, bypassing the store. The store must have a file path; a file that
    // cannot be opened gives an empty array.
    QByteArray fileBytes() const
    {
        QFile file(*store->filePath());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // A fresh store over the same file, as the next start sees it.
    std::unique_ptr<LocalStore> reopened() const
    {
        auto next = std::make_unique<LocalStore>(LocalStore::fixedDirectory(dir.path()),
                                                 &VaultRepository::migrateVaults);
        next->setKdfCost(cheap);
        return next;
    }

    // Turns protection on through the switch and the popup.
    void turnOn()
    {
        QTest::mouseClick(settings->vaultRow()->toggle(), Qt::LeftButton);
        VaultPasswordDialog* dialog = waitForPasswordDialog();
        ASSERT_NE(dialog, nullptr);
        type(dialog->passwordField(), password);
        type(dialog->repeatField(), password);
        QTest::keyClick(dialog->repeatField()->lineEdit(), Qt::Key_Return);
        // Both conditions matter: the vault must report protection and the page must have finished
        // its work, or the next click could land while it is still busy.
        ASSERT_TRUE(waitUntil([&] { return vault->isProtected() && !settings->isVaultBusy(); }));
    }

    // Shared with the key stores made by the factory, so a test can inspect the saved secrets or
    // switch the answering mode while the page is open.
    std::shared_ptr<FakeKeyStore::State> keyring = std::make_shared<FakeKeyStore::State>();
    std::unique_ptr<VaultProtection> vault;
    SettingsScreen* settings = nullptr;
    int lockRequests = 0;
};

} // namespace

TEST_F(VaultSettingsTest, OffByDefaultWithOnlyTheSwitchShown)
{
    openSettings();
    ASSERT_NE(settings->vaultRow(), nullptr);
    EXPECT_FALSE(settings->vaultRow()->toggle()->isChecked());
    // These rows only make sense for a protected vault. The title is printed to tell which of the
    // four failed.
    for (SettingsRow* row : {settings->vaultPasswordRow(), settings->rememberRow(), settings->autoLockRow(),
                             settings->lockNowRow()})
        EXPECT_FALSE(row->isVisible()) << row->title().toStdString();
}

TEST_F(VaultSettingsTest, TurningOnChecksThePasswordTwiceThenSealsTheFile)
{
    openSettings();
    QTest::mouseClick(settings->vaultRow()->toggle(), Qt::LeftButton);
    VaultPasswordDialog* dialog = waitForPasswordDialog();
    ASSERT_NE(dialog, nullptr);
    // Too short, then two different ones: the popup says why and the store stays plain.
    const std::pair<QString, QString> refused[] = {{QStringLiteral("short"), QStringLiteral("short")},
                                                   {password, password + QStringLiteral("x")}};
    for (const auto& [first, second] : refused) {
        type(dialog->passwordField(), first);
        type(dialog->repeatField(), second);
        QTest::mouseClick(dialog->confirmButton(), Qt::LeftButton);
        // Checked without waiting: these refusals show up directly on the click, unlike a wrong
        // password when turning protection off, which has to be waited for.
        EXPECT_TRUE(dialog->errorLabel()->isVisible());
        EXPECT_FALSE(vault->isProtected());
    }
    EXPECT_TRUE(dialog->hintLabel()->text().startsWith(QStringLiteral("强度")));
    // The password field still holds "correct horse 1" from the second refused pair, whose repeat
    // ended in an extra "x". Correcting the repeat alone makes the two match.
    type(dialog->repeatField(), password);
    QTest::mouseClick(dialog->confirmButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return vault->isProtected() && !settings->isVaultBusy(); }));
    EXPECT_TRUE(settings->vaultRow()->toggle()->isChecked());
    EXPECT_TRUE(settings->vaultPasswordRow()->isVisible());
    EXPECT_TRUE(settings->lockNowRow()->isVisible());

    const QByteArray bytes = fileBytes();
    // The sealed format is recognised and the secret's plain text is gone, so the existing account
    // was rewritten too, not just later ones.
    EXPECT_TRUE(looksSealed(std::string_view(bytes.constData(), size_t(bytes.size()))));
    EXPECT_FALSE(bytes.contains(secret.toLatin1()));
    std::unique_ptr<LocalStore> next = reopened();
    // A failed attempt leaves the store locked but usable: the same object accepts the right
    // password on the next line.
    EXPECT_THROW(next->unlockWithPassword("wrong password"), WrongPasswordError);
    next->unlockWithPassword(password.toStdString());
    VaultRepository nextRepository(*next);
    EXPECT_EQ(test::wait(nextRepository.loadAccounts()).value(0).secret, secret);
}

TEST_F(VaultSettingsTest, TurningOffNeedsThePasswordAndIsNotTheDefault)
{
    openSettings();
    turnOn();
    QTest::mouseClick(settings->vaultRow()->toggle(), Qt::LeftButton);
    VaultPasswordDialog* dialog = waitForPasswordDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_FALSE(dialog->confirmButton()->isDefault());
    type(dialog->passwordField(), QStringLiteral("not the password"));
    // Enter does not press a destructive button.
    QTest::keyClick(dialog->passwordField()->lineEdit(), Qt::Key_Return);
    // Nothing happening cannot be waited for as a condition, so the event loop runs briefly to let
    // a wrongly started check show itself as busy or as an error.
    test::spinFor(50);
    EXPECT_FALSE(dialog->isBusy());
    EXPECT_FALSE(dialog->errorLabel()->isVisible());
    QTest::mouseClick(dialog->confirmButton(), Qt::LeftButton);
    // The wrong password is only reported after a check in the background. The popup stays open
    // afterwards, so the same dialog takes the second try.
    ASSERT_TRUE(waitUntil([&] { return dialog->errorLabel()->isVisible(); }));
    EXPECT_EQ(dialog->errorLabel()->text(), QStringLiteral("密码不正确"));
    EXPECT_TRUE(vault->isProtected());

    type(dialog->passwordField(), password);
    QTest::mouseClick(dialog->confirmButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !vault->isProtected() && !settings->isVaultBusy(); }));
    const QByteArray bytes = fileBytes();
    // Turning protection off writes the file back as plain data, in which the secret can be read
    // again.
    EXPECT_FALSE(looksSealed(std::string_view(bytes.constData(), size_t(bytes.size()))));
    EXPECT_TRUE(bytes.contains(secret.toLatin1()));
    EXPECT_FALSE(settings->vaultRow()->toggle()->isChecked());
}

TEST_F(VaultSettingsTest, ANewPasswordRotatesTheMasterKeyAndKeepsTheKeyringSlot)
{
    openSettings();
    turnOn();
    QTest::mouseClick(settings->rememberRow()->toggle(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return vault->isRemembered() && !settings->isVaultBusy(); }));
    ASSERT_EQ(keyring->secrets.size(), 1);
    // Header and keyring key are copied before the change, since both are replaced by it and the
    // old values are needed for comparison below.
    const std::optional<SealedHeader> before = store->sealedHeader();
    const QByteArray oldKeyringKey = keyring->secrets.begin().value();

    QTest::mouseClick(settings->vaultPasswordRow(), Qt::LeftButton);
    VaultPasswordDialog* dialog = waitForPasswordDialog();
    ASSERT_NE(dialog, nullptr);
    const QString next = QStringLiteral("battery staple 2");
    type(dialog->passwordField(), next);
    type(dialog->repeatField(), next);
    QTest::mouseClick(dialog->confirmButton(), Qt::LeftButton);
    // isProtected() is true before and after a password change, so only the busy flag can tell
    // that it has finished.
    ASSERT_TRUE(waitUntil([&] { return !settings->isVaultBusy(); }));

    std::unique_ptr<LocalStore> reopenedStore = reopened();
    EXPECT_THROW(reopenedStore->unlockWithPassword(password.toStdString()), WrongPasswordError);
    reopenedStore->unlockWithPassword(next.toStdString());
    // The old password slot's master key no longer opens what was written.
    const crypto::SecretBytes oldMaster = before->openWithPassword(password.toStdString(), cheap);
    // The old header and old password still yield the old master key. If the change had merely
    // wrapped the same key under a new password, that key would open this file; the refusal proves
    // the master key itself was replaced.
    std::unique_ptr<LocalStore> third = reopened();
    EXPECT_THROW(third->unlock(oldMaster.copy()), WrongPasswordError);
    // The keyring holds a new key, and it opens the new file.
    const std::optional<SealedHeader> after = store->sealedHeader();
    ASSERT_TRUE(after && after->keyring);
    const QByteArray newKeyringKey = keyring->secrets.begin().value();
    EXPECT_NE(newKeyringKey, oldKeyringKey);
    // Needs no expectation of its own: a key that does not fit throws, and the exception fails the
    // test.
    third->unlock(after->openWithKeyringKey(
        crypto::SecretBytes(newKeyringKey.constData(), size_t(newKeyringKey.size()))));
}

TEST_F(VaultSettingsTest, RememberingNeedsTheKeyringAndForgettingRemovesItsCopy)
{
    openSettings();
    turnOn();
    // Makes the keyring decline, so remembering has to fail without leaving the vault marked as
    // remembered.
    keyring->mode = FakeKeyStore::Mode::refuse;
    QTest::mouseClick(settings->rememberRow()->toggle(), Qt::LeftButton);
    MessageDialog* refusal = waitForDialog(stack.get());
    ASSERT_NE(refusal, nullptr);
    EXPECT_TRUE(refusal->message().contains(QStringLiteral("系统密钥环已锁定")));
    EXPECT_FALSE(vault->isRemembered());
    ASSERT_TRUE(clickDialogButton(refusal, QStringLiteral("确定")));
    ASSERT_TRUE(waitUntil([&] { return !settings->isVaultBusy(); }));
    // The click had moved the switch on; after the refusal it must show the real state again.
    EXPECT_FALSE(settings->rememberRow()->toggle()->isChecked());

    keyring->mode = FakeKeyStore::Mode::answer;
    QTest::mouseClick(settings->rememberRow()->toggle(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return vault->isRemembered() && !settings->isVaultBusy(); }));
    EXPECT_EQ(keyring->secrets.size(), 1);
    QTest::mouseClick(settings->rememberRow()->toggle(), Qt::LeftButton);
    // Forgetting has two parts, the vault's remembered state and the copy in the keyring, and the
    // wait ends only when both are gone.
    ASSERT_TRUE(waitUntil([&] { return !vault->isRemembered() && keyring->secrets.isEmpty(); }));
}

TEST_F(VaultSettingsTest, LockNowAsksTheRoot)
{
    openSettings();
    turnOn();
    QTest::mouseClick(settings->lockNowRow(), Qt::LeftButton);
    // The page does not lock anything itself here; it calls lockNow once, during the click, and
    // the fixture's callback just counts.
    EXPECT_EQ(lockRequests, 1);
}
