#pragma once

#include "app/vault/Account.h"

#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace quillo {

// The active vault's accounts, read from the store file without ever writing it, and searched by issuer and
// name. The file is read again only when it has changed (another inode after the app's rename, another
// size or modification time), so a search usually costs a scan of lower-cased texts in memory.
class AccountIndex
{
public:
    explicit AccountIndex(QString storeFile);

    // Whether the file changed since the last load (or nothing was loaded yet).
    bool isStale() const;
    // Reads the file when it is stale. A file that cannot be read leaves an empty index.
    QCoro::Task<> refresh();

    // The ids of the accounts that every term matches (in the issuer or in the name, ignoring case), in
    // vault order, at most `limit`. No terms, or terms shorter than two characters in all, match nothing.
    QStringList search(const QStringList& terms, int limit) const;
    std::optional<Account> account(const QString& id) const;
    qsizetype size() const { return m_accounts.size(); }

    // A query as the launchers send it, split at white space.
    static QStringList termsOf(const QString& query);

private:
    struct Entry
    {
        QString issuer;
        QString name;
    };
    struct FileStamp
    {
        bool exists = false;
        quint64 inode = 0;
        qint64 size = 0;
        qint64 modifiedNanos = 0;
        bool operator==(const FileStamp&) const = default;
    };
    FileStamp currentStamp() const;

    QString m_storeFile;
    std::optional<FileStamp> m_loadedStamp;
    QList<Account> m_accounts;
    QList<Entry> m_lowered;
    QHash<QString, qsizetype> m_byId;
};

} // namespace quillo
