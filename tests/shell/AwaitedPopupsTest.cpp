// Every kind of awaited popup or page ends its waiting flow exactly once, in a real event loop (where
// deferred deletes run in the order they were posted, as in the program): on a choice, on Escape, when the
// window closes and when the popup goes away while it is open. The waiting coroutine's frame is freed
// afterwards (the shared token it holds is released).
#include "app/common/AwaitAnswer.h"
#include "app/screens/ActionChooser.h"
#include "app/screens/AddCodeChooser.h"
#include "app/shell/MessageDialog.h"
#include "app/shell/NavigationStack.h"
#include "app/shell/PageFrame.h"
#include "app/shell/Theme.h"
#include "plugins/QtFileDialogs.h"
#include "tests/support/Await.h"

#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <gtest/gtest.h>
#include <memory>

using namespace quillo;

namespace {

// What a flow saw of its awaited popup: the answer and how often it went on after the wait.
template <typename T> struct Followed
{
    std::optional<T> answer;
    int resumes = 0;
};

// Awaits `task` like a screen's flow; the frame keeps `out` alive until the flow ends and is freed.
template <typename T> QCoro::Task<> follow(QCoro::Task<T> task, std::shared_ptr<Followed<T>> out)
{
    T answer = co_await std::move(task);
    out->answer = std::move(answer);
    ++out->resumes;
}

// True once the flow went on exactly once and its frame was freed.
template <typename T> bool endedOnce(const std::shared_ptr<Followed<T>>& flow)
{
    return test::waitUntil([&] { return flow->resumes > 0 && flow.use_count() == 1; }, 3000) &&
           flow->resumes == 1;
}

struct Window
{
    Window()
    {
        applyTheme(*qApp);
        widget->resize(900, 640);
        widget->show();
        QApplication::setActiveWindow(widget.get());
        EXPECT_TRUE(QTest::qWaitForWindowActive(widget.get()));
    }
    std::unique_ptr<QWidget> widget = std::make_unique<QWidget>();
};

// The ways a user, the window or the program ends a popup.
enum class Ending { Choose, Cancel, Escape, WindowCloses, PopupDestroyed, WindowDestroyed };

std::string endingName(const ::testing::TestParamInfo<Ending>& info)
{
    switch (info.param) {
    case Ending::Choose:
        return "Choose";
    case Ending::Cancel:
        return "Cancel";
    case Ending::Escape:
        return "Escape";
    case Ending::WindowCloses:
        return "WindowCloses";
    case Ending::PopupDestroyed:
        return "PopupDestroyed";
    case Ending::WindowDestroyed:
        return "WindowDestroyed";
    }
    return {};
}

// Ends the popup the way that is not a button of its own; false when `ending` is a button.
bool endFromOutside(Ending ending, Window& window, QWidget* popup)
{
    switch (ending) {
    case Ending::Escape:
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : popup, Qt::Key_Escape);
        return true;
    case Ending::WindowCloses:
        window.widget->close();
        return true;
    case Ending::PopupDestroyed:
        delete popup;
        return true;
    case Ending::WindowDestroyed:
        window.widget.reset();
        return true;
    case Ending::Choose:
    case Ending::Cancel:
        return false;
    }
    return false;
}

const auto allEndings =
    ::testing::Values(Ending::Choose, Ending::Cancel, Ending::Escape, Ending::WindowCloses,
                      Ending::PopupDestroyed, Ending::WindowDestroyed);

} // namespace

// The helper itself: the first answer wins, and a sender that deletes itself right after answering (the
// order that lost the answer with qCoro) still delivers it.
TEST(AwaitAnswer, FirstAnswerArrivesThoughTheSenderDeletesItselfAtOnce)
{
    Window window;
    auto* dialog =
        new MessageDialog(window.widget.get(), QStringLiteral("标题"), {}, {{QStringLiteral("确定")}});
    auto flow = std::make_shared<Followed<std::optional<int>>>();
    follow(awaitAnswer(dialog, &ModalOverlay::finished), flow);
    dialog->deleteLater(); // posted before the answer, like ModalOverlay::done used to do
    Q_EMIT dialog->finished(7);
    Q_EMIT dialog->finished(8);
    ASSERT_TRUE(endedOnce(flow));
    EXPECT_EQ(*flow->answer, std::optional<int>(7));
}

TEST(AwaitAnswer, ANullSenderAnswersNothingAtOnce)
{
    auto flow = std::make_shared<Followed<std::optional<int>>>();
    follow(awaitAnswer(static_cast<ModalOverlay*>(nullptr), &ModalOverlay::finished), flow);
    ASSERT_TRUE(endedOnce(flow));
    EXPECT_EQ(*flow->answer, std::nullopt);
}

// The add chooser, awaited by the "+" flow.
class ChooserEnding : public ::testing::TestWithParam<Ending>
{
};

TEST_P(ChooserEnding, EndsTheFlowOnce)
{
    Window window;
    auto flow = std::make_shared<Followed<std::optional<DesktopAddCodeChoice>>>();
    follow(AddCodeChooser::choose(window.widget.get()), flow);
    QPointer chooser = window.widget->findChild<AddCodeChooser*>();
    ASSERT_TRUE(chooser);
    ASSERT_TRUE(chooser->isVisible());
    test::spinFor(20);
    EXPECT_EQ(flow->resumes, 0);

    if (GetParam() == Ending::Choose)
        QTest::mouseClick(chooser->optionButton(DesktopAddCodeChoice::manualEntry), Qt::LeftButton);
    else if (GetParam() == Ending::Cancel)
        QTest::mouseClick(chooser->cancelButton(), Qt::LeftButton);
    else
        ASSERT_TRUE(endFromOutside(GetParam(), window, chooser));

    ASSERT_TRUE(endedOnce(flow));
    const std::optional<DesktopAddCodeChoice> expected =
        GetParam() == Ending::Choose ? std::optional(DesktopAddCodeChoice::manualEntry) : std::nullopt;
    EXPECT_EQ(*flow->answer, expected);
    EXPECT_TRUE(chooser.isNull()); // closed popups go away
}

INSTANTIATE_TEST_SUITE_P(Endings, ChooserEnding, allEndings, endingName);

// The settings page's import and export chooser, awaited by its flows.
class ActionChooserEnding : public ::testing::TestWithParam<Ending>
{
};

TEST_P(ActionChooserEnding, EndsTheFlowOnce)
{
    Window window;
    QList<ActionChooserItem> items{{QStringLiteral("从文件导入"), QStringLiteral("files"), {}},
                                   {QStringLiteral("扫描二维码"), QStringLiteral("scan-line"), {}}};
    auto flow = std::make_shared<Followed<std::optional<int>>>();
    follow(ActionChooser::choose(window.widget.get(), QStringLiteral("导入账户"), {}, items), flow);
    QPointer chooser = window.widget->findChild<ActionChooser*>();
    ASSERT_TRUE(chooser);
    ASSERT_TRUE(chooser->isVisible());
    test::spinFor(20);
    EXPECT_EQ(flow->resumes, 0);

    if (GetParam() == Ending::Choose)
        QTest::mouseClick(chooser->itemButton(1), Qt::LeftButton);
    else if (GetParam() == Ending::Cancel)
        QTest::mouseClick(chooser->cancelButton(), Qt::LeftButton);
    else
        ASSERT_TRUE(endFromOutside(GetParam(), window, chooser));

    ASSERT_TRUE(endedOnce(flow));
    EXPECT_EQ(*flow->answer, GetParam() == Ending::Choose ? std::optional<int>(1) : std::nullopt);
    EXPECT_TRUE(chooser.isNull());
}

INSTANTIATE_TEST_SUITE_P(Endings, ActionChooserEnding, allEndings, endingName);

// An alert, as the delete confirmation uses it: [取消][删除].
class AlertEnding : public ::testing::TestWithParam<Ending>
{
};

TEST_P(AlertEnding, EndsTheFlowOnce)
{
    Window window;
    QList<DialogButton> buttons{{QStringLiteral("取消"), DialogButton::Role::Cancel},
                                {QStringLiteral("删除"), DialogButton::Role::Destructive}};
    auto flow = std::make_shared<Followed<int>>();
    follow(
        showAlertDialog(window.widget.get(), QStringLiteral("删除账户"), QStringLiteral("移除吗？"), buttons),
        flow);
    QPointer dialog = window.widget->findChild<MessageDialog*>();
    ASSERT_TRUE(dialog);
    test::spinFor(20);
    EXPECT_EQ(flow->resumes, 0);

    if (GetParam() == Ending::Choose)
        QTest::mouseClick(dialog->button(1), Qt::LeftButton);
    else if (GetParam() == Ending::Cancel)
        QTest::mouseClick(dialog->button(0), Qt::LeftButton);
    else
        ASSERT_TRUE(endFromOutside(GetParam(), window, dialog));

    ASSERT_TRUE(endedOnce(flow));
    int expected = 0; // the cancel button: also what Escape and a closing window choose
    if (GetParam() == Ending::Choose) expected = 1;
    if (GetParam() == Ending::PopupDestroyed) expected = ModalOverlay::dismissed;
    EXPECT_EQ(*flow->answer, expected);
    EXPECT_TRUE(dialog.isNull());
}

INSTANTIATE_TEST_SUITE_P(Endings, AlertEnding, allEndings, endingName);

// A page pushed on the navigation stack and awaited, as the manual entry form is.
class PageEnding : public ::testing::TestWithParam<Ending>
{
};

TEST_P(PageEnding, EndsTheFlowOnce)
{
    Window window;
    auto* stack = new NavigationStack(window.widget.get());
    stack->resize(window.widget->size());
    stack->show();
    stack->setRoot(new QWidget);
    auto* page = new PageFrame(QStringLiteral("手动输入"));
    auto flow = std::make_shared<Followed<QVariant>>();
    follow(stack->pushAndWait(page), flow);
    QPointer guard(page);
    ASSERT_EQ(stack->depth(), 2);
    test::spinFor(20);
    EXPECT_EQ(flow->resumes, 0);

    if (GetParam() == Ending::Choose)
        page->finish(QVariant(true));
    else if (GetParam() == Ending::Cancel)
        Q_EMIT page->closeRequested(); // the back control
    else
        ASSERT_TRUE(endFromOutside(GetParam(), window, page));

    ASSERT_TRUE(endedOnce(flow));
    EXPECT_EQ(*flow->answer, GetParam() == Ending::Choose ? QVariant(true) : QVariant());
    EXPECT_TRUE(guard.isNull());
    if (window.widget) {
        EXPECT_EQ(stack->depth(), 1);
    }
}

// A page has no Escape of its own.
INSTANTIATE_TEST_SUITE_P(Endings, PageEnding,
                         ::testing::Values(Ending::Choose, Ending::Cancel, Ending::WindowCloses,
                                           Ending::PopupDestroyed, Ending::WindowDestroyed),
                         endingName);

// The file dialog of the plug-in, as the import flows await it: the user types the path and presses Enter.
class FileDialogEnding : public ::testing::TestWithParam<Ending>
{
};

TEST_P(FileDialogEnding, EndsTheFlowOnce)
{
    const QByteArray fileText("otpauth://totp/A?secret=JBSWY3DPEHPK3PXP");
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("codes.txt"));
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(fileText), fileText.size());
    }
    Window window;
    QtFileDialogs dialogs(window.widget.get());
    auto flow = std::make_shared<Followed<std::optional<PickedFile>>>();
    follow(dialogs.pickFile(FileKind::Any), flow);
    QPointer<QFileDialog> dialog;
    ASSERT_TRUE(test::waitUntil([&] {
        dialog = window.widget->findChild<QFileDialog*>();
        return dialog && dialog->isVisible();
    }));
    auto* nameField = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    ASSERT_NE(nameField, nullptr);
    test::spinFor(20);
    EXPECT_EQ(flow->resumes, 0);

    if (GetParam() == Ending::Choose) {
        nameField->setFocus();
        QTest::keyClicks(nameField, path);
        QTest::keyClick(nameField, Qt::Key_Return);
    } else if (GetParam() == Ending::Cancel) {
        dialog->reject();
    } else if (GetParam() == Ending::Escape) {
        QTest::keyClick(nameField, Qt::Key_Escape);
    } else {
        ASSERT_TRUE(endFromOutside(GetParam(), window, dialog));
    }

    ASSERT_TRUE(endedOnce(flow));
    const std::optional<PickedFile>& picked = *flow->answer;
    if (GetParam() == Ending::Choose) {
        ASSERT_TRUE(picked.has_value());
        EXPECT_EQ(picked->path, path);
        EXPECT_TRUE(picked->content == fileText);
    } else {
        EXPECT_FALSE(picked.has_value());
    }
}

INSTANTIATE_TEST_SUITE_P(Endings, FileDialogEnding, allEndings, endingName);

// The keyboard in a popup: Enter takes the focused option (the rows are plain buttons, not a QDialog's).
TEST(PopupKeyboard, EnterTakesTheFocusedChooserOption)
{
    Window window;
    auto flow = std::make_shared<Followed<std::optional<DesktopAddCodeChoice>>>();
    follow(AddCodeChooser::choose(window.widget.get()), flow);
    QPointer chooser = window.widget->findChild<AddCodeChooser*>();
    ASSERT_TRUE(chooser);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), chooser->optionButton(DesktopAddCodeChoice::manualEntry));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    ASSERT_TRUE(endedOnce(flow));
    EXPECT_EQ(*flow->answer, std::optional(DesktopAddCodeChoice::manualEntry));
}

// Every alert puts its Cancel button leftmost, whatever order the caller lists it in, and starts the
// keyboard on the rightmost action; the answer is still the caller's index.
TEST(PopupKeyboard, CancelIsLeftmostAndEnterTakesTheRightmostAction)
{
    Window window;
    QList<DialogButton> sheet{{QStringLiteral("删除账户"), DialogButton::Role::Destructive},
                              {QStringLiteral("取消"), DialogButton::Role::Cancel}};
    auto flow = std::make_shared<Followed<int>>();
    follow(showAlertDialog(window.widget.get(), QStringLiteral("Acme"), QStringLiteral("alice"), sheet),
           flow);
    QPointer dialog = window.widget->findChild<MessageDialog*>();
    ASSERT_TRUE(dialog);
    QPushButton* cancel = dialog->button(1);
    QPushButton* remove = dialog->button(0);
    EXPECT_LT(cancel->mapTo(dialog, QPoint()).x(), remove->mapTo(dialog, QPoint()).x());
    EXPECT_EQ(QApplication::focusWidget(), remove);
    QTest::keyClick(remove, Qt::Key_Return);
    ASSERT_TRUE(endedOnce(flow));
    EXPECT_EQ(*flow->answer, 0);
}
