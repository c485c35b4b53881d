#pragma once

#include "app/common/Clock.h"
#include "app/common/Errors.h"
#include "app/platform/FileDialogs.h"
#include "app/screens/AccountScreens.h"
#include "app/screens/HomeScreen.h"
#include "app/shell/InputRow.h"
#include "app/shell/MessageDialog.h"
#include "app/shell/NavigationStack.h"
#include "app/vault/LocalStore.h"
#include "app/vault/VaultRepository.h"
#include "embedding/BinaryMessenger.h"
#include "tests/support/Await.h"

#include <QApplication>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <utility>

namespace quillo::test {

// Answers the file dialogs with prepared files, in order; an empty queue answers "cancelled".
class FakeFileDialogs : public FileDialogs
{
public:
    QList<std::optional<PickedFile>> answers;
    QList<FileKind> asked;
    // When set, the next pick fails with this text instead of answering.
    std::optional<QString> pickFailure;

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
        if (pickFailure) throw StateError(*std::exchange(pickFailure, std::nullopt));
        co_return answers.isEmpty() ? std::nullopt : answers.takeFirst();
    }
    QCoro::Task<std::optional<QString>> saveFile(QString, QByteArray) override { co_return std::nullopt; }
};

inline Account makeAccount(const QString& issuer, const QString& name,
                           const QString& secret = QStringLiteral("JBSWY3DPEHPK3PXP"))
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

// A real store in a temporary directory with a hand-moved clock, and the navigation stack the screens under
// test are shown on (emptied before the store goes).
class StoreFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        clock.setSeconds(1'700'000'000);
        store = std::make_unique<LocalStore>(LocalStore::fixedDirectory(dir.path()),
                                             &VaultRepository::migrateVaults);
        repository = std::make_unique<VaultRepository>(*store, clock.clock());
    }

    void TearDown() override
    {
        stack.reset();
        repository.reset();
        store.reset();
    }

    // The page on top of the stack once it is a `Page`; null when none came.
    template <typename Page> Page* waitForTop()
    {
        Page* page = nullptr;
        waitUntil([&] { return (page = qobject_cast<Page*>(stack->top())) != nullptr; });
        return page;
    }

    // Types into the field as the user does, replacing what it held.
    static void type(InputRow* field, const QString& text)
    {
        field->lineEdit()->setFocus();
        field->lineEdit()->clear();
        QTest::keyClicks(field->lineEdit(), text);
    }

    // Signs in on the login page on top of the stack as a user whose e-mail is not verified yet: e-mail and
    // password, then `code` on the verification page that follows. False when a page did not come.
    bool signInWithVerification(const QString& email, const QString& password, const QString& code)
    {
        auto* login = waitForTop<LoginScreen>();
        if (!login) return false;
        type(login->emailField(), email);
        type(login->passwordField(), password);
        QTest::mouseClick(login->submitButton(), Qt::LeftButton);
        auto* verify = waitForTop<VerifyEmailScreen>();
        if (!verify) return false;
        type(verify->codeField(), code);
        QTest::mouseClick(verify->verifyButton(), Qt::LeftButton);
        return true;
    }

    QTemporaryDir dir;
    ManualClock clock;
    std::unique_ptr<LocalStore> store;
    std::unique_ptr<VaultRepository> repository;
    std::unique_ptr<NavigationStack> stack;
};

// The account screens' services against the account service at `baseUrl`; signing in stores the session.
inline AccountServices accountServicesFor(const QString& baseUrl, VaultRepository* repository, Clock clock,
                                          ApplicationStateSource* applicationState)
{
    using namespace std::chrono_literals;
    AccountServices s;
    s.client = ApiClient(baseUrl, ApiTimeouts{5000ms, 5000ms});
    s.repository = repository;
    s.clock = std::move(clock);
    s.applicationState = applicationState;
    s.completeSignIn = [repository](AuthSession session) -> QCoro::Task<QString> {
        co_await repository->saveSession(session.accessToken, session.email);
        co_return session.email;
    };
    return s;
}

// A home screen on a navigation stack over a real store in a temporary directory, with a hand-moved
// clock and fake plug-ins.
class HomeFixture : public StoreFixture
{
protected:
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

    FakeFileDialogs fileDialogs;
    BinaryMessenger messenger;
    int syncRequests = 0;
    int copiedResetMs = 1200;
    HomeScreen* home = nullptr;
};

} // namespace quillo::test
