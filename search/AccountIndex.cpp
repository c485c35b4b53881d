#include "search/AccountIndex.h"

#include "app/common/Errors.h"
#include "app/common/SafeFile.h"
#include "app/vault/LocalStore.h"
#include "app/vault/SealedEnvelope.h"
#include "app/vault/VaultRepository.h"

#include <QCoroSignal>
#include <QDataStream>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QtConcurrent/QtConcurrentRun>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillo {

Q_LOGGING_CATEGORY(lcSearchIndex, "quillo.search.index")

namespace {

constexpr quint32 kCacheMagic = 0x51534931; // "QSI1"
// Far above any real vault's issuers and names; a damaged cache is not read whole into memory.
constexpr qint64 kCacheLimitBytes = 64 * 1024 * 1024;
constexpr quint32 kCacheLimitEntries = 1'000'000;

// loadAccounts finishes without suspending (the store's I/O is synchronous); the failure is caught inside
// the coroutine, since QCoro::waitFor does not return from a task that throws.
QCoro::Task<std::optional<QList<Account>>> loadCatching(VaultRepository& repository,
                                                        std::exception_ptr& failure)
{
    try {
        co_return co_await repository.loadAccounts();
    } catch (...) {
        failure = std::current_exception();
    }
    co_return std::nullopt;
}

} // namespace

AccountIndex::AccountIndex(QString storeFile, QString cacheFile, Reader reader, QObject* parent)
    : QObject(parent), m_storeFile(std::move(storeFile)), m_cacheFile(std::move(cacheFile)),
      m_reader(std::move(reader))
{
    connect(&m_worker, &QFutureWatcher<SnapshotPointer>::finished, this, &AccountIndex::adoptRead);
    connect(&m_cacheWriter, &QFutureWatcher<void>::finished, this, [this]() {
        if (m_cacheToWrite) startCacheWrite();
    });
}

AccountIndex::~AccountIndex()
{
    // The worker uses only what it was given by value, but its result would have nobody to go to.
    m_worker.disconnect(this);
    m_worker.waitForFinished();
    // The names of the last read still reach the cache before the process ends.
    m_cacheWriter.disconnect(this);
    m_cacheWriter.waitForFinished();
    if (m_cacheToWrite) {
        startCacheWrite();
        m_cacheWriter.waitForFinished();
    }
}

QList<Account> AccountIndex::readStore(const QString& storeFile)
{
    // Not writable: a layout migration stays in memory and nothing is ever written.
    LocalStore store(LocalStore::StoreFile{storeFile}, &VaultRepository::migrateVaults);
    store.setWritable(false);
    return loadAll(store);
}

QList<Account> AccountIndex::readStoreWithKey(const QString& storeFile, const crypto::SecretBytes& masterKey)
{
    LocalStore store(LocalStore::StoreFile{storeFile}, &VaultRepository::migrateVaults);
    store.setWritable(false);
    if (store.protection() == LocalStore::Protection::sealed) store.unlock(masterKey.copy());
    return loadAll(store);
}

QList<Account> AccountIndex::loadAll(LocalStore& store)
{
    VaultRepository repository(store);
    std::exception_ptr failure;
    std::optional<QList<Account>> accounts = QCoro::waitFor(loadCatching(repository, failure));
    if (failure) std::rethrow_exception(failure);
    return accounts.value_or(QList<Account>());
}

AccountIndex::FileStamp AccountIndex::stampOf(const QString& file)
{
    struct stat info = {};
    if (::stat(file.toLocal8Bit().constData(), &info) != 0) return {};
    return FileStamp{true, quint64(info.st_ino), qint64(info.st_size),
                     qint64(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
}

bool AccountIndex::hasCurrentSecrets() const
{
    return m_snapshot && m_snapshot->accounts && m_snapshot->stamp == stampOf(m_storeFile);
}

bool AccountIndex::namesAreCurrent() const { return m_snapshot && m_snapshot->stamp == stampOf(m_storeFile); }

bool AccountIndex::isStale() const { return !hasCurrentSecrets(); }

std::shared_ptr<AccountIndex::Snapshot> AccountIndex::snapshotOf(const FileStamp& stamp, QList<Entry> entries)
{
    auto snapshot = std::make_shared<Snapshot>();
    snapshot->stamp = stamp;
    snapshot->entries = std::move(entries);
    snapshot->byId.reserve(snapshot->entries.size());
    for (qsizetype i = 0; i < snapshot->entries.size(); ++i) {
        Entry& entry = snapshot->entries[i];
        entry.loweredIssuer = entry.issuer.toLower();
        entry.loweredName = entry.name.toLower();
        snapshot->byId.insert(entry.id, i);
    }
    return snapshot;
}

namespace {

// The cache as this program writes it, or nothing: a link, a file of another owner or one that others may
// change could hold names the vault does not have (it never reads through a link, never blocks on a pipe).
std::optional<QByteArray> readOwnCache(const QString& path)
{
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    QFile file;
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return std::nullopt;
    }
    struct stat info = {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() ||
        (info.st_mode & 077) != 0 || info.st_size > kCacheLimitBytes) {
        qCWarning(lcSearchIndex) << "The search cache is not a private file of this user; it is not used.";
        return std::nullopt;
    }
    QByteArray bytes = file.read(kCacheLimitBytes + 1);
    if (bytes.size() > kCacheLimitBytes) return std::nullopt;
    return bytes;
}

} // namespace

bool AccountIndex::loadCache()
{
    if (m_cacheFile.isEmpty() || m_snapshot) return false;
    // A sealed vault's names are not shown before it is opened (a cache from before it was sealed).
    if (fileLooksSealed(m_storeFile)) return false;
    const std::optional<QByteArray> own = readOwnCache(m_cacheFile);
    if (!own) return false;
    const QByteArray& bytes = *own;
    QDataStream in(bytes);
    in.setVersion(QDataStream::Qt_6_4);
    quint32 magic = 0;
    QString storeFile;
    FileStamp stamp;
    quint32 count = 0;
    in >> magic >> storeFile >> stamp.exists >> stamp.inode >> stamp.size >> stamp.modifiedNanos >> count;
    if (in.status() != QDataStream::Ok || magic != kCacheMagic || storeFile != m_storeFile ||
        count > kCacheLimitEntries)
        return false;
    QList<Entry> entries;
    entries.reserve(count);
    for (quint32 i = 0; i < count && in.status() == QDataStream::Ok; ++i) {
        Entry entry;
        in >> entry.id >> entry.issuer >> entry.name;
        entries.append(std::move(entry));
    }
    if (in.status() != QDataStream::Ok || !in.atEnd()) {
        qCWarning(lcSearchIndex) << "The search cache is damaged; it is not used.";
        return false;
    }
    m_snapshot = snapshotOf(stamp, std::move(entries));
    m_cachedStamp = stamp;
    return true;
}

void AccountIndex::writeCache(const QString& cacheFile, const QString& storeFile, const Snapshot& snapshot)
{
    QByteArray bytes;
    {
        QDataStream out(&bytes, QIODevice::WriteOnly);
        out.setVersion(QDataStream::Qt_6_4);
        out << kCacheMagic << storeFile << snapshot.stamp.exists << snapshot.stamp.inode
            << snapshot.stamp.size << snapshot.stamp.modifiedNanos << quint32(snapshot.entries.size());
        for (const Entry& entry : snapshot.entries)
            out << entry.id << entry.issuer << entry.name;
    }
    try {
        // Issuers and names are private too: owner-only, like the vault.
        makePrivateDirectories(QFileInfo(cacheFile).absolutePath());
        writeFileAtomically(cacheFile, bytes);
    } catch (...) {
        qCWarning(lcSearchIndex) << "The search cache could not be written.";
    }
}

AccountIndex::SnapshotPointer AccountIndex::readSnapshot(const QString& storeFile, const Reader& reader)
{
    const FileStamp stamp = stampOf(storeFile);
    QList<Account> accounts;
    bool read = true;
    bool locked = false;
    const bool sealed = stamp.exists && fileLooksSealed(storeFile);
    if (stamp.exists) {
        try {
            accounts = reader(storeFile);
        } catch (const VaultLockedError&) {
            locked = true;
            read = false;
        } catch (const WrongPasswordError&) {
            locked = true; // a key from before a password change
            read = false;
        } catch (...) {
            qCWarning(lcSearchIndex) << "Reading the vault failed; searching an empty one.";
            accounts.clear();
            read = false;
        }
    }
    QList<Entry> entries;
    entries.reserve(accounts.size());
    for (const Account& account : std::as_const(accounts))
        entries.append(Entry{account.id, account.issuer, account.name, {}, {}});
    std::shared_ptr<Snapshot> snapshot = snapshotOf(stamp, std::move(entries));
    snapshot->accounts = std::move(accounts);
    snapshot->unreadable = !read;
    snapshot->sealed = sealed;
    snapshot->locked = locked;
    return snapshot;
}

void AccountIndex::startCacheWrite()
{
    SnapshotPointer snapshot = std::move(m_cacheToWrite);
    m_cacheToWrite.reset();
    m_cacheWriter.setFuture(QtConcurrent::run([cacheFile = m_cacheFile, storeFile = m_storeFile, snapshot]() {
        // A vault that cannot be read, or a sealed one, leaves no names behind for the next start.
        if (snapshot->unreadable || snapshot->sealed)
            QFile::remove(cacheFile);
        else
            writeCache(cacheFile, storeFile, *snapshot);
    }));
}

void AccountIndex::startRefresh()
{
    if (m_reading || !isStale()) return;
    m_reading = true;
    m_worker.setFuture(QtConcurrent::run(&AccountIndex::readSnapshot, m_storeFile, m_reader));
}

void AccountIndex::adoptRead()
{
    m_reading = false;
    const QFuture<SnapshotPointer> future = m_worker.future();
    if (future.resultCount() > 0) {
        m_snapshot = future.result();
        if (!m_cacheFile.isEmpty() &&
            (m_snapshot->unreadable || m_snapshot->sealed || m_cachedStamp != m_snapshot->stamp)) {
            m_cacheToWrite = m_snapshot;
            if (!m_cacheWriter.isRunning()) startCacheWrite();
        }
        if (!m_cacheFile.isEmpty()) m_cachedStamp = m_snapshot->stamp;
    }
    Q_EMIT refreshed();
}

QCoro::Task<> AccountIndex::refresh()
{
    startRefresh();
    if (m_reading) co_await qCoro(this, &AccountIndex::refreshed);
}

QStringList AccountIndex::termsOf(const QString& query)
{
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    return query.left(kMaxQueryLength).split(blanks, Qt::SkipEmptyParts);
}

QStringList AccountIndex::search(const QStringList& terms, int limit) const
{
    // A launcher passes whatever was typed (or sent): repeated terms count once, and past a few terms or
    // a line's worth of text the rest is ignored, so one request cannot keep the process busy for long.
    QStringList needles;
    qsizetype length = 0;
    for (const QString& term : terms) {
        if (needles.size() >= kMaxTerms) break;
        const QString needle = term.left(kMaxQueryLength).trimmed().toLower();
        if (needle.isEmpty() || needles.contains(needle)) continue;
        if (length + needle.size() > kMaxQueryLength) break;
        needles.append(needle);
        length += needle.size();
    }
    QStringList ids;
    if (length < 2 || !m_snapshot) return ids;
    for (const Entry& entry : m_snapshot->entries) {
        if (ids.size() >= limit) break;
        bool all = true;
        for (const QString& needle : std::as_const(needles)) {
            if (!entry.loweredIssuer.contains(needle) && !entry.loweredName.contains(needle)) {
                all = false;
                break;
            }
        }
        if (all) ids.append(entry.id);
    }
    return ids;
}

std::optional<AccountIndex::Names> AccountIndex::names(const QString& id) const
{
    if (!m_snapshot) return std::nullopt;
    const auto found = m_snapshot->byId.constFind(id);
    if (found == m_snapshot->byId.constEnd()) return std::nullopt;
    const Entry& entry = m_snapshot->entries.at(*found);
    return Names{entry.issuer, entry.name};
}

std::optional<Account> AccountIndex::account(const QString& id) const
{
    if (!m_snapshot || !m_snapshot->accounts) return std::nullopt;
    const auto found = m_snapshot->byId.constFind(id);
    if (found == m_snapshot->byId.constEnd()) return std::nullopt;
    return m_snapshot->accounts->at(*found);
}

} // namespace quillo
