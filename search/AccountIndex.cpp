#include "search/AccountIndex.h"

#include "app/vault/LocalStore.h"
#include "app/vault/VaultRepository.h"

#include <QLoggingCategory>
#include <QRegularExpression>

#include <sys/stat.h>

namespace quillo {

Q_LOGGING_CATEGORY(lcSearchIndex, "quillo.search.index")

AccountIndex::AccountIndex(QString storeFile) : m_storeFile(std::move(storeFile)) {}

AccountIndex::FileStamp AccountIndex::currentStamp() const
{
    struct stat info {};
    if (::stat(m_storeFile.toLocal8Bit().constData(), &info) != 0) return {};
    return FileStamp{true, quint64(info.st_ino), qint64(info.st_size),
                     qint64(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
}

bool AccountIndex::isStale() const
{
    return !m_loadedStamp || !(*m_loadedStamp == currentStamp());
}

QCoro::Task<> AccountIndex::refresh()
{
    if (!isStale()) co_return;
    const FileStamp stamp = currentStamp();
    QList<Account> accounts;
    if (stamp.exists) {
        try {
            // Not writable: a layout migration stays in memory and nothing is ever written.
            LocalStore store(LocalStore::StoreFile{m_storeFile}, &VaultRepository::migrateVaults);
            store.setWritable(false);
            VaultRepository repository(store);
            accounts = co_await repository.loadAccounts();
        } catch (...) {
            qCWarning(lcSearchIndex) << "Reading the vault failed; searching an empty one.";
            accounts.clear();
        }
    }
    m_accounts = std::move(accounts);
    m_lowered.clear();
    m_byId.clear();
    m_lowered.reserve(m_accounts.size());
    for (qsizetype i = 0; i < m_accounts.size(); ++i) {
        m_lowered.append(Entry{m_accounts[i].issuer.toLower(), m_accounts[i].name.toLower()});
        m_byId.insert(m_accounts[i].id, i);
    }
    m_loadedStamp = stamp;
}

QStringList AccountIndex::termsOf(const QString& query)
{
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    return query.split(blanks, Qt::SkipEmptyParts);
}

QStringList AccountIndex::search(const QStringList& terms, int limit) const
{
    QStringList needles;
    qsizetype length = 0;
    for (const QString& term : terms) {
        const QString needle = term.trimmed().toLower();
        if (needle.isEmpty()) continue;
        needles.append(needle);
        length += needle.size();
    }
    QStringList ids;
    if (length < 2) return ids;
    for (qsizetype i = 0; i < m_lowered.size() && ids.size() < limit; ++i) {
        const Entry& entry = m_lowered[i];
        bool all = true;
        for (const QString& needle : std::as_const(needles)) {
            if (!entry.issuer.contains(needle) && !entry.name.contains(needle)) {
                all = false;
                break;
            }
        }
        if (all) ids.append(m_accounts[i].id);
    }
    return ids;
}

std::optional<Account> AccountIndex::account(const QString& id) const
{
    const auto found = m_byId.constFind(id);
    if (found == m_byId.constEnd()) return std::nullopt;
    return m_accounts.at(*found);
}

} // namespace quillo
