/*
 * Walks the home screen through its states over a seeded vault and passes each one to `save`, from
 * an empty list through copying, hovering, deleting, searching, manual entry and file import to a
 * narrow window. HomeScene seeds the store before it builds the screen and then waits for loading
 * to end, so a block starts from a drawn list. The main block keeps one scene for all its steps,
 * so a step has to close what it opened before the next begins. Steps inside a dialog are skipped
 * when the dialog does not come in time.
 */
#include "tools/HomeScreenshots.h"

#include "app/platform/FileDialogs.h"
#include "app/screens/AccountListModel.h"
#include "app/screens/AccountListView.h"
#include "app/screens/AddCodeChooser.h"
#include "app/screens/HomeScreen.h"
#include "app/screens/ManualEntryScreen.h"
#include "app/screens/TileGeometry.h"
#include "app/shell/InputRow.h"
#include "app/shell/MessageDialog.h"
#include "app/shell/NavigationStack.h"
#include "app/transfer/ExportFormats.h"
#include "tools/EventSpin.h"
#include "tools/SceneStore.h"

#include <QApplication>
#include <QCoroTask>
#include <QDeadlineTimer>
#include <QMouseEvent>
#include <QPushButton>
#include <QThread>

#include <memory>

namespace quillo {

namespace {

void settle() { settleEvents(); }

// Picks a prepared file without showing a dialog.
class PreparedFileDialogs : public FileDialogs
{
public:
    // Stays set after a pick, so a second pick would get the same file again. While it is empty,
    // pickFile reports that nothing was chosen.
    std::optional<PickedFile> next;
    QCoro::Task<std::optional<PickedFile>> pickFile(FileKind) override { co_return next; }
    QCoro::Task<std::optional<QString>> saveFile(QString, QByteArray) override { co_return std::nullopt; }
};

// Each call gives the accounts new ids. The secret "NOT-BASE32!" holds characters outside the
// Base32 alphabet, so one row has a secret that cannot be decoded, and the AWS row differs in
// algorithm, digits and period.
QList<Account> sampleVault()
{
    return {
        sampleAccount(QStringLiteral("GitHub"), QStringLiteral("octocat@example.com"),
                      QStringLiteral("JBSWY3DPEHPK3PXP")),
        sampleAccount(QStringLiteral("Google"), QStringLiteral("alice.wang@gmail.com"),
                      QStringLiteral("GEZDGNBVGY3TQOJQ")),
        sampleAccount(QStringLiteral("AWS"), QStringLiteral("root-account"),
                      QStringLiteral("MFRGGZDFMZTWQ2LK"), QStringLiteral("SHA256"), 8, 60),
        sampleAccount(QStringLiteral("中国工商银行企业网上银行客户端"),
                      QStringLiteral("财务部门主账户@icbc-example.cn"), QStringLiteral("ONSWG4TFORZWK4TJ")),
        sampleAccount(QStringLiteral("旧设备导入"), QStringLiteral("legacy@example.com"),
                      QStringLiteral("NOT-BASE32!")),
        sampleAccount(QStringLiteral("Dropbox"), QStringLiteral("team@example.com"),
                      QStringLiteral("KRUGKIDROVUWG2ZA")),
    };
}

// A home screen on a navigation stack over a store in a temporary directory.
struct HomeScene : SceneStore
{
    explicit HomeScene(const QList<Account>& accounts, QSize size = {1000, 720})
    {
        // The accounts are saved before the screen is built, so its first load already finds them.
        seed(accounts);
        HomeScreen::Services services{
            .repository = *repository,
            .requestSync = [] {},
            .fileDialogs = &dialogs,
            .messenger = nullptr,
            .clock = systemClock(),
            .openSettings = {},
            .version = QStringLiteral("1.0.0"),
            .userEmail = std::nullopt,
            .signOut = {},
            .signedIn = {},
            .redrawIntervalMs = 1000,
            .copiedResetMs = 60'000, // long enough to be captured
        };
        home = new HomeScreen(std::move(services));
        stack.setRoot(home);
        stack.resize(size);
        stack.show();
        // With no fade time, a picture cannot catch a row halfway through its fade.
        home->listView()->setFadeMs(0);
        spinUntil([&] { return !home->isLoading(); });
        settle();
    }

    // Null when no dialog becomes visible within the default 5 s, so callers check it before
    // clicking.
    MessageDialog* dialog() { return waitForVisible<MessageDialog>(&stack); }

    // Sends a move without buttons to the viewport, because an item view gets its mouse events
    // there. The point is the centre of the row's text column, in viewport coordinates.
    void hover(int row)
    {
        AccountListView* view = home->listView();
        const QPoint at = TileGeometry::forRow(view->tileRect(row)).textColumn.center();
        QMouseEvent move(QEvent::MouseMove, at, view->viewport()->mapToGlobal(at), Qt::NoButton, Qt::NoButton,
                         Qt::NoModifier);
        QApplication::sendEvent(view->viewport(), &move);
        settle();
    }

    // Declared before the stack and so destroyed after it: the screen holds a pointer to these
    // dialogs.
    PreparedFileDialogs dialogs;
    NavigationStack stack;
    HomeScreen* home = nullptr;
};

} // namespace

void shootHomeScreens(const std::function<bool(QWidget*, const QString&)>& save)
{
    {
        // With its "添加账户" button.
        HomeScene scene({});
        save(&scene.stack, QStringLiteral("home-empty-vault"));
    }
    {
        // Long names use the room up to the code; the seconds in the ring are readable.
        HomeScene scene(
            {sampleAccount(QStringLiteral("Contoso Enterprise Single Sign-On Portal for Contractors"),
                           QStringLiteral("firstname.lastname.department@subsidiary.contoso-example.com"),
                           QStringLiteral("JBSWY3DPEHPK3PXP")),
             sampleAccount(QStringLiteral("中国工商银行企业网上银行客户端"),
                           QStringLiteral("财务部门主账户@icbc-example.cn"),
                           QStringLiteral("ONSWG4TFORZWK4TJ"), QStringLiteral("SHA1"), 8)});
        // The second account has 8 digits instead of 6, so its code takes more of the row from the
        // name.
        save(&scene.stack, QStringLiteral("home-long-name"));
    }
    {
        HomeScene scene(sampleVault());
        save(&scene.stack, QStringLiteral("home-vault"));

        scene.home->copyCode(scene.home->listModel()->accountAt(0).id);
        settle();
        save(&scene.stack, QStringLiteral("home-copied"));

        scene.hover(1);
        save(&scene.stack, QStringLiteral("home-hover"));

        // The call returns while the sheet is still open. dialog() then runs the event loop until
        // the sheet is visible.
        scene.home->runMoreActions(scene.home->listModel()->accountAt(1).id);
        if (MessageDialog* sheet = scene.dialog()) {
            // The keyboard starts on the destructive action: its focus ring must show.
            save(&scene.stack, QStringLiteral("home-action-sheet"));
            // A click on the first button of the sheet leads to a second dialog, which is waited
            // for in the same way.
            sheet->button(0)->click();
            if (MessageDialog* confirm = scene.dialog()) {
                settle();
                save(&scene.stack, QStringLiteral("home-delete-confirm"));
                confirm->button(0)->click();
            }
        }
        settle();

        scene.home->searchField()->setText(QStringLiteral("没有这个账户"));
        settle();
        save(&scene.stack, QStringLiteral("home-no-match"));
        // Clears the filter, so the later steps work on the full list again.
        scene.home->searchField()->setText({});

        scene.home->runAddAccount();
        settle();
        save(&scene.stack, QStringLiteral("add-chooser"));
        if (auto* chooser = scene.stack.findChild<AddCodeChooser*>()) {
            chooser->optionButton(DesktopAddCodeChoice::manualEntry)->click();
            // The page arrives on the stack some time after the click, and its fields can be
            // filled only once it is on top.
            spinUntil([&] { return qobject_cast<ManualEntryScreen*>(scene.stack.top()) != nullptr; });
            auto* page = qobject_cast<ManualEntryScreen*>(scene.stack.top());
            page->issuerField()->setText(QStringLiteral("GitHub"));
            page->nameField()->setText(QStringLiteral("octocat"));
            // The spaces are not the point: 0, 1, 8 and 9 do not occur in the Base32 alphabet of A
            // to Z and 2 to 7, so submit() ends in an error.
            page->secretField()->setText(QStringLiteral("JBSW Y3DP 0189"));
            page->submit();
            settle();
            save(&scene.stack, QStringLiteral("manual-entry-error"));
            // The import below starts from the home screen, so manual entry is ended first.
            page->finish();
            settle();
        }

        PickedFile backup;
        // Just a label for the picked file: its content is built in memory and nothing is written
        // to this path here.
        backup.path = QStringLiteral("/tmp/quillo-backup.json");
        backup.content = nativeBackupContent(sampleVault().mid(0, 2), 1'700'000'000'000'000);
        // Must be set before runFileImport(), since pickFile answers at once with whatever is
        // stored here.
        scene.dialogs.next = backup;
        scene.home->runFileImport();
        if (MessageDialog* result = scene.dialog()) {
            settle();
            save(&scene.stack, QStringLiteral("import-result"));
            result->button(0)->click();
        }
        settle();
    }
    {
        // A scene of its own, 700 wide instead of the default 1000, with the full sample vault
        // again.
        HomeScene scene(sampleVault(), {700, 720});
        save(&scene.stack, QStringLiteral("home-narrow"));
    }
}

} // namespace quillo
