// The settings page driven through its real widgets: account rows, sign-out, the cloud-sync switch, the
// import and export flows with their popups and the QR pages, and the manual update check against the
// fake account service.
#define ZX_USE_UTF8
#include "app/screens/SettingsScreen.h"

#include "app/common/SafeFile.h"
#include "app/screens/ActionChooser.h"
#include "app/screens/QrPagesScreen.h"
#include "app/screens/SettingsRow.h"
#include "app/screens/ToggleSwitch.h"
#include "app/service/UpdateChecker.h"
#include "app/shell/Card.h"
#include "app/shell/NoticeBanner.h"
#include "app/shell/QtTranslations.h"
#include "app/transfer/ExportFormats.h"
#include "app/transfer/ImportParsers.h"
#include "app/vault/Base32.h"
#include "tests/screens/ScreenTestSupport.h"
#include "tests/support/FakeAccountService.h"

#include <QCoroSignal>
#include <QLabel>
#include <QTimer>
#include <QWheelEvent>

#include <ZXing/ReadBarcode.h>

using namespace Qt::Literals::StringLiterals;

namespace quillo::test {
namespace {

// Writes a saved export the way the save-dialog plug-in does, into a test folder; or answers "cancelled".
class SavingFileDialogs : public FakeFileDialogs
{
public:
    // Has to be set before a save runs; SettingsTest::SetUp points it at its own temporary
    // directory.
    QString folder;
    bool cancelSave = false;
    QStringList savedPaths;
    QStringList suggestedNames;

    QCoro::Task<std::optional<QString>> saveFile(QString suggestedName, QByteArray bytes) override
    {
        // Recorded before the cancel check, so a cancelled save leaves a suggested name but no
        // saved path. Tests use this to tell a cancelled dialog from one that was not reached.
        suggestedNames.append(suggestedName);
        if (cancelSave) co_return std::nullopt;
        const QString path = folder + u'/' + suggestedName;
        writeFileAtomically(path, bytes);
        // Added after the write, so a path listed here belongs to a file that was written; an
        // exception from the write leaves through the task instead.
        savedPaths.append(path);
        co_return path;
    }
};

// Reads the QR codes visible in a picture and returns their texts, or an empty list when none is
// found.
QStringList decodeQrCodes(const QImage& image)
{
    const QImage gray = image.convertToFormat(QImage::Format_Grayscale8);
    // The view refers to the pixels of `gray` without copying them, so `gray` has to outlive the
    // decoding. The row length is passed because QImage pads rows to four bytes: 101 grey pixels
    // take 104 bytes.
    const ZXing::ImageView view(gray.constBits(), gray.width(), gray.height(), ZXing::ImageFormat::Lum,
                                int(gray.bytesPerLine()));
    ZXing::DecodeHints hints;
    hints.setFormats(ZXing::BarcodeFormat::QRCode);
    QStringList texts;
    // With ZX_USE_UTF8 defined ahead of the ZXing header, text() returns UTF-8, which is what
    // fromStdString expects.
    for (const ZXing::Result& result : ZXing::ReadBarcodes(view, hints))
        texts.append(QString::fromStdString(result.text()));
    return texts;
}

// Completes at the next timeout after the wait has begun. A timeout that fired earlier is not
// noticed, so the timer is started once the waiting code is in place.
QCoro::Task<> waitForTimer(QTimer* gate) { co_await qCoro(gate, &QTimer::timeout); }

class SettingsTest : public HomeFixture
{
protected:
    void SetUp() override
    {
        HomeFixture::SetUp();
        ASSERT_TRUE(files.isValid());
        saving.folder = files.path();
    }

    // `email` is read when this runs, so it has to be set before openSettings(). The callbacks
    // capture `this` and read their switches when called, so those can still change while the page
    // is open.
    SettingsScreen::Services settingsServices()
    {
        return SettingsScreen::Services{
            .repository = *repository,
            .fileDialogs = &saving,
            .messenger = &messenger,
            .clock = clock.clock(),
            .version = u"1.2.3+beta"_s,
            .email = email,
            .signOut = [this]() -> QCoro::Task<> {
                // Counted before the failure is thrown, so a failed attempt counts as well.
                ++signOuts;
                if (signOutFails) throw StateError(u"disk full"_s);
                co_await repository->clearSession();
            },
            .signedIn = [this](QString signedInAs) { signedInEmails.append(signedInAs); },
            .refreshSyncStatus = [this]() -> QCoro::Task<> {
                // Holds back the loading of the page while a gate is set; with the default null
                // the refresh completes at once.
                if (syncGate) co_await waitForTimer(syncGate);
            },
            .syncNow = [this]() -> QCoro::Task<> {
                ++forcedSyncs;
                co_return;
            },
            .checkForUpdate = [this](QString version) { return checker.checkForUpdate(std::move(version)); },
            .openDownloadUrl = [this](QString url) -> QCoro::Task<> {
                // Noted before the check below, so a refused address appears in the list too.
                openedUrls.append(url);
                // Called for its exception: an address that is not HTTPS throws here, and the page
                // turns that into its failure popup. The returned value is not needed.
                validatedDownloadUrl(url);
                co_return;
            },
            .signIn = {},
            .changePassword = {},
            .makeSyncCard =
                [](QWidget* parent, std::function<void()>) {
                    auto* card = new QLabel(u"sync card"_s, parent);
                    // The object name lets a test find the card inside the page with findChild.
                    card->setObjectName(u"fakeSyncCard"_s);
                    return static_cast<QWidget*>(card);
                },
            .scanCodes = {},
        };
    }

    // A plain root page with the settings page pushed over it, as the home screen does.
    SettingsScreen* openSettings(bool waitForLoad = true)
    {
        stack = std::make_unique<NavigationStack>();
        // `home` stays null in these tests; the root widget merely gives the page something to
        // return to.
        stack->setRoot(new QWidget);
        settings = new SettingsScreen(settingsServices());
        stack->push(settings);
        stack->resize(900, 900);
        stack->show();
        stack->activateWindow();
        // Key events and focus checks need an active window, so the helper waits for it before a
        // test sends input.
        EXPECT_TRUE(QTest::qWaitForWindowActive(stack.get()));
        // A test that holds the load back with `syncGate` passes false, since this wait could not
        // succeed before the gate opens.
        if (waitForLoad) {
            EXPECT_TRUE(waitUntil([this] { return settings->isSyncSettingLoaded(); }));
        }
        return settings;
    }

    // Returns null when no chooser becomes visible in time. The visibility check passes over
    // choosers that are closed but not yet deleted.
    ActionChooser* waitForChooser()
    {
        ActionChooser* found = nullptr;
        waitUntil([&] {
            for (ActionChooser* chooser : stack->findChildren<ActionChooser*>())
                if (chooser->isVisible()) found = chooser;
            return found != nullptr;
        });
        return found;
    }

    // Opens the export chooser from its row and presses the item at `index`.
    void chooseExport(int index)
    {
        // The indexes follow the order of the chooser: 0 Google migration codes, 1 standard codes,
        // 2 Aegis JSON, 3 Quillo JSON, 4 otpauth text. A reordered chooser has to be followed in
        // the tests that pass numbers.
        QTest::mouseClick(settings->exportRow(), Qt::LeftButton);
        ActionChooser* chooser = waitForChooser();
        // A fatal failure in a void helper returns from the helper alone; the calling test goes on
        // and then usually fails at its next wait.
        ASSERT_NE(chooser, nullptr);
        ASSERT_LT(index, chooser->itemCount());
        QTest::mouseClick(chooser->itemButton(index), Qt::LeftButton);
    }

    // Checks the visible popup, confirms it and waits until it has gone, so the next step starts
    // without a dialog. If an earlier popup may still be visible, the caller has to wait for the
    // new one first, or this would pick up the old one.
    void expectPopup(const QString& title, const QString& message)
    {
        MessageDialog* dialog = waitForDialog(stack.get());
        ASSERT_NE(dialog, nullptr) << "no popup; expected " << title.toStdString();
        EXPECT_EQ(dialog->title(), title);
        EXPECT_EQ(dialog->message(), message);
        ASSERT_TRUE(clickDialogButton(dialog, u"确定"_s));
        ASSERT_TRUE(waitUntil([&] { return openDialog(stack.get()) == nullptr; }));
    }

    QrPagesScreen* waitForPages()
    {
        QrPagesScreen* pages = waitForTop<QrPagesScreen>();
        // Without the animation a page change takes effect at once, so tests can read the index or
        // take a picture right after a click.
        if (pages) pages->setAnimationMs(0);
        return pages;
    }

    // 23 accounts, the fifth and the eighteenth with 7 digits, exported through the chooser's item `index`.
    QrPagesScreen* exportTwentyThreeAccounts(int index)
    {
        QList<Account> accounts = numberedAccounts(23);
        // Indexes 4 and 17 are the fifth and eighteenth account. The migration format takes 6 or 8
        // digits, so these two drop out there and leave 21 accounts, while the standard codes
        // still cover 23.
        accounts[4].digits = 7;
        accounts[17].digits = 7;
        seed(accounts);
        openSettings();
        chooseExport(index);
        return waitForPages();
    }

    static QList<Account> numberedAccounts(int count)
    {
        QList<Account> accounts;
        // The secret is ten equal letters followed by the index, so account 0 encodes
        // "aaaaaaaaaa0". The letters start over at 26, but the number keeps the secrets distinct.
        for (int i = 0; i < count; ++i)
            accounts.append(
                makeAccount(u"Issuer %1"_s.arg(i), u"user%1@example.com"_s.arg(i),
                            base32Encode(QByteArray(10, char('a' + i % 26)) + QByteArray::number(i))));
        return accounts;
    }

    QTemporaryDir files;
    SavingFileDialogs saving;
    // Has to be declared before `checker`, whose initialiser asks it for the base URL; members are
    // initialised in order of declaration.
    FakeAccountService service;
    UpdateChecker checker{UpdateCheckerOptions{service.baseUrl(), std::chrono::milliseconds(5000)}};
    std::optional<QString> email;
    // Not owned here: the page is handed to the stack, so this pointer must not be used after the
    // page has been popped.
    SettingsScreen* settings = nullptr;
    // Points at a timer owned by the test, which has to live until the held-back load has
    // finished.
    QTimer* syncGate = nullptr;
    int signOuts = 0;
    bool signOutFails = false;
    int forcedSyncs = 0;
    QStringList signedInEmails;
    QStringList openedUrls;
};

TEST_F(SettingsTest, SignedOutOffersSignInAndNoSignOut)
{
    openSettings();
    EXPECT_EQ(settings->title(), u"设置"_s);
    EXPECT_EQ(settings->accountRow()->title(), u"未登录"_s);
    EXPECT_EQ(settings->accountRow()->subtitle(), u"需要时再登录以启用账号同步"_s);
    EXPECT_EQ(settings->accountRow()->trailing(), SettingsRow::Trailing::Chevron);
    EXPECT_EQ(settings->passwordRow()->subtitle(), u"需要先登录账号"_s);
    // isHidden() reads the widget's own state and does not depend on whether its parents are
    // shown, unlike isVisible().
    EXPECT_TRUE(settings->signOutButton()->isHidden());
    EXPECT_EQ(settings->footer()->text(), u"Quillo 1.2.3+beta"_s);
    EXPECT_TRUE(settings->migrationNotice()->isHidden());
    // No login screen is wired yet: the sign-in step opens nothing and changes nothing.
    QTest::mouseClick(settings->passwordRow(), Qt::LeftButton);
    // Gives a wrongly opened page or popup time to appear before the checks that the press had no
    // effect.
    spinFor(30);
    EXPECT_EQ(stack->top(), settings);
    EXPECT_EQ(openDialog(stack.get()), nullptr);
    EXPECT_FALSE(settings->signedInEmail().has_value());
}

TEST_F(SettingsTest, SignedInShowsTheAddressWithACheckAndNoAction)
{
    // No session is stored here, so the address in the row comes from the services and not from
    // the repository.
    email = u"ann@example.com"_s;
    openSettings();
    EXPECT_EQ(settings->accountRow()->title(), u"ann@example.com"_s);
    EXPECT_EQ(settings->accountRow()->subtitle(), u"可使用云同步"_s);
    EXPECT_EQ(settings->accountRow()->trailing(), SettingsRow::Trailing::Check);
    EXPECT_FALSE(settings->accountRow()->isActionable());
    EXPECT_EQ(settings->passwordRow()->subtitle(), u"更新你的账号密码"_s);
    EXPECT_TRUE(settings->signOutButton()->isVisible());
}

TEST_F(SettingsTest, UntilTheSettingLoadsTheSwitchShowsOnAndCannotChange)
{
    QTimer gate;
    gate.setSingleShot(true);
    syncGate = &gate;
    // The stored value is off while the page shows on, so the checks before the gate opens prove
    // that the switch displays a placeholder and not the stored setting.
    ASSERT_TRUE(run(repository->setSyncEnabled(false)).ok());
    openSettings(false);
    spinFor(30);
    EXPECT_FALSE(settings->isSyncSettingLoaded());
    EXPECT_TRUE(settings->syncRow()->toggle()->isChecked());
    EXPECT_FALSE(settings->syncRow()->toggle()->isEnabled());
    EXPECT_TRUE(settings->syncCardArea()->isVisible());
    EXPECT_NE(settings->syncCardArea()->findChild<QLabel*>(u"fakeSyncCard"_s), nullptr);
    // Started here and not earlier, because the load has to be waiting on the timer already. Zero
    // milliseconds fires it at the next turn of the event loop.
    gate.start(0);
    ASSERT_TRUE(waitUntil([this] { return settings->isSyncSettingLoaded(); }));
    EXPECT_FALSE(settings->syncRow()->toggle()->isChecked());
    EXPECT_TRUE(settings->syncRow()->toggle()->isEnabled());
    EXPECT_FALSE(settings->syncCardArea()->isVisible());
}

TEST_F(SettingsTest, TurningSyncOffHidesTheCardAndIsStored)
{
    openSettings();
    // Nothing has been stored yet, so this also pins the default: sync is on.
    ASSERT_TRUE(settings->syncEnabled());
    EXPECT_EQ(settings->syncRow()->subtitle(), u"改动会同步到你已登录的账号"_s);
    EXPECT_EQ(settings->syncRow()->toggle()->accessibleName(), u"云同步"_s);
    QTest::mouseClick(settings->syncRow()->toggle(), Qt::LeftButton);
    // Waits for both, so a change that ended without effect does not pass for success.
    ASSERT_TRUE(waitUntil([this] { return !settings->isSyncSettingBusy() && !settings->syncEnabled(); }));
    EXPECT_EQ(settings->syncRow()->subtitle(), u"保险库仅保存在当前设备"_s);
    EXPECT_FALSE(settings->syncCardArea()->isVisible());
    EXPECT_FALSE(settings->syncRow()->toggle()->isChecked());
    // Compares with an optional holding false, so a failed read, which gives no value, does not
    // count as off.
    EXPECT_EQ(run(repository->isSyncEnabled()).value, std::optional<bool>(false));
}

TEST_F(SettingsTest, TurningSyncOnWhileSignedOutWithoutSigningInLeavesItOff)
{
    ASSERT_TRUE(run(repository->setSyncEnabled(false)).ok());
    openSettings();
    ASSERT_FALSE(settings->syncEnabled());
    settings->syncRow()->toggle()->setFocus();
    // Uses the keyboard where the other switch tests use the mouse. The services offer no sign-in
    // step, so the attempt ends with sync still off and no forced sync.
    QTest::keyClick(settings->syncRow()->toggle(), Qt::Key_Space);
    ASSERT_TRUE(waitUntil([this] { return !settings->isSyncSettingBusy(); }));
    spinFor(20);
    EXPECT_FALSE(settings->syncEnabled());
    EXPECT_FALSE(settings->syncRow()->toggle()->isChecked());
    EXPECT_FALSE(settings->syncCardArea()->isVisible());
    EXPECT_EQ(forcedSyncs, 0);
}

TEST_F(SettingsTest, TurningSyncOnWithAStoredTokenRunsAForcedSync)
{
    // The token in the store and the address in `email` are separate inputs: turning sync on looks
    // for the stored session, while the account row shows the address.
    ASSERT_TRUE(run(repository->saveSession(u"token"_s, u"ann@example.com"_s)).ok());
    ASSERT_TRUE(run(repository->setSyncEnabled(false)).ok());
    email = u"ann@example.com"_s;
    openSettings();
    QTest::mouseClick(settings->syncRow()->toggle(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([this] { return !settings->isSyncSettingBusy(); }));
    EXPECT_TRUE(settings->syncEnabled());
    EXPECT_TRUE(settings->syncCardArea()->isVisible());
    EXPECT_EQ(forcedSyncs, 1);
}

TEST_F(SettingsTest, CancelledSignOutChangesNothing)
{
    ASSERT_TRUE(run(repository->saveSession(u"token"_s, u"ann@example.com"_s)).ok());
    email = u"ann@example.com"_s;
    openSettings();
    QTest::mouseClick(settings->signOutButton(), Qt::LeftButton);
    MessageDialog* confirm = waitForDialog(stack.get());
    ASSERT_NE(confirm, nullptr);
    EXPECT_EQ(confirm->title(), u"退出登录"_s);
    EXPECT_EQ(confirm->message(), u"确认从当前设备退出这个账号吗？"_s);
    // The button is locked as long as the confirmation is open, which keeps a second sign-out from
    // starting.
    EXPECT_FALSE(settings->signOutButton()->isEnabled());
    ASSERT_TRUE(clickDialogButton(confirm, u"取消"_s));
    // The page still counts as signing out until the cancelled confirmation has been handled, so
    // the checks wait for that.
    ASSERT_TRUE(waitUntil([this] { return !settings->isSigningOut(); }));
    EXPECT_EQ(signOuts, 0);
    EXPECT_TRUE(settings->signOutButton()->isEnabled());
    EXPECT_EQ(settings->signedInEmail(), std::optional<QString>(u"ann@example.com"_s));
    EXPECT_EQ(stack->top(), settings);
}

TEST_F(SettingsTest, ConfirmedSignOutClearsTheSessionAndReturnsHome)
{
    ASSERT_TRUE(run(repository->saveSession(u"token"_s, u"ann@example.com"_s)).ok());
    email = u"ann@example.com"_s;
    openSettings();
    QTest::mouseClick(settings->signOutButton(), Qt::LeftButton);
    MessageDialog* confirm = waitForDialog(stack.get());
    ASSERT_NE(confirm, nullptr);
    ASSERT_TRUE(clickDialogButton(confirm, u"退出登录"_s));
    // The settings page has left the stack, so the rest is checked through the counter and the
    // store and not through `settings`.
    ASSERT_TRUE(waitUntil([this] { return stack->depth() == 1; }));
    EXPECT_EQ(signOuts, 1);
    // Two optionals are nested here: the outer one tells whether the read succeeded, the inner one
    // whether a token is stored. The inner one has to be empty.
    EXPECT_FALSE(run(repository->readString(QString::fromLatin1(StoreKeys::accessToken))).value->has_value());
}

TEST_F(SettingsTest, FailedSignOutSaysSoAndStaysSignedIn)
{
    signOutFails = true;
    email = u"ann@example.com"_s;
    openSettings();
    QTest::mouseClick(settings->signOutButton(), Qt::LeftButton);
    MessageDialog* confirm = waitForDialog(stack.get());
    ASSERT_NE(confirm, nullptr);
    ASSERT_TRUE(clickDialogButton(confirm, u"退出登录"_s));
    // The confirmation may still be visible for a moment, and expectPopup() would take it for the
    // failure message. Waiting for a different dialog rules that out.
    ASSERT_TRUE(waitUntil([&] { return openDialog(stack.get()) && openDialog(stack.get()) != confirm; }));
    expectPopup(u"退出登录失败"_s, u"无法清除登录信息，请重试。"_s);
    ASSERT_TRUE(waitUntil([this] { return !settings->isSigningOut(); }));
    EXPECT_EQ(stack->top(), settings);
    EXPECT_TRUE(settings->signOutButton()->isVisible());
    EXPECT_TRUE(settings->signOutButton()->isEnabled());
}

TEST_F(SettingsTest, FileImportKeepsTheMigrationRowsBusyUntilItsResultIsClosed)
{
    openSettings();
    const QString path = files.filePath(u"backup.json"_s);
    ASSERT_NO_THROW(writeFileAtomically(
        path, nativeBackupContent({makeAccount(u"Acme"_s, u"ann"_s)}, 1'700'000'000'000'000)));
    // The helper reads the file right away and queues its content, so the file has to exist before
    // this call.
    saving.answerWithPath(path);

    // Keyboard: Enter on the focused row opens the chooser.
    settings->importRow()->setFocus(Qt::TabFocusReason);
    QTest::keyClick(settings->importRow(), Qt::Key_Return);
    ActionChooser* chooser = waitForChooser();
    ASSERT_NE(chooser, nullptr);
    EXPECT_EQ(chooser->title(), u"导入账户"_s);
    EXPECT_EQ(chooser->message(), u"导入 Aegis 或备份文件，或者扫描 Google 迁移和标准 TOTP 二维码。"_s);
    ASSERT_EQ(chooser->itemCount(), 2);
    EXPECT_EQ(chooser->itemButton(0)->accessibleName(), u"从文件导入"_s);
    EXPECT_EQ(chooser->itemButton(1)->accessibleName(), u"扫描二维码"_s);
    EXPECT_LE(chooser->card()->width(), 420);
    QTest::mouseClick(chooser->itemButton(0), Qt::LeftButton);

    MessageDialog* result = waitForDialog(stack.get());
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->title(), u"导入完成"_s);
    EXPECT_EQ(result->message(), u"已从 Quillo JSON 导入 1 个账户，跳过 0 个重复账户。"_s);
    // The import is already stored in effect, yet the flow counts as running until its result
    // popup is closed, so both migration rows stay locked and the notice stays visible.
    EXPECT_TRUE(settings->isImportBusy());
    EXPECT_TRUE(settings->migrationNotice()->isVisible());
    EXPECT_EQ(settings->migrationNotice()->message(),
              u"迁移操作正在进行中，请在导入或导出流程结束前停留在此页面。"_s);
    for (SettingsRow* row : {settings->importRow(), settings->exportRow()}) {
        EXPECT_EQ(row->trailing(), SettingsRow::Trailing::Busy);
        EXPECT_FALSE(row->isActionable());
    }
    EXPECT_TRUE(settings->updateRow()->isActionable()); // other entries stay usable
    ASSERT_TRUE(clickDialogButton(result, u"确定"_s));
    ASSERT_TRUE(waitUntil([this] { return !settings->isImportBusy(); }));
    EXPECT_TRUE(settings->migrationNotice()->isHidden());
    EXPECT_EQ(settings->importRow()->trailing(), SettingsRow::Trailing::Chevron);
    EXPECT_EQ(stored().size(), 1);
}

TEST_F(SettingsTest, EscapeClosesAChooserWithoutAction)
{
    openSettings();
    QTest::mouseClick(settings->exportRow(), Qt::LeftButton);
    ActionChooser* chooser = waitForChooser();
    ASSERT_NE(chooser, nullptr);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    // Closed choosers can remain as hidden children for a while, so the test looks for a visible
    // one instead of expecting an empty list.
    ASSERT_TRUE(waitUntil([this] {
        for (ActionChooser* open : stack->findChildren<ActionChooser*>())
            if (open->isVisible()) return false;
        return true;
    }));
    spinFor(20);
    // An empty list means that the save dialog was not even asked, which is stronger than finding
    // no saved file.
    EXPECT_TRUE(saving.suggestedNames.isEmpty());
    EXPECT_EQ(openDialog(stack.get()), nullptr);
}

// One file export: the position of its item in the chooser, its format, and the stem and extension
// its file name must have.
struct FileTarget
{
    int chooserIndex;
    AccountFileExportFormat format;
    const char* stem;
    const char* extension;
};

// Prints the stem, which differs between the targets, so a failing case can be recognised in the
// output.
void PrintTo(const FileTarget& target, std::ostream* out) { *out << target.stem; }

class FileExportTest : public SettingsTest, public ::testing::WithParamInterface<FileTarget>
{
};

TEST_P(FileExportTest, SavedFileReadsBackAsTheVault)
{
    // The empty issuer covers formats that have to write something in its place; the comparison
    // below leaves that one field out.
    Account empty = makeAccount({}, u"no-issuer"_s, u"GEZDGNBVGY3TQOJQ"_s);
    seed({makeAccount(u"Acme"_s, u"ann@example.com"_s), empty});
    openSettings();
    chooseExport(GetParam().chooserIndex);
    // The clock counts microseconds, so dividing by 1000 gives the milliseconds Qt expects:
    // 1'700'000'000'000'000 becomes 1'700'000'000'000. The clock is moved by hand, so the name
    // computed here can match the one the page made earlier.
    const QString expectedName =
        exportFileName(GetParam().format, QDateTime::fromMSecsSinceEpoch(clock.clock()() / 1000));
    expectPopup(u"导出完成"_s, u"已成功保存 "_s + expectedName + u"。"_s);
    ASSERT_EQ(saving.savedPaths.size(), 1);
    // The name above comes from exportFileName() itself, so these two lines pin its pattern
    // independently: stem, underscore, and the extension at the end.
    EXPECT_TRUE(expectedName.startsWith(QString::fromLatin1(GetParam().stem) + u'_'));
    EXPECT_TRUE(expectedName.endsWith(u'.' + QString::fromLatin1(GetParam().extension)));
    QFile file(saving.savedPaths.first());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // Masks out the read bits for the group and for others and expects neither to be set, because
    // the file contains the secrets in readable form.
    EXPECT_EQ(file.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther),
              QFileDevice::Permissions{});
    // The same parser reads the three formats without being told which one it gets, so the round
    // trip also covers its recognition of the format.
    const ImportParseResult parsed = parseImportText(QString::fromUtf8(file.readAll()), clock.clock());
    const QList<Account> vault = stored();
    ASSERT_EQ(parsed.accounts.size(), vault.size());
    for (int i = 0; i < vault.size(); ++i) {
        EXPECT_EQ(parsed.accounts.at(i).name, vault.at(i).name);
        // An empty issuer comes back as the importer's stand-in label.
        if (!vault.at(i).issuer.isEmpty()) {
            EXPECT_EQ(parsed.accounts.at(i).issuer, vault.at(i).issuer);
        }
        EXPECT_TRUE(parsed.accounts.at(i).secret == vault.at(i).secret);
    }
}

// The indexes start at 2 because the first two items of the chooser show QR pages and save no
// file.
INSTANTIATE_TEST_SUITE_P(
    Targets, FileExportTest,
    ::testing::Values(FileTarget{2, AccountFileExportFormat::aegisJson, "aegis_export", "json"},
                      FileTarget{3, AccountFileExportFormat::tessaroJson, "tessaro_backup", "json"},
                      FileTarget{4, AccountFileExportFormat::otpauthText, "otpauth_export", "txt"}));

// An account whose secret is not Base32 (shown marked in the list) stays out of the backup, which says so;
// the rest is saved.
TEST_F(SettingsTest, FileExportNamesTheAccountItLeavesOut)
{
    seed({makeAccount(u"Acme"_s, u"ann@example.com"_s), makeAccount(u"Odd"_s, u"bob"_s, u"not base32!"_s)});
    openSettings();
    chooseExport(3);
    const QString expectedName = exportFileName(AccountFileExportFormat::tessaroJson,
                                                QDateTime::fromMSecsSinceEpoch(clock.clock()() / 1000));
    expectPopup(u"导出完成"_s,
                u"已成功保存 "_s + expectedName +
                    u"。已跳过 1 个无法导出的账户：Odd / bob（密钥必须是有效的 Base32 文本）。"_s);
    ASSERT_EQ(saving.savedPaths.size(), 1);
    QFile file(saving.savedPaths.first());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // Reading the file back proves that the account named in the popup is really absent and that
    // the valid one was still written.
    const ImportParseResult parsed = parseImportText(QString::fromUtf8(file.readAll()), clock.clock());
    ASSERT_EQ(parsed.accounts.size(), 1);
    EXPECT_EQ(parsed.accounts[0].name, u"ann@example.com"_s);
}

TEST_F(SettingsTest, QrExportNamesTheAccountsItLeavesOut)
{
    Account minute = makeAccount(u"Slow"_s, u"sam"_s);
    // The migration format has no place for a 60 second period. The third account fails for
    // another reason: the "1" in "ABC1" is not a Base32 character. One of three remains, so there
    // is one page.
    minute.period = 60;
    seed({makeAccount(u"Acme"_s, u"ann@example.com"_s), minute, makeAccount(u"Odd"_s, u"bob"_s, u"ABC1"_s)});
    openSettings();
    chooseExport(0);
    QrPagesScreen* pages = waitForPages();
    ASSERT_NE(pages, nullptr);
    EXPECT_EQ(pages->pageCount(), 1);
    QStringList texts;
    // Gathers the texts of the labels on the page, so the check does not depend on which label
    // carries the notice.
    for (const QLabel* label : pages->findChildren<QLabel*>())
        texts.append(label->text());
    EXPECT_TRUE(
        texts.join(u'|').contains(u"已跳过 2 个无法导出的账户：Slow / sam（Google 迁移格式只支持 SHA1、"
                                  u"SHA256 或 SHA512 算法、6 或 8 位、30 秒周期的账户）、Odd / bob（密钥必须"
                                  u"是有效的 Base32 文本）。"_s))
        << texts.join(u'|').toStdString();
    pages->finish();
}

// Pins the order that the numeric indexes in the other export tests rely on.
TEST_F(SettingsTest, ExportChooserOffersTheFiveTargetsInOrder)
{
    openSettings();
    QTest::mouseClick(settings->exportRow(), Qt::LeftButton);
    ActionChooser* chooser = waitForChooser();
    ASSERT_NE(chooser, nullptr);
    EXPECT_EQ(chooser->title(), u"导出账户"_s);
    EXPECT_EQ(chooser->message(), u"选择你要导出的目标应用或备份格式。"_s);
    QStringList labels;
    for (int i = 0; i < chooser->itemCount(); ++i)
        labels.append(chooser->itemButton(i)->accessibleName());
    EXPECT_EQ(labels, (QStringList{u"Google 验证器迁移二维码"_s, u"微软 / 标准二维码"_s, u"Aegis JSON 备份"_s,
                                   u"Quillo JSON 备份"_s, u"otpauth 文本文件"_s}));
    chooser->cancelButton()->click();
}

TEST_F(SettingsTest, CancelledSaveShowsNothing)
{
    seed({makeAccount(u"Acme"_s, u"ann"_s)});
    saving.cancelSave = true;
    openSettings();
    chooseExport(3);
    // The suggested name shows that the flow got as far as the save dialog; the spin after it
    // gives a popup time to appear if the cancel were reported.
    ASSERT_TRUE(waitUntil([this] { return saving.suggestedNames.size() == 1; }));
    spinFor(40);
    EXPECT_EQ(openDialog(stack.get()), nullptr);
    EXPECT_TRUE(saving.savedPaths.isEmpty());
}

class EmptyVaultExportTest : public SettingsTest, public ::testing::WithParamInterface<int>
{
};

// Nothing is seeded, so an export target has to stop at the empty vault before it asks for a file
// or pushes a page.
TEST_P(EmptyVaultExportTest, FailsWithTheEmptyVaultText)
{
    openSettings();
    chooseExport(GetParam());
    expectPopup(u"导出失败"_s, u"保险库中还没有账户。"_s);
    EXPECT_EQ(stack->top(), settings);
    EXPECT_TRUE(saving.suggestedNames.isEmpty());
}

// Range excludes its end, so this runs indexes 0 to 4, the five items of the chooser.
INSTANTIATE_TEST_SUITE_P(EveryTarget, EmptyVaultExportTest, ::testing::Range(0, 5));

TEST_F(SettingsTest, MigrationExportWithoutACompatibleAccountFails)
{
    Account md5 = makeAccount(u"Old"_s, u"md5"_s);
    // The migration format knows SHA1, SHA256 and SHA512, so this account cannot be exported that
    // way, while a standard code can name its algorithm.
    md5.algorithm = u"MD5"_s;
    seed({md5});
    openSettings();
    chooseExport(0);
    expectPopup(u"导出失败"_s, u"保险库中没有符合 Google 迁移格式的账户。"_s);
    EXPECT_EQ(stack->top(), settings);
    // The same account is offered as a standard code.
    chooseExport(1);
    QrPagesScreen* pages = waitForPages();
    ASSERT_NE(pages, nullptr);
    EXPECT_EQ(pages->pageCount(), 1);
    EXPECT_EQ(pages->positionLabel()->text(), u"1 / 1"_s);
    // With a single page the first is also the last: there is no way back, and the main button
    // already finishes.
    EXPECT_FALSE(pages->previousButton()->isEnabled());
    EXPECT_EQ(pages->primaryButton()->text(), u"完成"_s);
    QTest::mouseClick(pages->primaryButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([this] { return stack->top() == settings; }));
}

TEST_F(SettingsTest, MigrationPagesHoldTenTenAndOneAndMoveByButtonsWheelAndKeys)
{
    QrPagesScreen* pages = exportTwentyThreeAccounts(0);
    ASSERT_NE(pages, nullptr);
    EXPECT_EQ(pages->title(), u"Google 迁移"_s);
    ASSERT_EQ(pages->pageCount(), 3);
    QStringList subtitles;
    // Of the 23 accounts the two with 7 digits are left out, and the remaining 21 fill pages of
    // 10, 10 and 1.
    for (const QrPageItem& item : pages->items())
        subtitles.append(item.subtitle);
    EXPECT_EQ(subtitles, (QStringList{u"这个二维码包含 10 个账户。"_s, u"这个二维码包含 10 个账户。"_s,
                                      u"这个二维码包含 1 个账户。"_s}));
    EXPECT_EQ(pages->itemTitleLabel()->text(), u"第 1 / 3 批"_s);
    EXPECT_EQ(pages->primaryButton()->text(), u"下一步"_s);
    EXPECT_FALSE(pages->previousButton()->isEnabled());

    QTest::mouseClick(pages->primaryButton(), Qt::LeftButton);
    EXPECT_EQ(pages->currentIndex(), 1);
    EXPECT_EQ(pages->positionLabel()->text(), u"2 / 3"_s);
    EXPECT_TRUE(pages->previousButton()->isEnabled());

    // A sideways touchpad swipe to the left moves on; one to the right moves back.
    const QPoint at = pages->pageArea()->rect().center();
    // Both deltas are -130 sideways, a little over the 120 that Qt counts as one wheel notch; the
    // swipe has to move one page on, from index 1 to 2.
    QWheelEvent swipe(at, pages->pageArea()->mapToGlobal(at), QPoint(-130, 0), QPoint(-130, 0), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    // sendEvent() delivers before it returns, so the index can be checked on the next line.
    QApplication::sendEvent(pages->pageArea(), &swipe);
    EXPECT_EQ(pages->currentIndex(), 2);
    EXPECT_EQ(pages->itemTitleLabel()->text(), u"第 3 / 3 批"_s);
    EXPECT_EQ(pages->primaryButton()->text(), u"完成"_s);

    // The keys go to the main button and still turn the pages, so the arrows work while a button
    // has the focus.
    QTest::keyClick(pages->primaryButton(), Qt::Key_Left);
    EXPECT_EQ(pages->currentIndex(), 1);
    QTest::keyClick(pages->primaryButton(), Qt::Key_Right);
    EXPECT_EQ(pages->currentIndex(), 2);
    QTest::keyClick(pages->primaryButton(), Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([this] { return stack->top() == settings; }));
}

TEST_F(SettingsTest, StandardExportOffersEveryAccount)
{
    QrPagesScreen* pages = exportTwentyThreeAccounts(1);
    ASSERT_NE(pages, nullptr);
    EXPECT_EQ(pages->title(), u"标准二维码"_s);
    // Standard codes hold one account per page and accept 7 digits, so none of the 23 accounts is
    // left out.
    ASSERT_EQ(pages->pageCount(), 23);
    EXPECT_EQ(pages->itemTitleLabel()->text(), u"Issuer 0"_s);
    EXPECT_EQ(pages->positionLabel()->text(), u"1 / 23"_s);
    pages->finish();
}

TEST_F(SettingsTest, TheShownCodeDecodesToItsPayload)
{
    seed({makeAccount(u"Acme"_s, u"ann@example.com"_s), makeAccount(u"Beta"_s, u"ben@example.com"_s)});
    openSettings();
    chooseExport(1);
    QrPagesScreen* pages = waitForPages();
    ASSERT_NE(pages, nullptr);
    // Moves to the second code, so a picture that still showed the first one would not match the
    // payload at index 1.
    pages->next();
    spinFor(30);
    const QImage shot = pages->pageArea()->grab().toImage();
    const QStringList decoded = decodeQrCodes(shot);
    // Exactly one code may be readable; a neighbouring page showing in the picture would add
    // another.
    ASSERT_EQ(decoded.size(), 1);
    // EXPECT_TRUE keeps the payload, which contains the secret, out of the failure output.
    EXPECT_TRUE(decoded.first() == pages->items().at(1).payload);
    pages->finish();
}

// One answer of the update service with the popup it must lead to. `offersDownload` tells whether
// that popup has the button that opens the address.
struct UpdateCase
{
    const char* name;
    int status;
    QByteArray body;
    QString title;
    QString message;
    bool offersDownload;
};

void PrintTo(const UpdateCase& value, std::ostream* out) { *out << value.name; }

class ManualUpdateTest : public SettingsTest, public ::testing::WithParamInterface<UpdateCase>
{
};

TEST_P(ManualUpdateTest, ShowsTheOutcome)
{
    // Set before the press, because the check sends its request as soon as the row is clicked.
    service.setUpdateAnswer(GetParam().status, GetParam().body);
    openSettings();
    QTest::mouseClick(settings->updateRow(), Qt::LeftButton);
    QTest::mouseClick(settings->updateRow(), Qt::LeftButton); // a second press starts nothing
    EXPECT_TRUE(settings->isCheckingUpdate());
    EXPECT_EQ(settings->updateRow()->subtitle(), u"正在检查更新…"_s);
    EXPECT_EQ(settings->updateRow()->trailing(), SettingsRow::Trailing::Busy);
    MessageDialog* dialog = waitForDialog(stack.get());
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->title(), GetParam().title);
    EXPECT_EQ(dialog->message(), GetParam().message);
    if (GetParam().offersDownload) {
        // The order of the buttons is checked by index: "later" comes first and opening the
        // address second.
        EXPECT_EQ(dialog->button(0)->text(), u"稍后"_s);
        EXPECT_EQ(dialog->button(1)->text(), u"打开下载地址"_s);
        dialog->button(1)->click();
    } else {
        ASSERT_TRUE(clickDialogButton(dialog, u"确定"_s));
    }
    ASSERT_TRUE(waitUntil([this] { return !settings->isCheckingUpdate(); }));
    // A single request for two presses proves that the second one was ignored while the check was
    // running.
    EXPECT_EQ(service.requests("POST", u"/api/app/update-check"_s).size(), 1);
    EXPECT_EQ(openedUrls.size(), GetParam().offersDownload ? 1 : 0);
    EXPECT_EQ(settings->updateRow()->subtitle(), u"查看是否有可用的新版本"_s);
}

// The first case shows that `has_update` decides even when `force_update` is set. A forced update
// is worded as the lowest supported version, and without an address there is no download button.
// The last case claims an update but names no version, which counts as an invalid answer and not
// as an update.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, ManualUpdateTest,
    ::testing::Values(
        UpdateCase{"upToDateEvenIfForced", 200,
                   R"({"latest_version":"2.0.0","has_update":false,"force_update":true})", u"已是最新版本"_s,
                   u"你当前使用的是最新版本（2.0.0）。"_s, false},
        UpdateCase{
            "newVersionWithAddress", 200,
            R"({"latest_version":"2.0.0","has_update":true,"release_notes":"修复","download_url":"https://x.example/d"})",
            u"发现新版本"_s,
            u"当前版本：1.2.3+beta\n最新版本：2.0.0\n更新说明：修复\n下载地址：https://x.example/d"_s, true},
        UpdateCase{"forcedWithoutAddress", 200,
                   R"({"latest_version":"2.0.0","has_update":true,"force_update":true})", u"需要强制更新"_s,
                   u"当前版本：1.2.3+beta\n最低支持版本：2.0.0"_s, false},
        UpdateCase{"serverError", 503, R"({"detail":"维护中"})", u"检查更新失败"_s, u"请稍后再试。\n维护中"_s,
                   false},
        UpdateCase{"noVersion", 200, R"({"has_update":true})", u"检查更新失败"_s,
                   u"请稍后再试。\n服务器返回的更新信息无效"_s, false}));

TEST_F(SettingsTest, AnAddressThatIsNotHttpsCannotBeOpened)
{
    service.setUpdateAnswer(
        200, R"({"latest_version":"2.0.0","has_update":true,"download_url":"http://x.example/d"})");
    openSettings();
    // Starts the check directly instead of through the row, since this test is about the address
    // in the answer.
    settings->checkForUpdateManually();
    MessageDialog* offer = waitForDialog(stack.get());
    ASSERT_NE(offer, nullptr);
    ASSERT_TRUE(clickDialogButton(offer, u"打开下载地址"_s));
    // Waits for a dialog other than the offer, which may still be visible and would otherwise be
    // taken for the error popup.
    ASSERT_TRUE(waitUntil([&] { return openDialog(stack.get()) && openDialog(stack.get()) != offer; }));
    expectPopup(u"无法打开下载地址"_s, u"下载地址必须使用 HTTPS。"_s);
    ASSERT_TRUE(waitUntil([this] { return !settings->isCheckingUpdate(); }));
}

// The widgets Qt draws itself (the text fields' context menu, standard buttons) speak Chinese.
TEST(QtTranslations, QtsOwnTextsAreChinese)
{
    // Returns the names of the catalogues it loaded, so a missing translation package is reported
    // here and not as a series of untranslated texts below.
    const QStringList loaded = installQtTranslations(*QCoreApplication::instance());
    ASSERT_TRUE(loaded.contains(u"qtbase_zh_CN"_s)) << "qt6-translations-l10n is not installed";
    // The ampersands belong to the lookup keys; without them Qt would not find the entries.
    for (const char* source : {"&Copy", "&Paste", "Select All", "&Undo", "Cu&t"}) {
        const QString text = QCoreApplication::translate("QLineEdit", source);
        // translate() returns the source text when it has no translation, so equality means that
        // the entry is missing.
        EXPECT_NE(text, QString::fromLatin1(source)) << source;
        // U+4E00 begins the main block of Chinese characters in Unicode. One such character is
        // enough, because a translated entry may also contain Latin letters for its keyboard
        // shortcut.
        EXPECT_TRUE(std::any_of(text.begin(), text.end(), [](QChar c) { return c.unicode() >= 0x4e00; }))
            << source;
    }
}

} // namespace
} // namespace quillo::test
