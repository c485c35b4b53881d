/*
 * Steps a settings page through scripted situations and hands the window to a callback for a
 * picture at each stop. Each block of the entry function builds a fresh scene from a seeded store,
 * scripted file pickers and a navigation stack holding the page. From there the pattern repeats:
 * start a flow, spin the event loop until its dialog or page shows, save the picture, then press a
 * button so the flow can end. A flow has to end before the next one starts, because dialogs and
 * pages are looked up on the same stack.
 */
#include "tools/SettingsScreenshots.h"

#include "app/platform/FileDialogs.h"
#include "app/screens/ActionChooser.h"
#include "app/screens/QrPagesScreen.h"
#include "app/screens/SettingsRow.h"
#include "app/screens/SettingsScreen.h"
#include "app/shell/MessageDialog.h"
#include "app/shell/NavigationStack.h"
#include "tools/EventSpin.h"
#include "tools/SceneStore.h"

#include <QCoroTimer>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <memory>

namespace quillo {

namespace {

// A picker that keeps its answer back while `hold` is set, so a flow can be caught mid-way.
class HeldFileDialogs : public FileDialogs
{
public:
    bool hold = false;
    // Stays empty in these scenes, so a released picker answers with no file.
    std::optional<PickedFile> next;
    QCoro::Task<std::optional<PickedFile>> pickFile(FileKind) override
    {
        // Sleeping between checks suspends the coroutine and keeps the event loop running, so the
        // busy state can be painted. `next` is read only after the release.
        while (hold)
            co_await QCoro::sleepFor(std::chrono::milliseconds(20));
        co_return next;
    }
    QCoro::Task<std::optional<QString>> saveFile(QString suggestedName, QByteArray) override
    {
        // Writes nothing and drops the bytes; a suggested "a.json" simply comes back as
        // "/tmp/a.json".
        co_return QStringLiteral("/tmp/") + suggestedName;
    }
};

Account sample(const QString& issuer, const QString& name, const QString& secret, qint64 digits = 6)
{
    return sampleAccount(issuer, name, secret, QStringLiteral("SHA1"), digits);
}

QList<Account> sampleVault(int count)
{
    const QStringList issuers{QStringLiteral("GitHub"),  QStringLiteral("Google"),   QStringLiteral("AWS"),
                              QStringLiteral("Dropbox"), QStringLiteral("微软账户"), QStringLiteral("Slack")};
    QList<Account> accounts;
    // Issuers repeat after six, so index 6 is GitHub again with user7. The secret's last letter
    // runs from A to Z, which keeps secrets distinct up to 26 accounts. Indexes 4 and 17 get 7
    // digits: a vault of 6 has one such account, a vault of 23 has both.
    for (int i = 0; i < count; ++i)
        accounts.append(
            sample(issuers.at(i % issuers.size()), QStringLiteral("user%1@example.com").arg(i + 1),
                   QStringLiteral("JBSWY3DPEHPK3PX%1").arg(QChar(u'A' + i % 26)), i == 4 || i == 17 ? 7 : 6));
    return accounts;
}

// Takes the info by value, so the coroutine keeps its own copy when the scene's `update` is
// changed later.
QCoro::Task<UpdateInfo> answer(UpdateInfo info) { co_return info; }

// Shows the lower part of the page (the preferences, the notice, sign-out and the footer).
void scrollToEnd(QWidget* page)
{
    // The scroll range is right only once pending layout work has run, so events are settled
    // before the maximum is read and again after the move.
    settleEvents();
    if (auto* area = page->findChild<QScrollArea*>())
        area->verticalScrollBar()->setValue(area->verticalScrollBar()->maximum());
    settleEvents();
}

struct SettingsScene : SceneStore
{
    SettingsScene(const QList<Account>& accounts, std::optional<QString> email, bool syncEnabled = true)
    {
        // Accounts and the sync setting go into the store before the screen exists, so that its
        // first load already sees them.
        seed(accounts);
        if (!syncEnabled) {
            auto off = repository->setSyncEnabled(false);
            spinUntil([&] { return off.isReady(); });
        }
        // The update callback captures `this` and reads `update` when called, so a test step can
        // change the answer between checks. It also means the scene must stay at one address, as
        // must `dialogs`. An empty `email` gives the signed-out page.
        SettingsScreen::Services services{
            .repository = *repository,
            .fileDialogs = &dialogs,
            .messenger = nullptr,
            .clock = systemClock(),
            .version = QStringLiteral("1.0.0"),
            .email = email,
            .signOut = {},
            .signedIn = {},
            .refreshSyncStatus = {},
            .syncNow = {},
            .checkForUpdate = [this](QString) { return answer(update); },
            .openDownloadUrl = {},
            .signIn = {},
            .changePassword = {},
            .makeSyncCard = {},
            .scanCodes = {},
        };
        auto* root = new QWidget;
        root->setProperty("page", true);
        stack.setRoot(root);
        settings = new SettingsScreen(std::move(services));
        stack.push(settings);
        stack.resize(1000, 720);
        stack.show();
        // The sync setting arrives asynchronously; a picture taken earlier could show the page
        // before it is known.
        spinUntil([&] { return settings->isSyncSettingLoaded(); });
        settleEvents();
    }

    MessageDialog* dialog() { return waitForVisible<MessageDialog>(&stack); }
    ActionChooser* chooser() { return waitForVisible<ActionChooser>(&stack); }

    // Returns null if no QR page reaches the top of the stack, so callers test the result.
    // Animation time is set to zero so that a page change is complete after the next settle.
    QrPagesScreen* pages()
    {
        QrPagesScreen* found = nullptr;
        spinUntil([&] { return (found = qobject_cast<QrPagesScreen*>(stack.top())) != nullptr; });
        if (found) found->setAnimationMs(0);
        settleEvents();
        return found;
    }

    // Declared before `stack` and so destroyed after it: the screen on the stack holds a pointer
    // to `dialogs` and a callback that reads `update`.
    HeldFileDialogs dialogs;
    UpdateInfo update;
    NavigationStack stack;
    SettingsScreen* settings = nullptr;
};

} // namespace

// The result of `save` is ignored, and a dialog that fails to appear only skips its own picture.
void shootSettingsScreens(const std::function<bool(QWidget*, const QString&)>& save)
{
    {
        SettingsScene scene(sampleVault(6), std::nullopt);
        save(&scene.stack, QStringLiteral("settings-signed-out"));
        // The tab reason marks the focus as coming from the keyboard, which Qt styles can draw
        // differently from a click.
        scene.settings->importRow()->setFocus(Qt::TabFocusReason);
        settleEvents();
        save(&scene.stack, QStringLiteral("settings-keyboard-focus"));

        scene.settings->runImportChooser();
        if (ActionChooser* chooser = scene.chooser()) {
            save(&scene.stack, QStringLiteral("settings-import-chooser"));
            chooser->cancelButton()->click();
        }
        settleEvents();
        scene.settings->runExportChooser();
        if (ActionChooser* chooser = scene.chooser()) {
            save(&scene.stack, QStringLiteral("settings-export-chooser"));
            chooser->cancelButton()->click();
        }
        settleEvents();

        // Must be set before the import starts, since the picker checks it as soon as it runs.
        scene.dialogs.hold = true;
        scene.settings->runFileImport();
        settleEvents(200);
        scrollToEnd(scene.settings);
        save(&scene.stack, QStringLiteral("settings-import-busy"));
        scene.dialogs.hold = false;
        // The picker notices the release at its next 20 ms check; the export waits until the
        // import is over.
        spinUntil([&] { return !scene.settings->isImportBusy(); });

        scene.settings->runFileExport(AccountFileExportFormat::tessaroJson);
        if (MessageDialog* done = scene.dialog()) {
            save(&scene.stack, QStringLiteral("export-saved"));
            done->button(0)->click();
        }
        settleEvents();

        scene.update.hasUpdate = true;
        scene.update.latestVersion = QStringLiteral("1.4.0");
        scene.update.releaseNotes = QStringLiteral("修复了同步时偶发的重复账户问题，并提升了启动速度。");
        scene.update.downloadUrl = QStringLiteral("https://quillo.app/download/linux");
        scene.settings->checkForUpdateManually();
        if (MessageDialog* offer = scene.dialog()) {
            save(&scene.stack, QStringLiteral("update-offer"));
            offer->button(0)->click();
        }
        spinUntil([&] { return !scene.settings->isCheckingUpdate(); });
        // A fresh value drops the offer's flag, notes and link. The version now equals the "1.0.0"
        // given to the screen.
        scene.update = UpdateInfo{};
        scene.update.latestVersion = QStringLiteral("1.0.0");
        scene.settings->checkForUpdateManually();
        if (MessageDialog* upToDate = scene.dialog()) {
            save(&scene.stack, QStringLiteral("update-up-to-date"));
            upToDate->button(0)->click();
        }
        spinUntil([&] { return !scene.settings->isCheckingUpdate(); });
    }
    {
        // The QR pictures below step from first to middle to last with two next() calls, so the
        // account count has to fill three pages.
        SettingsScene scene(sampleVault(23), QStringLiteral("ann.lee@example.com"));
        save(&scene.stack, QStringLiteral("settings-signed-in"));
        scrollToEnd(scene.settings);
        save(&scene.stack, QStringLiteral("settings-signed-in-end"));
        scene.settings->signOutFromSettings();
        if (MessageDialog* confirm = scene.dialog()) {
            save(&scene.stack, QStringLiteral("settings-sign-out-confirm"));
            confirm->button(0)->click();
        }
        spinUntil([&] { return !scene.settings->isSigningOut(); });

        scene.settings->runMigrationQrExport();
        if (QrPagesScreen* pages = scene.pages()) {
            save(&scene.stack, QStringLiteral("qr-pages-first"));
            pages->next();
            settleEvents();
            save(&scene.stack, QStringLiteral("qr-pages-middle"));
            pages->next();
            settleEvents();
            save(&scene.stack, QStringLiteral("qr-pages-last"));
            // pages() accepts whichever QR screen is on top, so this one must be gone before the
            // next export looks for its own.
            pages->finish();
        }
        settleEvents();
        scene.settings->runStandardQrExport();
        if (QrPagesScreen* pages = scene.pages()) {
            save(&scene.stack, QStringLiteral("qr-pages-standard"));
            pages->finish();
        }
        settleEvents();
    }
    {
        // With no accounts there is nothing to encode, so the export below ends in a message
        // dialog instead of QR pages.
        SettingsScene scene({}, QStringLiteral("ann.lee@example.com"), false);
        scrollToEnd(scene.settings);
        save(&scene.stack, QStringLiteral("settings-sync-off"));
        scene.settings->runStandardQrExport();
        if (MessageDialog* failed = scene.dialog()) {
            save(&scene.stack, QStringLiteral("export-failed-empty"));
            failed->button(0)->click();
        }
        settleEvents();
    }
    {
        Account md5 =
            sample(QStringLiteral("旧系统"), QStringLiteral("admin"), QStringLiteral("JBSWY3DPEHPK3PXP"));
        // sample() always sets SHA1, so the algorithm is replaced here, before the scene seeds its
        // store. As the vault's only account, it leaves the migration export with nothing to show.
        md5.algorithm = QStringLiteral("MD5");
        SettingsScene scene({md5}, std::nullopt);
        scene.settings->runMigrationQrExport();
        if (MessageDialog* failed = scene.dialog()) {
            save(&scene.stack, QStringLiteral("export-failed-no-migration"));
            failed->button(0)->click();
        }
        settleEvents();
    }
}

} // namespace quillo
