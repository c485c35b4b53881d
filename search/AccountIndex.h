#pragma once

#include "app/common/Crypto.h"
#include "app/vault/Account.h"

#include <QCoroTask>
#include <QFutureWatcher>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace quillo {

class LocalStore;

// The active vault's accounts, read from the store file without ever writing it, and searched by issuer and
// name. The store is read on a worker thread, so a search never waits for the parse of a large vault: it
// is answered from the last complete read meanwhile. A small cache of issuers and names (never a secret)
// lets a freshly started process answer its first search before the store has been read at all. The file
// is read again only when it has changed (another inode after the app's rename, another size or
// modification time).
class AccountIndex : public QObject
{
    Q_OBJECT

public:
    // Reads the active vault's accounts from the store file (a missing file is an empty vault). Runs on a
    // worker thread; a failure is thrown.
    using Reader = std::function<QList<Account>(const QString& storeFile)>;

    // `cacheFile` empty: no cache is read or written.
    explicit AccountIndex(QString storeFile, QString cacheFile = QString(), Reader reader = readStore,
                          QObject* parent = nullptr);
    ~AccountIndex() override;

    // The default reader: a non-writable LocalStore, so a layout migration stays in memory. A sealed store
    // raises VaultLockedError.
    static QList<Account> readStore(const QString& storeFile);
    // The same, opening a sealed store with `masterKey` (WrongPasswordError when it does not fit).
    static QList<Account> readStoreWithKey(const QString& storeFile, const crypto::SecretBytes& masterKey);
    // The reader of the next reads (a sealed store's key came or went).
    void setReader(Reader reader) { m_reader = std::move(reader); }

    // Whether the last read found the store sealed and could not open it.
    bool isLocked() const { return m_snapshot && m_snapshot->locked; }

    // Takes the cache's issuers and names when nothing has been read yet; false when there is no usable
    // cache for this store.
    bool loadCache();

    // Whether anything (the cache or the store) has been read.
    bool hasNames() const { return bool(m_snapshot); }
    // Whether the accounts with their secrets are at hand and the file has not changed since.
    bool hasCurrentSecrets() const;
    // Whether the file changed since the last complete read (or nothing was read from the store yet).
    bool isStale() const;
    bool isRefreshing() const { return m_reading; }
    // Whether the issuers and names at hand (from the cache or the store) describe the file as it is now.
    bool namesAreCurrent() const;

    // Starts reading the store on a worker thread when it is stale and no read is running; `refreshed`
    // follows once it is done.
    void startRefresh();
    // Reads the file when it is stale and waits for the read.
    QCoro::Task<> refresh();

    // The ids of the accounts that every term matches (in the issuer or in the name, ignoring case), in
    // vault order, at most `limit`. No terms, or terms shorter than two characters in all, match nothing.
    // Repeated terms count once; only the first kMaxTerms terms, and kMaxQueryLength characters in all,
    // are looked at.
    QStringList search(const QStringList& terms, int limit) const;
    static constexpr qsizetype kMaxTerms = 16;
    static constexpr qsizetype kMaxQueryLength = 1024;

    struct Names
    {
        QString issuer;
        QString name;
    };
    // Issuer and name of an account, from the store or the cache.
    std::optional<Names> names(const QString& id) const;
    // The whole account with its secret; absent until the store itself has been read.
    std::optional<Account> account(const QString& id) const;
    qsizetype size() const { return m_snapshot ? m_snapshot->entries.size() : 0; }

    // A query as the launchers send it, split at white space.
    static QStringList termsOf(const QString& query);

Q_SIGNALS:
    void refreshed();

private:
    struct FileStamp
    {
        bool exists = false;
        quint64 inode = 0;
        qint64 size = 0;
        qint64 modifiedNanos = 0;
        bool operator==(const FileStamp&) const = default;
    };
    struct Entry
    {
        QString id;
        QString issuer;
        QString name;
        QString loweredIssuer;
        QString loweredName;
    };
    struct Snapshot
    {
        FileStamp stamp;
        QList<Entry> entries;
        QHash<QString, qsizetype> byId;
        // With secrets: present only when read from the store itself.
        std::optional<QList<Account>> accounts;
        // The store could not be read: searched as an empty vault, and no names may stay in the cache.
        bool unreadable = false;
        // Sealed: its names are never cached (they say which services the user has), whether or not the
        // read could open it; `locked` when it could not.
        bool sealed = false;
        bool locked = false;
    };
    using SnapshotPointer = std::shared_ptr<const Snapshot>;

    static FileStamp stampOf(const QString& file);
    static QList<Account> loadAll(LocalStore& store);
    static std::shared_ptr<Snapshot> snapshotOf(const FileStamp& stamp, QList<Entry> entries);
    static SnapshotPointer readSnapshot(const QString& storeFile, const Reader& reader);
    static void writeCache(const QString& cacheFile, const QString& storeFile, const Snapshot& snapshot);
    void adoptRead();
    void startCacheWrite();

    QString m_storeFile;
    QString m_cacheFile;
    Reader m_reader;
    SnapshotPointer m_snapshot;
    // The store stamp the cache file describes, so that an unchanged vault is not written to it again.
    std::optional<FileStamp> m_cachedStamp;
    QFutureWatcher<SnapshotPointer> m_worker;
    // From the start of a read until its result is taken (the future's own state changes earlier, on the
    // worker thread).
    bool m_reading = false;
    // The cache is written after the read's result is in use, so that no answer waits for the disk; one
    // write at a time, the latest snapshot next.
    QFutureWatcher<void> m_cacheWriter;
    SnapshotPointer m_cacheToWrite;
};

} // namespace quillo
