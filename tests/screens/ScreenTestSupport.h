#pragma once

#include "app/common/Clock.h"
#include "app/screens/HomeScreen.h"
#include "app/shell/MessageDialog.h"
#include "app/shell/NavigationStack.h"
#include "app/vault/LocalStore.h"
#include "app/vault/VaultRepository.h"
#include "embedding/BinaryMessenger.h"
#include "app/platform/FileDialogs.h"
#include "tests/support/Await.h"

#include <QApplication>
#include <QFile>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace quillo::test {

// Answers the file dialogs with prepared files, in order; an empty queue answers "cancelled".
class FakeFileDialogs : public FileDialogs
{
public:
    QList<std::optional<PickedFile>> answers;
    QList<FileKind> asked;

    void answerWithPath(const QString& path)
    {
        QFile file(path);
        PickedFile picked;
        picked.path = path;
        picked.readable = file.open(QIODevice::ReadOnly);
        if (picked.readable) picked.content = file.readAll();
        answers.append(picked);
    }
    void answerCancelled() { answers.append(std::nullopt); }

    QCoro::Task<std::optional<PickedFile>> pickFile(FileKind kind) override
    {
        asked.append(kind);
        co_return answers.isEmpty() ? std::nullopt : answers.takeFirst();
    }
    QCoro::Task<std::optional<QString>> saveFile(QString, QByteArray) override { co_return std::nullopt; }
};

inline Account makeAccount(const QString& issuer, const QString& name, const QString& secret = QStringLiteral("JBSWY3DPEHPK3PXP"))
{
    Account account;
    account.id = newAccountId();
    account.issuer = issuer;
    account.name = name;
    account.secret = secret;
    return account;
}

// The dialog over the window that is still open, if any.
inline MessageDialog* openDialog(QWidget* window)
{
    for (MessageDialog* dialog : window->findChildren<MessageDialog*>())
        if (dialog->isVisible()) return dialog;
    return nullptr;
}

inline MessageDialog* waitForDialog(QWidget* window)
{
    MessageDialog* found = nullptr;
    waitUntil([&] { return (found = openDialog(window)) != nullptr; });
    return found;
}

// Clicks the dialog's button with that text; false when there is no such button.
inline bool clickDialogButton(MessageDialog* dialog, const QString& text)
{
    for (int i = 0; QPushButton* button = dialog->button(i); ++i) {
        if (button->text() == text) {
            QTest::mouseClick(button, Qt::LeftButton);
            return true;
        }
    }
    return false;
}

// A home screen on a navigation stack over a real store in a temporary directory, with a hand-moved
// clock and fake plug-ins.
class HomeFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        store = std::make_unique<LocalStore>(LocalStore::fixedDirectory(dir.path()), &VaultRepository::migrateVaults);
        repository = std::make_unique<VaultRepository>(*store, clock.clock());
        clock.setSeconds(1'700'000'000);
    }

    void TearDown() override
    {
        stack.reset();
        repository.reset();
        store.reset();
    }

    void seed(const QList<Account>& accounts)
    {
        for (const Account& account : accounts) {
            Account copy = account;
            ASSERT_TRUE(run(repository->saveAccount(std::move(copy))).ok());
        }
    }

    HomeScreen::Services services()
    {
        return HomeScreen::Services{
            .repository = *repository,
            .requestSync = [this] { ++syncRequests; },
            .fileDialogs = &fileDialogs,
            .messenger = &messenger,
            .clock = clock.clock(),
            .openSettings = {},
            .version = QStringLiteral("1.0.0"),
            .userEmail = std::nullopt,
            .signOut = {},
            .signedIn = {},
            .redrawIntervalMs = 1000,
            .copiedResetMs = copiedResetMs,
        };
    }

    HomeScreen* showHome(QSize size = {900, 640}) { return showHome(services(), size); }

    HomeScreen* showHome(HomeScreen::Services withServices, QSize size = {900, 640})
    {
        stack = std::make_unique<NavigationStack>();
        home = new HomeScreen(std::move(withServices));
        stack->setRoot(home);
        stack->resize(size);
        stack->show();
        stack->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(stack.get()));
        EXPECT_TRUE(waitUntil([this] { return !home->isLoading(); }));
        return home;
    }

    QList<Account> stored() { return run(repository->loadAccounts()).value.value_or(QList<Account>{}); }

    QTemporaryDir dir;
    ManualClock clock;
    std::unique_ptr<LocalStore> store;
    std::unique_ptr<VaultRepository> repository;
    FakeFileDialogs fileDialogs;
    BinaryMessenger messenger;
    int syncRequests = 0;
    int copiedResetMs = 1200;
    std::unique_ptr<NavigationStack> stack;
    HomeScreen* home = nullptr;
};

} // namespace quillo::test
