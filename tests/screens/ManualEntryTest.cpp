/*
 * Drives the add-code chooser and the manual entry page with mouse and key events, on a home
 * screen over a temporary store. Tests show the home screen first, go through the chooser to the
 * entry page, fill it in, and then compare the page, the navigation depth, the stored accounts and
 * the count of sync requests. Depth 1 means the home screen is alone again, which serves as the
 * sign that a page has closed. A parameterised suite covers the refused inputs.
 */
#include "app/screens/AccountListModel.h"
#include "app/screens/AddCodeChooser.h"
#include "app/screens/ManualEntryScreen.h"
#include "app/shell/InputRow.h"
#include "app/shell/NoticeBanner.h"
#include "tests/screens/ScreenTestSupport.h"
#include "tests/support/FileSizeLimit.h"

#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>

namespace quillo::test {
namespace {

class ManualEntryTest : public HomeFixture
{
protected:
    // Needs showHome() first, because it clicks a button of `home`. Returns null when no chooser
    // becomes visible before waitUntil gives up, so callers check the result.
    AddCodeChooser* openChooser()
    {
        QTest::mouseClick(home->addButton(), Qt::LeftButton);
        AddCodeChooser* chooser = nullptr;
        waitUntil([&] { return (chooser = visibleChooser()) != nullptr; });
        return chooser;
    }

    // Closed choosers are hidden at once and deleted later.
    AddCodeChooser* visibleChooser() const
    {
        for (AddCodeChooser* chooser : stack->findChildren<AddCodeChooser*>())
            if (chooser->isVisible()) return chooser;
        return nullptr;
    }

    ManualEntryScreen* openManualEntry()
    {
        AddCodeChooser* chooser = openChooser();
        if (!chooser) return nullptr;
        QTest::mouseClick(chooser->optionButton(DesktopAddCodeChoice::manualEntry), Qt::LeftButton);
        ManualEntryScreen* page = nullptr;
        // qobject_cast yields null while another kind of page is on top, so the wait ends once the
        // entry page has been pushed.
        waitUntil([&] { return (page = qobject_cast<ManualEntryScreen*>(stack->top())) != nullptr; });
        return page;
    }

    // Sends key events, which add to what a field already holds, so it expects a freshly opened
    // page.
    void fill(ManualEntryScreen* page, const QString& issuer, const QString& name, const QString& secret)
    {
        QTest::keyClicks(page->issuerField()->lineEdit(), issuer);
        QTest::keyClicks(page->nameField()->lineEdit(), name);
        QTest::keyClicks(page->secretField()->lineEdit(), secret);
    }
};

TEST_F(ManualEntryTest, ChooserOffersTheThreeWaysInOrder)
{
    showHome();
    AddCodeChooser* chooser = openChooser();
    ASSERT_NE(chooser, nullptr);
    EXPECT_EQ(chooser->optionButton(DesktopAddCodeChoice::qrImage)->accessibleName(),
              QStringLiteral("选择二维码图片"));
    EXPECT_EQ(chooser->optionButton(DesktopAddCodeChoice::file)->accessibleName(),
              QStringLiteral("从文件导入"));
    EXPECT_EQ(chooser->optionButton(DesktopAddCodeChoice::manualEntry)->accessibleName(),
              QStringLiteral("手动输入密钥"));
    QTest::mouseClick(chooser->cancelButton(), Qt::LeftButton);
    EXPECT_TRUE(waitUntil([&] { return visibleChooser() == nullptr; }));
    // The chooser has gone by now; the extra spin gives a wrongly opened page or file dialog time
    // to appear before the checks that nothing else happened.
    spinFor(30);
    EXPECT_EQ(stack->depth(), 1);
    EXPECT_TRUE(fileDialogs.asked.isEmpty());
    EXPECT_TRUE(stored().isEmpty());
}

TEST_F(ManualEntryTest, EscapeDismissesTheChooser)
{
    showHome();
    ASSERT_NE(openChooser(), nullptr);
    // The key goes to the widget that holds the focus, not straight to the chooser, so it takes
    // the path of a real key press.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    EXPECT_TRUE(waitUntil([&] { return visibleChooser() == nullptr; }));
    spinFor(30);
    EXPECT_EQ(stack->depth(), 1);
}

TEST_F(ManualEntryTest, StoresTheAccountAndShowsItAtTheEndOfTheList)
{
    seed({makeAccount(QStringLiteral("Existing"), QStringLiteral("first"))});
    showHome();
    // Taken after the home screen has loaded, so a request made while loading does not count as
    // the one caused by the new account.
    const int syncBefore = syncRequests;
    ManualEntryScreen* page = openManualEntry();
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->title(), QStringLiteral("手动录入"));
    // The blank issuer is stored as the default label, the name loses its outer spaces, and the
    // secret loses its inner spaces and turns to upper case while its "==" stays.
    fill(page, QStringLiteral("  "), QStringLiteral("  bob@example.com "),
         QStringLiteral("jbsw y3dp ehpk 3pxp=="));
    QTest::mouseClick(page->submitButton(), Qt::LeftButton);

    // Waits for both effects: the page has closed and the list model has picked up the new row.
    ASSERT_TRUE(waitUntil([&] { return stack->depth() == 1 && home->listModel()->rowCount() == 2; }));
    const Account added = stored().last();
    EXPECT_EQ(added.issuer, QStringLiteral("自定义"));
    EXPECT_EQ(added.name, QStringLiteral("bob@example.com"));
    // EXPECT_TRUE reports just the failed condition; EXPECT_EQ would print both secrets into the
    // test output.
    EXPECT_TRUE(added.secret == QStringLiteral("JBSWY3DPEHPK3PXP=="));
    EXPECT_EQ(added.algorithm, QStringLiteral("SHA1"));
    EXPECT_EQ(added.digits, 6);
    EXPECT_EQ(added.period, 30);
    EXPECT_EQ(added.id.size(), 36);
    // Row 0 is the seeded account, so row 1 shows that the new one was appended.
    EXPECT_EQ(home->listModel()->accountAt(1).name, QStringLiteral("bob@example.com"));
    EXPECT_TRUE(waitUntil([&] { return syncRequests > syncBefore; }));
}

// A store write that fails (a full disk) keeps the page open with the reason in its error banner; the
// next press stores the account.
TEST_F(ManualEntryTest, AFailedSaveIsShownOnThePageAndCanBeRetried)
{
    showHome();
    ManualEntryScreen* page = openManualEntry();
    ASSERT_NE(page, nullptr);
    fill(page, QStringLiteral("GitHub"), QStringLiteral("octocat"), QStringLiteral("JBSWY3DPEHPK3PXP"));
    {
        // The limit lives as long as this block. The wait for the error sits inside it, so the
        // write fails while the limit holds, and the retry below runs after it has ended.
        const FileSizeLimit diskFull(4);
        QTest::mouseClick(page->submitButton(), Qt::LeftButton);
        ASSERT_TRUE(waitUntil([&] { return page->errorMessage().has_value(); }));
    }
    EXPECT_TRUE(page->errorMessage()->contains(QStringLiteral("无法写入")))
        << page->errorMessage()->toStdString();
    EXPECT_EQ(stack->depth(), 2);
    EXPECT_TRUE(stored().isEmpty());

    // Nothing is typed again, so this press also proves that the failed save left the fields
    // filled.
    QTest::mouseClick(page->submitButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return stack->depth() == 1 && home->listModel()->rowCount() == 1; }));
    EXPECT_EQ(stored().size(), 1);
}

TEST_F(ManualEntryTest, SecretIsHiddenUntilRevealed)
{
    showHome();
    ManualEntryScreen* page = openManualEntry();
    ASSERT_NE(page, nullptr);
    QLineEdit* secret = page->secretField()->lineEdit();
    EXPECT_EQ(secret->echoMode(), QLineEdit::Password);
    QTest::mouseClick(page->revealSecretButton(), Qt::LeftButton);
    EXPECT_EQ(secret->echoMode(), QLineEdit::Normal);
    // The tooltip names what the next press will do, hence "hide" while the text is readable.
    EXPECT_EQ(page->revealSecretButton()->toolTip(), QStringLiteral("隐藏密钥"));
    QTest::mouseClick(page->revealSecretButton(), Qt::LeftButton);
    EXPECT_EQ(secret->echoMode(), QLineEdit::Password);
}

TEST_F(ManualEntryTest, DoublePressStoresOneAccount)
{
    showHome();
    ManualEntryScreen* page = openManualEntry();
    ASSERT_NE(page, nullptr);
    fill(page, QStringLiteral("GitHub"), QStringLiteral("octocat"), QStringLiteral("JBSWY3DPEHPK3PXP"));
    // Two presses before the first one's storing completes.
    page->submit();
    // Called directly with no event loop turn in between, so the second call meets whatever state
    // the first one has just left. The Return key below is a third attempt.
    page->submit();
    QTest::keyClick(page->secretField()->lineEdit(), Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return stack->depth() == 1; }));
    // A second save, had one started, gets time to reach the store before the accounts are
    // counted.
    spinFor(30);
    EXPECT_EQ(stored().size(), 1);
}

// Manual entry does not look for duplicates: equal issuer, name and secret still give a second
// stored account.
TEST_F(ManualEntryTest, SameAccountTwiceIsAddedTwice)
{
    showHome();
    for (int i = 0; i < 2; ++i) {
        ManualEntryScreen* page = openManualEntry();
        ASSERT_NE(page, nullptr);
        fill(page, QStringLiteral("GitHub"), QStringLiteral("octocat"), QStringLiteral("JBSWY3DPEHPK3PXP"));
        QTest::mouseClick(page->submitButton(), Qt::LeftButton);
        // The next round clicks the add button of the home screen, so the entry page has to be
        // gone first.
        ASSERT_TRUE(waitUntil([&] { return stack->depth() == 1; }));
    }
    EXPECT_EQ(stored().size(), 2);
}

TEST_F(ManualEntryTest, BackLeavesTheVaultUnchanged)
{
    showHome();
    ManualEntryScreen* page = openManualEntry();
    ASSERT_NE(page, nullptr);
    fill(page, QStringLiteral("GitHub"), QStringLiteral("octocat"), QStringLiteral("JBSWY3DPEHPK3PXP"));
    const int syncBefore = syncRequests;
    page->finish();
    ASSERT_TRUE(waitUntil([&] { return stack->depth() == 1; }));
    spinFor(30);
    EXPECT_TRUE(stored().isEmpty());
    EXPECT_EQ(syncRequests, syncBefore);
}

struct InvalidEntry
{
    const char* name;
    const char* secret;
    const char* message;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// InvalidEntry. Several cases share a message; the index in the test name tells them apart.
void PrintTo(const InvalidEntry& c, std::ostream* os) { *os << c.message; }

// WithParamInterface adds the parameter to a fixture that already derives from ::testing::Test,
// which keeps the helpers above usable in TEST_P.
class ManualEntryValidationTest : public ManualEntryTest, public ::testing::WithParamInterface<InvalidEntry>
{
};

TEST_P(ManualEntryValidationTest, RefusesWithTheMessageAndStoresNothing)
{
    showHome();
    ManualEntryScreen* page = openManualEntry();
    ASSERT_NE(page, nullptr);
    // The values are set, not typed: one secret contains a tab, and a typed tab would move the
    // focus instead of entering the text.
    page->nameField()->setText(QString::fromUtf8(GetParam().name));
    page->secretField()->setText(QString::fromUtf8(GetParam().secret));
    QTest::mouseClick(page->submitButton(), Qt::LeftButton);
    // A refusal changes no page that could be waited for, so a fixed spin gives a wrongly started
    // save time to show.
    spinFor(20);
    EXPECT_EQ(page->errorMessage(), QString::fromUtf8(GetParam().message));
    EXPECT_TRUE(page->errorBanner()->isVisible());
    EXPECT_FALSE(page->isSaving());
    EXPECT_EQ(stack->top(), page);
    EXPECT_TRUE(stored().isEmpty());
}

// The first case leaves both fields empty and expects the name message, so the name is checked
// before the secret. Spaces alone count as empty. A hyphen or a tab inside the secret is refused,
// unlike a space, and "18" fails because both digits lie outside 2-7.
INSTANTIATE_TEST_SUITE_P(
    Cases, ManualEntryValidationTest,
    ::testing::Values(InvalidEntry{"", "", "请输入账户名。"},
                      InvalidEntry{"   ", "JBSWY3DP", "请输入账户名。"},
                      InvalidEntry{"bob", "", "请输入密钥。"}, InvalidEntry{"bob", "   ", "请输入密钥。"},
                      InvalidEntry{"bob", "JBSWY3DP0", "Base32 密钥只能包含 A-Z 和 2-7。"},
                      InvalidEntry{"bob", "JBSW-Y3DP", "Base32 密钥只能包含 A-Z 和 2-7。"},
                      InvalidEntry{"bob", "JBSW\tY3DP", "Base32 密钥只能包含 A-Z 和 2-7。"},
                      InvalidEntry{"bob", "18", "Base32 密钥只能包含 A-Z 和 2-7。"}));

TEST_F(ManualEntryTest, MessageStaysWhileEditingAndClearsOnAValidSubmit)
{
    showHome();
    ManualEntryScreen* page = openManualEntry();
    ASSERT_NE(page, nullptr);
    QTest::mouseClick(page->submitButton(), Qt::LeftButton);
    EXPECT_EQ(page->errorMessage(), QStringLiteral("请输入账户名。"));
    QTest::keyClicks(page->nameField()->lineEdit(), QStringLiteral("bob"));
    // Typing a valid name does not remove the old message; the next submit replaces it with the
    // one for the secret.
    EXPECT_EQ(page->errorMessage(), QStringLiteral("请输入账户名。"));
    QTest::mouseClick(page->submitButton(), Qt::LeftButton);
    EXPECT_EQ(page->errorMessage(), QStringLiteral("请输入密钥。"));
    QTest::keyClicks(page->secretField()->lineEdit(), QStringLiteral("JBSWY3DP"));
    QTest::mouseClick(page->submitButton(), Qt::LeftButton);
    EXPECT_TRUE(waitUntil([&] { return stack->depth() == 1; }));
    EXPECT_EQ(stored().size(), 1);
}

} // namespace
} // namespace quillo::test
