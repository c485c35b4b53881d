// The home screen's keyboard and the empty vault's way forward.
#include "app/screens/AccountListModel.h"
#include "app/screens/AccountListView.h"
#include "app/screens/AddCodeChooser.h"
#include "app/shell/InputRow.h"
#include "tests/screens/ScreenTestSupport.h"

#include <QLineEdit>

using namespace quillo;
using namespace quillo::test;

namespace {

// Polls because the chooser may appear some time after the key or click. It must be visible as
// well as present for the wait to end early; null means the last poll found none.
AddCodeChooser* openChooser(QWidget* window)
{
    AddCodeChooser* found = nullptr;
    waitUntil(
        [&] {
            found = window->findChild<AddCodeChooser*>();
            return found && found->isVisible();
        },
        2000);
    return found;
}

} // namespace

class HomeKeysTest : public HomeFixture
{
};

TEST_F(HomeKeysTest, SearchKeysFocusClearAndMoveIntoTheList)
{
    seed({makeAccount(QStringLiteral("Acme"), QStringLiteral("alice")),
          makeAccount(QStringLiteral("Beta"), QStringLiteral("bob"))});
    showHome();
    QLineEdit* search = home->searchField()->lineEdit();
    // Focus starts in the list, so the search field can gain it only through Ctrl+F.
    home->listView()->setFocus();
    QTest::keyClick(home->listView(), Qt::Key_F, Qt::ControlModifier);
    ASSERT_TRUE(search->hasFocus());

    QTest::keyClicks(search, QStringLiteral("bob"));
    ASSERT_TRUE(waitUntil([&] { return home->listModel()->rowCount() == 1; }));
    QTest::keyClick(search, Qt::Key_Escape);
    EXPECT_TRUE(search->text().isEmpty());
    // Escape must restore both rows at once, as nothing waits here, and leave focus in the field
    // for the Down key that follows.
    EXPECT_EQ(home->listModel()->rowCount(), 2);

    QTest::keyClick(search, Qt::Key_Down);
    EXPECT_TRUE(home->listView()->hasFocus());
    EXPECT_EQ(home->listView()->currentIndex().row(), 0);
}

TEST_F(HomeKeysTest, CtrlNOpensTheChooserAndCtrlQClosesTheWindow)
{
    showHome();
    QTest::keyClick(home->searchField()->lineEdit(), Qt::Key_N, Qt::ControlModifier);
    AddCodeChooser* chooser = openChooser(stack.get());
    ASSERT_NE(chooser, nullptr);
    // The key goes to whichever widget has focus, as a real key press would. The chooser must be
    // gone before Ctrl+Q is sent, so that the key reaches the home screen alone.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return stack->findChild<AddCodeChooser*>() == nullptr; }));

    QTest::keyClick(home->searchField()->lineEdit(), Qt::Key_Q, Qt::ControlModifier);
    EXPECT_TRUE(waitUntil([&] { return !stack->isVisible(); }));
}

TEST_F(HomeKeysTest, EmptyVaultButtonOpensTheChooser)
{
    showHome();
    // Nothing was seeded, so the store is empty and the screen offers its add button.
    ASSERT_EQ(home->listState(), QStringLiteral("empty"));
    auto* button = home->findChild<QPushButton*>(QStringLiteral("emptyAddButton"));
    ASSERT_NE(button, nullptr);
    ASSERT_TRUE(button->isVisible());
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_NE(openChooser(stack.get()), nullptr);
}
