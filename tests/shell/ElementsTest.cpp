/*
 * Drives the shell's dialogs, page stack and input row in a shown window with simulated clicks and
 * keys. The awaited tests share one path: a coroutine starts the popup or page, the test ends it
 * by input or by a direct call, then spins the event loop until the result is stored. Results are
 * button indexes for alerts and a QVariant for pages. Input goes to the widget holding the focus
 * in several tests, so the window has to be active before anything else happens.
 */
#include "app/shell/Card.h"
#include "app/shell/InputRow.h"
#include "app/shell/MessageDialog.h"
#include "app/shell/NavigationStack.h"
#include "app/shell/PageFrame.h"
#include "app/shell/Theme.h"
#include "tests/support/Await.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>
#include <memory>

using namespace quillo;

namespace {

struct Window
{
    Window()
    {
        applyTheme(*qApp);
        widget.resize(1000, 720);
        widget.show();
        QApplication::setActiveWindow(&widget);
        // QApplication::focusWidget() is null while no window of the program is active, and the
        // tests below send keys straight to it.
        EXPECT_TRUE(QTest::qWaitForWindowActive(&widget));
    }
    QWidget widget;
};

// Hidden buttons are skipped, so a null result means that the user sees no such button, not that
// none exists. Pages and dialogs must be shown before the search.
QPushButton* findButton(QWidget* root, const QString& text)
{
    for (QPushButton* button : root->findChildren<QPushButton*>()) {
        if (button->text() == text && button->isVisible()) return button;
    }
    return nullptr;
}

// The optional stays empty until the task has ended, which is what the waits test for. Both
// parameters live in the coroutine's frame, so the shared result outlasts the caller's copy if
// need be.
template <typename T> QCoro::Task<> storeResult(QCoro::Task<T> task, std::shared_ptr<std::optional<T>> out)
{
    *out = co_await std::move(task);
}

} // namespace

TEST(MessageDialog, CompletesOnlyWhenConfirmed)
{
    Window window;
    bool done = false;
    // The lambda takes pointers as parameters instead of capturing. The closure is a temporary
    // that dies at the end of this statement, while parameters are copied into the coroutine's
    // frame and still hold after the wait.
    auto task = [](QWidget* anchor, bool* flag) -> QCoro::Task<> {
        co_await showMessageDialog(anchor, QStringLiteral("导入完成"), QStringLiteral("已导入 2 个账户。"));
        *flag = true;
    }(&window.widget, &done);

    // The task runs at once up to its first suspension, so the dialog is already a child of the
    // window here.
    QPointer<MessageDialog> dialog = window.widget.findChild<MessageDialog*>();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->geometry(), window.widget.rect()); // the veil covers the whole window
    EXPECT_LE(dialog->card()->width(), 420);
    // Gives the event loop a chance to resume the flow too early before the flag is checked.
    test::spinFor(20);
    EXPECT_FALSE(done);

    QPushButton* ok = findButton(dialog, QStringLiteral("确定"));
    ASSERT_NE(ok, nullptr);
    QTest::mouseClick(ok, Qt::LeftButton);
    EXPECT_TRUE(test::waitUntil([&] { return done; }));
    // The flow may resume while the dialog's deferred delete is still queued, so it is delivered
    // by hand before the guarded pointer is checked.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(dialog.isNull());
}

TEST(MessageDialog, EscapeChoosesCancelAndEnterTheDefault)
{
    Window window;
    auto chosen = std::make_shared<std::optional<int>>();
    QList<DialogButton> buttons{{QStringLiteral("取消"), DialogButton::Role::Cancel},
                                {QStringLiteral("删除"), DialogButton::Role::Destructive}};
    auto task =
        storeResult(showAlertDialog(&window.widget, QStringLiteral("删除账户"), QString(), buttons), chosen);
    auto* dialog = window.widget.findChild<MessageDialog*>();
    ASSERT_NE(dialog, nullptr);
    // Escape answers with the index of the Cancel button, here 0, not with a separate dismissed
    // value.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    ASSERT_TRUE(test::waitUntil([&] { return chosen->has_value(); }));
    EXPECT_EQ(**chosen, 0);

    auto second = std::make_shared<std::optional<int>>();
    QList<DialogButton> offer{{QStringLiteral("稍后"), DialogButton::Role::Cancel},
                              {QStringLiteral("打开下载地址"), DialogButton::Role::Default}};
    auto task2 = storeResult(
        showAlertDialog(&window.widget, QStringLiteral("发现新版本"), QStringLiteral("x"), offer), second);
    // No focus is set first: the dialog itself must have put it on the Default button, which gives
    // index 1.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    ASSERT_TRUE(test::waitUntil([&] { return second->has_value(); }));
    EXPECT_EQ(**second, 1);
}

TEST(MessageDialog, TabStaysInsideTheCard)
{
    Window window;
    // Holds the focus before the dialog opens, giving Tab a place outside the card to escape to.
    auto* behind = new QLineEdit(&window.widget);
    behind->show();
    behind->setFocus();
    auto chosen = std::make_shared<std::optional<int>>();
    QList<DialogButton> buttons{{QStringLiteral("取消"), DialogButton::Role::Cancel},
                                {QStringLiteral("确定"), DialogButton::Role::Default}};
    auto task = storeResult(
        showAlertDialog(&window.widget, QStringLiteral("t"), QStringLiteral("m"), buttons), chosen);
    auto* dialog = window.widget.findChild<MessageDialog*>();
    // Four presses are more than the two buttons, so the focus has to wrap around inside the
    // dialog.
    for (int i = 0; i < 4; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        EXPECT_TRUE(dialog->isAncestorOf(QApplication::focusWidget()));
    }
    // Ends the dialog so that the waiting coroutine finishes before the window is destroyed.
    dialog->done(0);
    ASSERT_TRUE(test::waitUntil([&] { return chosen->has_value(); }));
}

TEST(NavigationStack, BackShowsOnlyAboveTheRootAndGivesTheResult)
{
    Window window;
    auto* stack = new NavigationStack(&window.widget);
    stack->resize(window.widget.size());
    // The stack is in no layout, so it is sized and shown by hand; the button search finds visible
    // buttons only.
    stack->show();
    auto* root = new PageFrame(QStringLiteral("设置"));
    stack->push(root);
    EXPECT_EQ(findButton(root, QStringLiteral("返回")), nullptr);

    auto* page = new PageFrame(QStringLiteral("手动输入"));
    auto result = std::make_shared<std::optional<QVariant>>();
    auto task = storeResult(stack->pushAndWait(page), result);
    EXPECT_EQ(stack->top(), page);
    QPushButton* back = findButton(page, QStringLiteral("返回"));
    ASSERT_NE(back, nullptr);
    QTest::mouseClick(back, Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return result->has_value(); }));
    // Going back yields an invalid QVariant, which tells it apart from any value that a page
    // passes to finish().
    EXPECT_FALSE((*result)->isValid());
    EXPECT_EQ(stack->depth(), 1);
    EXPECT_EQ(stack->top(), root);

    auto* entry = new PageFrame(QStringLiteral("手动输入"));
    auto saved = std::make_shared<std::optional<QVariant>>();
    auto task2 = storeResult(stack->pushAndWait(entry), saved);
    entry->finish(true);
    ASSERT_TRUE(test::waitUntil([&] { return saved->has_value(); }));
    EXPECT_TRUE((*saved)->toBool());
    EXPECT_EQ(stack->depth(), 1);
}

TEST(InputRow, PasswordShowsBullets)
{
    Window window;
    auto* row = new InputRow(QStringLiteral("lock"), QStringLiteral("密码"), InputRow::Mode::Password,
                             &window.widget);
    row->show();
    QTest::keyClicks(row->lineEdit(), QStringLiteral("ab c"));
    EXPECT_TRUE(row->text() == QStringLiteral("ab c"));
    EXPECT_EQ(row->lineEdit()->echoMode(), QLineEdit::Password);
    // The four typed characters, the space included, show as four U+2022 bullets, while text()
    // still gives the plain input.
    EXPECT_EQ(row->lineEdit()->displayText(), QString(4, QChar(0x2022)));
}
