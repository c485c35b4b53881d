/*
 * Drives the home screen with simulated mouse, key, context menu and accessibility events, then
 * checks the list model, clipboard, dialogs, stored accounts and count of sync requests. Tests
 * that need accounts seed the store before showHome builds the screen; special behaviour, such as
 * a counting clock or faster redraw, goes in through a changed copy of services(). Expected codes
 * are computed from the same fixture clock that the screen uses. Work that finishes later is
 * awaited with waitUntil, while a fixed spin serves where time must pass or nothing should happen.
 */
#include "app/screens/AccountListModel.h"
#include "app/screens/AccountListView.h"
#include "app/screens/TileGeometry.h"
#include "app/shell/InputRow.h"
#include "app/shell/NoticeBanner.h"
#include "app/shell/Palette.h"
#include "app/vault/Totp.h"
#include "tests/screens/ScreenTestSupport.h"
#include "tests/support/FileSizeLimit.h"

#include <QAccessible>
#include <QClipboard>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QStackedWidget>
#include <QToolTip>

using namespace Qt::Literals::StringLiterals;

namespace quillo::test {
namespace {

class HomeScreenTest : public HomeFixture
{
protected:
    // Reads the model row by row, so comparing the result checks the order as well as the filter.
    QStringList visibleIssuers() const
    {
        QStringList issuers;
        for (int row = 0; row < home->listModel()->rowCount(); ++row)
            issuers.append(home->listModel()->accountAt(row).issuer);
        return issuers;
    }

    // The point is in viewport coordinates, so events using it must go to the viewport and not to
    // the view. The text column lies apart from the tile's more button, so a click here counts as
    // a click on the tile.
    QPoint tileCentre(int row) const
    {
        const TileGeometry g = TileGeometry::forRow(home->listView()->tileRect(row));
        return g.textColumn.center();
    }

    // Gives the list focus as the Tab key would, then makes the row current, so that the next key
    // acts on that tile.
    void focusTile(int row)
    {
        home->listView()->setFocus(Qt::TabFocusReason);
        home->listView()->setCurrentIndex(home->listModel()->index(row));
    }

    // Returns issuer, account name and state joined by commas, which lets a test read a tile's
    // copied or failed state without looking at pixels.
    QString accessibleText(int row) const
    {
        return home->listModel()->index(row).data(Qt::AccessibleTextRole).toString();
    }
};

TEST_F(HomeScreenTest, EmptyVaultShowsItsMessageEvenWhileSearching)
{
    showHome();
    EXPECT_EQ(home->listState(), QStringLiteral("empty"));
    // A search that finds nothing in an empty vault must not turn the state into "noMatch", since
    // there is nothing to search.
    home->searchField()->setText(QStringLiteral("goo"));
    EXPECT_EQ(home->listState(), QStringLiteral("empty"));
    EXPECT_EQ(syncRequests, 1); // the first load asks for a synchronisation
}

TEST_F(HomeScreenTest, ANoticeStaysUntilClickedAway)
{
    showHome();
    EXPECT_FALSE(home->notice()->isVisible());
    home->showNotice(QStringLiteral("同步删除了 3 个账户，可从备份恢复：/tmp/x.before-sync"));
    ASSERT_TRUE(home->notice()->isVisible());
    EXPECT_TRUE(home->notice()->message().contains(QStringLiteral("/tmp/x.before-sync")));
    QTest::mouseClick(home->notice(), Qt::LeftButton);
    EXPECT_FALSE(home->notice()->isVisible());
}

TEST_F(HomeScreenTest, SearchKeepsStoredOrderAndShowsNoMatch)
{
    seed({makeAccount(QStringLiteral("Google"), QStringLiteral("alice")),
          makeAccount(QStringLiteral("GitHub"), QStringLiteral("octocat")),
          makeAccount(QStringLiteral("Fandom"), QStringLiteral("goofy"))});
    showHome();
    EXPECT_EQ(home->listState(), QStringLiteral("list"));
    EXPECT_EQ(visibleIssuers(), (QStringList{u"Google"_s, u"GitHub"_s, u"Fandom"_s}));

    // The spaces and capitals check that the query is trimmed and case is ignored. "goo" finds
    // Google by its issuer and Fandom by its account name "goofy", while GitHub / octocat has it
    // in neither.
    QTest::keyClicks(home->searchField()->lineEdit(), QStringLiteral("  GOO "));
    EXPECT_EQ(visibleIssuers(), (QStringList{u"Google"_s, u"Fandom"_s}));

    home->searchField()->setText(QStringLiteral("nothing like it"));
    EXPECT_EQ(home->listState(), QStringLiteral("noMatch"));

    // The selected "验证码" entry clears the search.
    QTest::mouseClick(home->codesEntry(), Qt::LeftButton);
    EXPECT_EQ(home->searchField()->text(), QString());
    EXPECT_EQ(home->listState(), QStringLiteral("list"));
    EXPECT_EQ(visibleIssuers().size(), 3);
}

TEST_F(HomeScreenTest, ClickingATileCopiesTheDigitsWithoutTheSpace)
{
    seed({makeAccount(QStringLiteral("GitHub"), QStringLiteral("octocat"))});
    showHome();
    // Emptied first, so a code left by an earlier test cannot satisfy the checks below.
    QGuiApplication::clipboard()->clear();
    QTest::mouseClick(home->listView()->viewport(), Qt::LeftButton, {}, tileCentre(0));

    const QString expected = *codeForAccount(clock.clock(), stored().first());
    const QString onClipboard = QGuiApplication::clipboard()->text();
    EXPECT_TRUE(onClipboard == expected);
    EXPECT_EQ(onClipboard.size(), 6);
    EXPECT_FALSE(onClipboard.contains(u' '));
    // Marked secret, so clipboard histories leave it out.
    EXPECT_EQ(QGuiApplication::clipboard()->mimeData()->data(QStringLiteral("x-kde-passwordManagerHint")),
              QByteArray("secret"));
    EXPECT_EQ(accessibleText(0), QStringLiteral("GitHub, octocat, 已复制"));
}

// Runs the same copy check once for each key given as the parameter.
class CopyKeyTest : public HomeScreenTest, public ::testing::WithParamInterface<Qt::Key>
{
};

TEST_P(CopyKeyTest, KeyOnTheFocusedTileCopiesIt)
{
    // The two accounts have different secrets, so copying the wrong tile would put the wrong
    // digits on the clipboard.
    seed({makeAccount(QStringLiteral("A"), QStringLiteral("a"), QStringLiteral("GEZDGNBVGY3TQOJQ")),
          makeAccount(QStringLiteral("B"), QStringLiteral("b"), QStringLiteral("JBSWY3DPEHPK3PXP"))});
    showHome();
    QGuiApplication::clipboard()->clear();
    focusTile(1);
    QTest::keyClick(home->listView(), GetParam());
    EXPECT_TRUE(QGuiApplication::clipboard()->text() == *codeForAccount(clock.clock(), stored().at(1)));
    EXPECT_TRUE(home->listModel()->isCopied(stored().at(1).id));
    EXPECT_FALSE(home->listModel()->isCopied(stored().at(0).id));
}

INSTANTIATE_TEST_SUITE_P(Keys, CopyKeyTest, ::testing::Values(Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space));

TEST_F(HomeScreenTest, CopyingAgainRestartsTheCopiedMark)
{
    // Long enough that the mark cannot run out during the test, and set before showHome so that
    // the screen is built with it.
    copiedResetMs = 10'000;
    seed({makeAccount(QStringLiteral("GitHub"), QStringLiteral("octocat"))});
    showHome();
    const QString id = stored().first().id;
    ASSERT_TRUE(home->copyCode(id));
    spinFor(150);
    // After 150 ms about 9,850 ms remain, which is under 9,900. The second copy puts the value
    // back near 10,000, above the roughly 9,950 that before + 100 asks for; without a restart it
    // could only have fallen further.
    const int before = home->listModel()->copiedRemainingMs(id);
    EXPECT_LT(before, 9'900);
    ASSERT_TRUE(home->copyCode(id));
    EXPECT_GT(home->listModel()->copiedRemainingMs(id), before + 100);
}

TEST_F(HomeScreenTest, CopiedMarkClearsAfterItsPeriod)
{
    // Short, so the test can watch the mark expire. The check straight after the copy shows that
    // it was set at all.
    copiedResetMs = 40;
    seed({makeAccount(QStringLiteral("GitHub"), QStringLiteral("octocat"))});
    showHome();
    const QString id = stored().first().id;
    ASSERT_TRUE(home->copyCode(id));
    EXPECT_TRUE(home->listModel()->isCopied(id));
    EXPECT_TRUE(waitUntil([&] { return !home->listModel()->isCopied(id); }));
    EXPECT_EQ(accessibleText(0), QStringLiteral("GitHub, octocat, 复制"));
}

TEST_F(HomeScreenTest, AccountWithoutACodeIsMarkedAndCannotBeCopied)
{
    // Two different reasons for having no code: a secret that is not valid Base32, and a period of
    // zero, which gives no time step to count in.
    Account broken =
        makeAccount(QStringLiteral("Legacy"), QStringLiteral("old"), QStringLiteral("NOT-BASE32!"));
    Account zeroPeriod = makeAccount(QStringLiteral("Zero"), QStringLiteral("p0"));
    zeroPeriod.period = 0;
    seed({broken, zeroPeriod, makeAccount(QStringLiteral("Fine"), QStringLiteral("ok"))});
    showHome();
    ASSERT_EQ(home->listModel()->rowCount(), 3); // the list as a whole still shows
    // A known text shows that the clipboard was left alone. An empty clipboard could not be told
    // from one that had been wiped.
    QGuiApplication::clipboard()->setText(QStringLiteral("before"));
    // Tries both the mouse and the Return key on the two broken rows; row 2 is the healthy one.
    for (int row : {0, 1}) {
        QTest::mouseClick(home->listView()->viewport(), Qt::LeftButton, {}, tileCentre(row));
        focusTile(row);
        QTest::keyClick(home->listView(), Qt::Key_Return);
        EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("before"));
        EXPECT_FALSE(home->listModel()->isCopied(home->listModel()->accountAt(row).id));
        EXPECT_TRUE(accessibleText(row).endsWith(QStringLiteral("无法生成验证码")));
    }
    // Painting such rows must not fail either.
    EXPECT_FALSE(home->listView()->viewport()->grab().isNull());
}

// The parameter picks one of five ways to open the action sheet. The checks after the switch are
// shared, so each way must lead to the same sheet.
class MoreActionsTriggerTest : public HomeScreenTest, public ::testing::WithParamInterface<int>
{
};

TEST_P(MoreActionsTriggerTest, OpensTheActionSheetForTheTile)
{
    // The target is row 1, so a trigger that ignored the position and used the first tile would
    // show Google in the title and fail.
    seed({makeAccount(QStringLiteral("Google"), QStringLiteral("alice")),
          makeAccount(QStringLiteral("GitHub"), QStringLiteral("octocat"))});
    showHome();
    AccountListView* view = home->listView();
    switch (GetParam()) {
    case 0:
        focusTile(1);
        QTest::keyClick(view, Qt::Key_F10, Qt::ShiftModifier);
        break;
    case 1:
        focusTile(1);
        QTest::keyClick(view, Qt::Key_Menu);
        break;
    case 2: {
        // Sent by hand because a simulated right click does not by itself produce a context menu
        // event. Local and global positions must name the same point.
        QContextMenuEvent event(QContextMenuEvent::Mouse, tileCentre(1),
                                view->viewport()->mapToGlobal(tileCentre(1)));
        QApplication::sendEvent(view->viewport(), &event);
        break;
    }
    case 3: {
        // Hover the tile, then click its more-actions button.
        QTest::mouseMove(view->viewport(), tileCentre(1));
        ASSERT_TRUE(waitUntil([&] { return view->isMoreButtonActive(1); }));
        const QPoint more = TileGeometry::forRow(view->tileRect(1)).moreButton.center();
        QTest::mouseMove(view->viewport(), more);
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, more);
        break;
    }
    case 4: {
        // Shortened to keep the test quick. The button stays down until the sheet opens, and the
        // release comes afterwards, so it must not be taken as a click that copies.
        view->setLongPressMs(30);
        QTest::mousePress(view->viewport(), Qt::LeftButton, {}, tileCentre(1));
        ASSERT_TRUE(waitUntil([&] { return openDialog(stack.get()) != nullptr; }));
        QTest::mouseRelease(view->viewport(), Qt::LeftButton, {}, tileCentre(1));
        break;
    }
    }
    MessageDialog* sheet = waitForDialog(stack.get());
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->title(), QStringLiteral("GitHub"));
    EXPECT_EQ(sheet->message(), QStringLiteral("octocat"));
    EXPECT_EQ(sheet->button(0)->text(), QStringLiteral("删除账户"));
    EXPECT_EQ(sheet->button(1)->text(), QStringLiteral("取消"));
    EXPECT_FALSE(home->listModel()->isCopied(stored().at(1).id)); // a long press does not copy too
    clickDialogButton(sheet, QStringLiteral("取消"));
}

// Shift+F10, the menu key, a secondary click, the button on hover, a long press.
INSTANTIATE_TEST_SUITE_P(Triggers, MoreActionsTriggerTest, ::testing::Values(0, 1, 2, 3, 4));

TEST_F(HomeScreenTest, MoreButtonShowsOnlyOnHoverOrFocus)
{
    seed({makeAccount(QStringLiteral("Google"), QStringLiteral("alice")),
          makeAccount(QStringLiteral("GitHub"), QStringLiteral("octocat"))});
    showHome();
    AccountListView* view = home->listView();
    // Moves focus away from the list, so that neither tile has a reason to show its button.
    home->searchField()->setFocus();
    EXPECT_FALSE(view->isMoreButtonActive(0));
    EXPECT_FALSE(view->isMoreButtonActive(1));
    // A click where the hidden button would be copies instead of opening the sheet.
    view->setFadeMs(0);
    focusTile(0);
    EXPECT_TRUE(view->isMoreButtonActive(0));
    // The button becomes active at once, but its opacity is polled until it reaches the final
    // value.
    EXPECT_TRUE(waitUntil([&] { return view->moreButtonOpacity(0) == 1.0; }));
    EXPECT_FALSE(view->isMoreButtonActive(1));
    EXPECT_EQ(view->moreButtonOpacity(1), 0.0);
    home->searchField()->setFocus();
    EXPECT_TRUE(waitUntil([&] { return view->moreButtonOpacity(0) == 0.0; }));
}

// One route through the two dialogs and its expected outcome. Choices are button labels in UTF-8.
struct DeletePath
{
    const char* sheetChoice;   // button pressed in the action sheet, or "Escape"
    const char* confirmChoice; // button pressed in the confirmation, or "Escape"; empty when not reached
    bool deleted;
};

// GoogleTest finds this through the namespace of DeletePath and uses it to name the failing route.
// Without it the struct would be printed as raw bytes.
void PrintTo(const DeletePath& c, std::ostream* os) { *os << c.sheetChoice << " / " << c.confirmChoice; }

class DeleteTest : public HomeScreenTest, public ::testing::WithParamInterface<DeletePath>
{
};

TEST_P(DeleteTest, DeletesOnlyAfterBothConfirmations)
{
    seed({makeAccount(QStringLiteral("Google"), QStringLiteral("alice")),
          makeAccount(QStringLiteral("GitHub"), QStringLiteral("octocat"))});
    showHome();
    // Loading the screen already asks for a sync, so the checks compare with this count and not
    // with zero.
    const int syncBefore = syncRequests;
    focusTile(1);
    QTest::keyClick(home->listView(), Qt::Key_Menu);

    // Waits for a dialog, answers it, then waits until it is no longer the open one. An ASSERT in
    // here leaves only the lambda, not the test.
    auto answer = [&](const char* choice) {
        MessageDialog* dialog = waitForDialog(stack.get());
        ASSERT_NE(dialog, nullptr);
        if (QString::fromUtf8(choice) == u"Escape")
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        else
            ASSERT_TRUE(clickDialogButton(dialog, QString::fromUtf8(choice)));
        // Without this wait, the next waitForDialog could return the dialog that was just
        // answered.
        waitUntil([&] { return openDialog(stack.get()) != dialog; });
    };
    answer(GetParam().sheetChoice);
    // An empty string starts with the terminating zero, so routes that end at the action sheet
    // skip the confirmation.
    if (*GetParam().confirmChoice) {
        MessageDialog* confirm = waitForDialog(stack.get());
        ASSERT_NE(confirm, nullptr);
        EXPECT_EQ(confirm->title(), QStringLiteral("删除账户"));
        EXPECT_EQ(confirm->message(), QStringLiteral("移除 GitHub / octocat 吗？"));
        answer(GetParam().confirmChoice);
    }
    if (GetParam().deleted) {
        ASSERT_TRUE(waitUntil([&] { return home->listModel()->rowCount() == 1; }));
        EXPECT_EQ(stored().size(), 1);
        EXPECT_EQ(stored().first().issuer, QStringLiteral("Google"));
        EXPECT_GT(syncRequests, syncBefore);
    } else {
        // No event marks a deletion that does not happen, so this leaves time for a wrongly
        // started one to show itself.
        spinFor(50);
        EXPECT_EQ(openDialog(stack.get()), nullptr);
        EXPECT_EQ(stored().size(), 2);
        EXPECT_EQ(home->listModel()->rowCount(), 2);
        EXPECT_EQ(syncRequests, syncBefore);
    }
}

// Both dialogs can be left by their cancel button or by Escape, which gives four routes that keep
// the account and one that deletes it.
INSTANTIATE_TEST_SUITE_P(Paths, DeleteTest,
                         ::testing::Values(DeletePath{"取消", "", false}, DeletePath{"Escape", "", false},
                                           DeletePath{"删除账户", "取消", false},
                                           DeletePath{"删除账户", "Escape", false},
                                           DeletePath{"删除账户", "删除", true}));

// A store write that fails under a real handler (the delete confirmed in the dialog) is shown to the user
// and the app goes on; nothing escapes to the event loop.
TEST_F(HomeScreenTest, AFailedDeleteIsShownAndTheAccountStays)
{
    seed({makeAccount(QStringLiteral("Google"), QStringLiteral("alice")),
          makeAccount(QStringLiteral("GitHub"), QStringLiteral("octocat"))});
    showHome();
    focusTile(1);
    QTest::keyClick(home->listView(), Qt::Key_Menu);
    MessageDialog* sheet = waitForDialog(stack.get());
    ASSERT_NE(sheet, nullptr);
    ASSERT_TRUE(clickDialogButton(sheet, QStringLiteral("删除账户")));
    // The sheet must be gone first, or it could be mistaken for the confirmation.
    waitUntil([&] { return openDialog(stack.get()) != sheet; });
    MessageDialog* confirm = waitForDialog(stack.get());
    ASSERT_NE(confirm, nullptr);
    {
        // The disk is full for the store's write.
        const FileSizeLimit diskFull(4);
        ASSERT_TRUE(clickDialogButton(confirm, QStringLiteral("删除")));
        // The size limit must last until a new dialog replaces the confirmation, because the write
        // may still be under way after the click returns. Leaving the block lifts the limit, which
        // the second delete depends on.
        ASSERT_TRUE(waitUntil([&] {
            MessageDialog* open = openDialog(stack.get());
            return open && open != confirm;
        }));
    }
    MessageDialog* failure = openDialog(stack.get());
    EXPECT_EQ(failure->title(), QStringLiteral("删除失败"));
    EXPECT_TRUE(failure->message().contains(QStringLiteral("无法写入"))) << failure->message().toStdString();
    ASSERT_TRUE(clickDialogButton(failure, QStringLiteral("确定")));
    EXPECT_TRUE(waitUntil([&] { return openDialog(stack.get()) == nullptr; }));
    // The failed write must leave both the stored accounts and the rows on screen as they were.
    EXPECT_EQ(stored().size(), 2);
    EXPECT_EQ(home->listModel()->rowCount(), 2);

    // Still working: the next delete succeeds.
    focusTile(1);
    QTest::keyClick(home->listView(), Qt::Key_Menu);
    sheet = waitForDialog(stack.get());
    ASSERT_NE(sheet, nullptr);
    ASSERT_TRUE(clickDialogButton(sheet, QStringLiteral("删除账户")));
    waitUntil([&] { return openDialog(stack.get()) != sheet; });
    confirm = waitForDialog(stack.get());
    ASSERT_NE(confirm, nullptr);
    ASSERT_TRUE(clickDialogButton(confirm, QStringLiteral("删除")));
    EXPECT_TRUE(waitUntil([&] { return home->listModel()->rowCount() == 1; }));
    EXPECT_EQ(stored().size(), 1);
}

// Stands in for a settings page that closes at once. It takes the pointer by value because a
// coroutine keeps its parameters in its own frame, whereas the captures of a lambda go away with
// the lambda.
QCoro::Task<> countOpening(std::shared_ptr<int> openings)
{
    ++*openings;
    co_return;
}

TEST_F(HomeScreenTest, SettingsEntryOpensTheSettingsAndReloadsAfterwards)
{
    showHome();
    EXPECT_FALSE(home->settingsEntry()->isEnabled()); // nothing to open without a settings page

    auto openings = std::make_shared<int>(0);
    HomeScreen::Services withSettings = services();
    withSettings.openSettings = [openings] { return countOpening(openings); };
    // Shows a second screen, this time with a settings callback; home refers to the new one from
    // here on.
    showHome(withSettings);
    ASSERT_TRUE(home->settingsEntry()->isEnabled());
    const int syncBefore = syncRequests;
    QTest::mouseClick(home->settingsEntry(), Qt::LeftButton);
    EXPECT_EQ(*openings, 1);
    // The task has already finished, so the screen acts as if the user had come back from
    // settings: it reloads and asks for a sync.
    EXPECT_TRUE(waitUntil([&] { return syncRequests > syncBefore; }));
}

TEST_F(HomeScreenTest, AccountAddedElsewhereAppearsAtTheEnd)
{
    seed({makeAccount(QStringLiteral("Google"), QStringLiteral("alice"))});
    showHome();
    // Saved through the repository and not through the screen, which has to notice the change by
    // itself.
    ASSERT_TRUE(run(repository->saveAccount(makeAccount(QStringLiteral("Zeta"), QStringLiteral("z")))).ok());
    ASSERT_TRUE(waitUntil([&] { return home->listModel()->rowCount() == 2; }));
    EXPECT_EQ(home->listModel()->accountAt(1).issuer, QStringLiteral("Zeta"));
}

TEST_F(HomeScreenTest, RedrawComputesCodesOnlyForVisibleTiles)
{
    QList<Account> accounts;
    for (int i = 0; i < 2000; ++i)
        accounts.append(makeAccount(u"Issuer %1"_s.arg(i), u"user%1"_s.arg(i)));
    seed(accounts);
    // Count how often the screen reads the time: once per code and once per countdown painted.
    auto reads = std::make_shared<int>(0);
    // Wraps the fixture clock and counts calls. The counter is shared by pointer, so copies of the
    // clock all add to the same number.
    const Clock counted = [reads, inner = clock.clock()] {
        ++*reads;
        return inner();
    };
    HomeScreen::Services withCounter = services();
    withCounter.clock = counted;
    showHome(withCounter);
    ASSERT_EQ(home->listModel()->rowCount(), 2000);
    *reads = 0;
    // Grabbing forces one paint now. The counter was reset just before, so reads made while the
    // screen was first shown do not count.
    home->listView()->viewport()->grab();
    EXPECT_GT(*reads, 0);
    // At two reads per tile the limit of 48 leaves room for 23 tiles, while painting all 2000
    // would take about 4000 reads.
    EXPECT_LT(*reads, 4 * 12); // a handful of visible tiles, not 2000
}

// Counts the paint events a widget receives.
class PaintCounter : public QObject
{
public:
    int paints = 0;
    // Returning false passes the event on, so the watched widget still paints itself.
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint) ++paints;
        return false;
    }
};

TEST_F(HomeScreenTest, TimerRepaintsTheListPeriodically)
{
    seed({makeAccount(QStringLiteral("GitHub"), QStringLiteral("octocat"))});
    HomeScreen::Services fast = services();
    // A short interval lets several timer ticks fall within the wait.
    fast.redrawIntervalMs = 20;
    showHome(fast);
    EXPECT_TRUE(home->listView()->isRedrawing());
    PaintCounter counter;
    home->listView()->viewport()->installEventFilter(&counter);
    // Asks for three paints, as a single one could come from showing the window and not from the
    // timer.
    EXPECT_TRUE(waitUntil([&] { return counter.paints >= 3; }));
}

TEST_F(HomeScreenTest, TilesSwitchToTwoRowsWhenNarrow)
{
    seed({makeAccount(QStringLiteral("Google"), QStringLiteral("alice"))});
    showHome({1000, 640});
    AccountListView* view = home->listView();
    // The layout follows the width of the viewport, not of the window, so the test first confirms
    // that 1000 pixels really gives a wide row.
    ASSERT_TRUE(TileGeometry::isWideRow(view->viewport()->width()));
    EXPECT_EQ(view->tileRect(0).height(), TileGeometry::wideCardHeight + TileGeometry::gap);
    stack->resize(640, 640);
    // The resize reaches the viewport through the layout, so the new width is awaited before the
    // tile height is judged. That height includes the gap below the card.
    ASSERT_TRUE(waitUntil([&] { return !TileGeometry::isWideRow(view->viewport()->width()); }));
    EXPECT_TRUE(waitUntil(
        [&] { return view->tileRect(0).height() == TileGeometry::narrowCardHeight + TileGeometry::gap; }));
}

// Counts the pixels inside the ring's box that are close to a colour.
int pixelsNear(const QImage& image, const QRect& box, const QColor& colour)
{
    int count = 0;
    // QRect's bottom and right are the last row and column inside it, hence the inclusive
    // comparisons.
    for (int y = box.top(); y <= box.bottom(); ++y)
        for (int x = box.left(); x <= box.right(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // Each channel may differ by up to 23, so a channel value of 200 accepts 177 to 223.
            // This lets in slightly blended pixels.
            if (std::abs(c.red() - colour.red()) < 24 && std::abs(c.green() - colour.green()) < 24 &&
                std::abs(c.blue() - colour.blue()) < 24)
                ++count;
        }
    return count;
}

// The parameter is the number of seconds left in the 30-second period when the tile is painted.
class RingColourTest : public HomeScreenTest, public ::testing::WithParamInterface<int>
{
};

TEST_P(RingColourTest, RingTurnsRedUnderFiveSeconds)
{
    const int remaining = GetParam();
    seed({makeAccount(QStringLiteral("GitHub"), QStringLiteral("octocat"))});
    // With 4 seconds left the clock reads 1'700'000'006, which is 26 seconds into its period, and
    // 30 - 26 = 4.
    clock.setSeconds(1'700'000'010 - remaining); // 1'700'000'010 is a multiple of 30
    ASSERT_EQ(secondsRemaining(clock.clock(), 30), remaining);
    showHome();
    AccountListView* view = home->listView();
    const QImage image = view->viewport()->grab().toImage();
    const qreal dpr = image.devicePixelRatio();
    const QRect ring = TileGeometry::forRow(view->tileRect(0)).ring;
    // The grabbed image is measured in device pixels, while the ring is in logical ones. At a
    // ratio of 2, a ring at (10, 10) is found at (20, 20).
    const QRect box(ring.topLeft() * dpr, ring.size() * dpr);
    const int red = pixelsNear(image, box, palette::systemRed());
    const int accent = pixelsNear(image, box, palette::accent());
    // Exactly five seconds still counts as normal. One colour must be clearly present and the
    // other wholly absent, so a ring painted in both would fail.
    if (remaining < 5) {
        EXPECT_GT(red, 10);
        EXPECT_EQ(accent, 0);
    } else {
        EXPECT_GT(accent, 10);
        EXPECT_EQ(red, 0);
    }
}

// 4 and 5 lie on either side of the change; 1 and 12 check further away from it.
INSTANTIATE_TEST_SUITE_P(Seconds, RingColourTest, ::testing::Values(1, 4, 5, 12));

TEST_F(HomeScreenTest, FocusSurvivesAReload)
{
    seed({makeAccount(QStringLiteral("A"), QStringLiteral("a")),
          makeAccount(QStringLiteral("B"), QStringLiteral("b"))});
    showHome();
    // Row 1 is chosen because a reload that reset the current row to the first would then be
    // noticed.
    focusTile(1);
    ASSERT_TRUE(run(repository->saveAccount(makeAccount(QStringLiteral("C"), QStringLiteral("c")))).ok());
    ASSERT_TRUE(waitUntil([&] { return home->listModel()->rowCount() == 3; }));
    EXPECT_EQ(home->listView()->currentIndex().row(), 1);
}

TEST_F(HomeScreenTest, PaintedButtonsHaveTooltips)
{
    seed({makeAccount(QStringLiteral("GitHub"), QStringLiteral("octocat"))});
    showHome();
    AccountListView* view = home->listView();
    const TileGeometry g = TileGeometry::forRow(view->tileRect(0));
    // Hovers, then sends the help event itself instead of waiting for the tooltip delay. The
    // result is empty when no tooltip is visible.
    auto tooltipAt = [&](QPoint at) {
        QTest::mouseMove(view->viewport(), at);
        QHelpEvent help(QEvent::ToolTip, at, view->viewport()->mapToGlobal(at));
        QApplication::sendEvent(view->viewport(), &help);
        return QToolTip::isVisible() ? QToolTip::text() : QString();
    };
    EXPECT_EQ(tooltipAt(g.copyButton.center()), QStringLiteral("复制"));
    ASSERT_TRUE(home->copyCode(stored().first().id));
    // The same button must now give a different text, so the tooltip has to follow the tile's
    // state.
    EXPECT_EQ(tooltipAt(g.copyButton.center()), QStringLiteral("已复制"));
    EXPECT_EQ(tooltipAt(g.moreButton.center()), QStringLiteral("更多操作"));
}

TEST_F(HomeScreenTest, AssistiveTechnologySeesLabelledTilesWithTheMoreAction)
{
    seed({makeAccount(QStringLiteral("Google"), QStringLiteral("alice")),
          makeAccount(QStringLiteral("GitHub"), QStringLiteral("octocat"))});
    // Seven seconds before a period boundary, which is the number the description below must
    // announce.
    clock.setSeconds(1'700'000'010 - 7);
    showHome();
    QAccessibleInterface* list = QAccessible::queryAccessibleInterface(home->listView());
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->childCount(), 2);
    QAccessibleInterface* tile = list->child(1);
    ASSERT_NE(tile, nullptr);
    EXPECT_EQ(tile->role(), QAccessible::ListItem);
    EXPECT_EQ(tile->text(QAccessible::Name), QStringLiteral("GitHub, octocat, 复制"));
    EXPECT_EQ(tile->text(QAccessible::Description), QStringLiteral("刷新倒计时，7秒"));
    EXPECT_TRUE(tile->state().focusable);
    QAccessibleActionInterface* actions = tile->actionInterface();
    ASSERT_NE(actions, nullptr);
    EXPECT_TRUE(actions->actionNames().contains(QStringLiteral("更多操作")));

    // The press action must do what a click on the tile does: copy the code and change the
    // announced name.
    actions->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_TRUE(QGuiApplication::clipboard()->text() == *codeForAccount(clock.clock(), stored().at(1)));
    // The tile is fetched from the list again, so the check does not depend on the earlier
    // interface still being valid after the change.
    EXPECT_EQ(list->child(1)->text(QAccessible::Name), QStringLiteral("GitHub, octocat, 已复制"));

    // The action is looked up by its displayed name and must open the same sheet that the mouse
    // and keyboard reach.
    list->child(1)->actionInterface()->doAction(QStringLiteral("更多操作"));
    MessageDialog* sheet = waitForDialog(stack.get());
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->title(), QStringLiteral("GitHub"));
    clickDialogButton(sheet, QStringLiteral("取消"));
}

} // namespace
} // namespace quillo::test
