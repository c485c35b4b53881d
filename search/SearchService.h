#pragma once

#include "app/common/Clock.h"
#include "search/AccountIndex.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QTimer>

#include <chrono>
#include <functional>

namespace quillo {

class SecretClipboard;

// The desktop search's view of the vault, shared by the GNOME Shell search provider and the KRunner runner:
// matching accounts by issuer and name (results never carry codes), copying an account's current code with
// the clipboard's hygiene, and ending the process once nobody has asked for a while and no copied code is
// left to clear.
class SearchService : public QObject
{
    Q_OBJECT

public:
    struct Options
    {
        QString storeFile;
        Clock clock = systemClock();
        std::chrono::milliseconds idleTimeout{60'000};
        std::chrono::milliseconds clipboardHold{30'000};
        int resultLimit = 50;
        // Starts the application (GNOME's "more results" click).
        std::function<void()> launchApp;
    };

    explicit SearchService(Options options, QObject* parent = nullptr);
    ~SearchService() override;

    // Registers the bus name, the GNOME Shell provider and the KRunner runner on `connection`.
    bool registerOn(QDBusConnection connection);

    static QString busName();
    static QString gnomeObjectPath();
    static QString krunnerObjectPath();

    AccountIndex& index() { return m_index; }
    const Options& options() const { return m_options; }

    // Answers `message` now when the index is current, else after reading the vault again: the reply is
    // then delayed (the caller must have marked it so) and sent when the answer is ready.
    using Answer = std::function<QVariantList()>;
    bool answerWhenFresh(const QDBusConnection& connection, const QDBusMessage& message, Answer answer);

    // Copies the current code of account `id`; false when there is no such account or no code.
    bool copyCode(const QString& id);
    void launchApp();

    // Called on every request: restarts the idle countdown.
    void touch();
    bool isIdleTimerActive() const { return m_idle.isActive(); }

Q_SIGNALS:
    // Idle and holding nothing: the process may end.
    void idle();

private:
    QCoro::Task<> replyAfterRefresh(QDBusConnection connection, QDBusMessage message, Answer answer);
    void onIdleTimeout();

    Options m_options;
    AccountIndex m_index;
    SecretClipboard* m_clipboard;
    QTimer m_idle;
};

} // namespace quillo
