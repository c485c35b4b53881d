#pragma once

#include "app/common/Clock.h"
#include "app/platform/KeyStore.h"
#include "search/AccountIndex.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>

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
        // The issuers and names of the last read, for the first search of the next start; empty: none.
        QString cacheFile;
        // How long a search may wait for a running read of a changed vault before it is answered from the
        // previous read (the launchers want an answer within 100 ms).
        std::chrono::milliseconds freshnessWait{40};
        // With the cache at hand, how long after the start the vault itself is read.
        std::chrono::milliseconds backgroundReadDelay{250};
        AccountIndex::Reader reader = &AccountIndex::readStore;
        int resultLimit = 50;
        // Starts the application (GNOME's "more results" click).
        std::function<void()> launchApp;
        // The keyring, asked for a sealed store's keyring slot; null: a sealed store stays locked here.
        std::function<std::unique_ptr<KeyStore>()> keyStore;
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

    // Answers `message` now (true) when the index can: for names, when the names at hand describe the vault
    // as it is; for secrets, when the accounts of the vault as it is are read. Otherwise the vault is read
    // again on a worker thread and the reply is delayed (the caller must mark it so) and sent once the read
    // is done; a search that already has names waits at most `freshnessWait` and then answers from them.
    enum class Need { names, secrets };
    using Answer = std::function<QVariantList()>;
    bool answerWhenFresh(const QDBusConnection& connection, const QDBusMessage& message, Answer answer,
                         Need need = Need::names);

    // The ids a search answers: the matching accounts, or the one locked result while the store is sealed
    // and not opened here.
    QStringList searchIds(const QStringList& terms) const;
    // The id of the one result "Quillo 已锁定", which opens the app.
    static QString lockedResultId();
    static QString lockedResultText();

    // Copies the current code of account `id`; false when there is no such account or no code.
    bool copyCode(const QString& id);
    // Copies the code of `id` for a caller on the bus once the vault itself is read (the secret is nowhere
    // else): true when done now, else false and the empty reply is sent after the copy (the caller must mark
    // its reply delayed).
    bool copyWhenRead(const QDBusConnection& connection, const QDBusMessage& message, const QString& id);
    void launchApp();

    // Called on every request: restarts the idle countdown.
    void touch();
    bool isIdleTimerActive() const { return m_idle.isActive(); }

Q_SIGNALS:
    // Idle and holding nothing: the process may end.
    void idle();

private:
    struct Waiting
    {
        QDBusConnection connection;
        QDBusMessage message;
        Answer answer;
        Need need;
    };
    // Sends the delayed replies that can be answered now: all after a read, those for names at the end of
    // the freshness wait.
    void answerWaiting(bool readDone);
    // Starts a read of the store; a sealed store with a keyring slot first gets its key from the keyring
    // (once; again after a read it could not open).
    void refresh();
    QCoro::Task<> fetchKeyThenRefresh();
    void onIdleTimeout();

    Options m_options;
    AccountIndex m_index;
    SecretClipboard* m_clipboard;
    QTimer m_idle;
    QTimer m_freshness;
    QList<Waiting> m_waiting;
    std::unique_ptr<KeyStore> m_keyStore;
    std::shared_ptr<const crypto::SecretBytes> m_masterKey;
    bool m_keyTried = false;
    bool m_keyPending = false;
};

} // namespace quillo
