#include "app/vault/LocalStore.h"

#include "app/common/Errors.h"
#include "app/common/Json.h"
#include "app/common/SafeFile.h"
#include "app/common/Text.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <nlohmann/json.hpp>
#include <sys/mman.h>
#include <sys/stat.h>

namespace quillo {

namespace {

const QString kDirectoryName = QStringLiteral("tessaro");
const QString kFileName = QStringLiteral("tessaro_storage.json");

QString storeFileIn(const QString& applicationDirectory)
{
    return applicationDirectory + QLatin1Char('/') + kDirectoryName + QLatin1Char('/') + kFileName;
}

// Which file, and which version of it: every writer renames a new file over the store, so a write always
// changes the inode; an edit in place changes the size or the modification time.
struct FileStamp
{
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    struct timespec modified = {};

    static std::optional<FileStamp> of(const struct stat& info)
    {
        return FileStamp{info.st_dev, info.st_ino, info.st_size, info.st_mtim};
    }
    bool operator==(const FileStamp& other) const
    {
        return device == other.device && inode == other.inode && size == other.size &&
               modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
    }
};

std::optional<FileStamp> stampOfPath(const QString& path)
{
    struct stat info = {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0) return std::nullopt;
    return FileStamp::of(info);
}

// A large store file mapped rather than copied: its pages are already in the page cache, while a copy
// would fault in fresh memory page by page, which costs more than parsing the text. Every writer renames a
// new file over the store, so the mapped file never changes under the reader.
class MappedFile
{
public:
    MappedFile(int descriptor, size_t size) : m_size(size)
    {
        void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, descriptor, 0);
        if (data != MAP_FAILED) m_data = static_cast<const char*>(data);
    }
    ~MappedFile()
    {
        if (m_data) ::munmap(const_cast<char*>(m_data), m_size);
    }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    bool isValid() const { return m_data != nullptr; }
    std::string_view text() const { return std::string_view(m_data, m_size); }

private:
    const char* m_data = nullptr;
    size_t m_size = 0;
};

struct FileContent
{
    QByteArray bytes; // or, for a large file, `mapped` holds them
    std::shared_ptr<MappedFile> mapped;
    std::optional<FileStamp> stamp;

    std::string_view text() const
    {
        if (mapped) return mapped->text();
        return std::string_view(bytes.constData(), size_t(bytes.size()));
    }
    QByteArray byteArray() const
    {
        return mapped ? QByteArray::fromRawData(mapped->text().data(), qsizetype(mapped->text().size()))
                      : bytes;
    }
};

// From about 170 accounts up: below this, one read costs less than setting up and tearing down a mapping.
constexpr qint64 kMapFrom = 64 * 1024;

// Reads the store file; absent when it does not exist.
std::optional<FileContent> readIfExists(const QString& path)
{
    QFile file(path);
    if (!file.exists()) return std::nullopt;
    const auto failed = [&path, &file]() {
        return StateError(QStringLiteral("无法读取存储文件 %1：%2").arg(path, file.errorString()));
    };
    if (!file.open(QIODevice::ReadOnly)) throw failed();
    FileContent content;
    struct stat info = {};
    if (::fstat(file.handle(), &info) == 0) content.stamp = FileStamp::of(info);
    if (content.stamp && S_ISREG(info.st_mode) && info.st_size >= kMapFrom) {
        auto mapped = std::make_shared<MappedFile>(file.handle(), size_t(info.st_size));
        if (mapped->isValid()) {
            content.mapped = std::move(mapped);
            return content;
        }
    }
    content.bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) throw failed();
    return content;
}

} // namespace

struct LocalStore::Private
{
    DirectoryProvider directory;
    std::optional<QString> fixedFile;
    Migration migration;
    std::shared_ptr<const StoreDocument> cached;
    // The file the cached document was read from, when it is that file's content unchanged (neither
    // created nor migrated in memory).
    std::optional<FileStamp> cachedFrom;
    bool writable = true;
    bool staleFilesRemoved = false;
    // The store file with its links followed, fixed at the first resolution: the lock and every write
    // then meet the same real file.
    mutable std::optional<QString> resolved;

    std::optional<QString> filePath() const
    {
        if (resolved) return resolved;
        std::optional<QString> path = fixedFile;
        if (!path) {
            const std::optional<QString> base = directory ? directory() : std::nullopt;
            if (!base || base->isEmpty()) return std::nullopt;
            path = storeFileIn(*base);
        }
        resolved = resolveFilePath(*path);
        return resolved;
    }

    QString requireFilePath() const
    {
        const std::optional<QString> path = filePath();
        if (!path) throw StateError(QStringLiteral("Unable to get application support directory"));
        return *path;
    }

    void write(const StoreDocument& document) const
    {
        if (!writable) throw StateError(QStringLiteral("保险库未锁定，不能写入。"));
        const QByteArray bytes = dumpJson(document, 2);
        const QString path = requireFilePath();
        makePrivateDirectories(QFileInfo(path).absolutePath());
        writeFileAtomically(path, bytes, QStringLiteral("存储文件"));
    }

    // Loads and migrates the file; a failure leaves nothing cached, so the next access tries again.
    // Only a writable store (one whose process holds the lock) creates the file, persists a migration or
    // clears leftovers; a reader keeps all of that in memory, so a read never writes.
    const std::shared_ptr<const StoreDocument>& ensureLoaded()
    {
        if (writable && !staleFilesRemoved) {
            removeStaleTemporaryFiles(requireFilePath());
            staleFilesRemoved = true;
        }
        if (cached) return cached;
        const QString path = requireFilePath();
        std::optional<FileContent> content = readIfExists(path);
        const bool created = !content;
        if (created) content = FileContent{QByteArrayLiteral("{}"), nullptr, std::nullopt};
        const std::string_view text = content->text();
        std::optional<StoreDocument> parsed = parseWellFormedJson(text);
        if (!parsed) {
            decodeUtf8Strict(content->byteArray()); // malformed UTF-8 fails the load with its own message
            parsed = parseJson(text);
        }
        auto document = std::make_shared<StoreDocument>(std::move(*parsed));
        if (!document->is_object()) throw FormatError(QStringLiteral("Invalid local storage"));
        const bool migrated = migration && migration(*document);
        if (writable && (created || migrated)) write(*document);
        cached = std::move(document);
        cachedFrom = created || migrated ? std::nullopt : content->stamp;
        return cached;
    }
};

LocalStore::LocalStore(DirectoryProvider directory, Migration migration) : d(std::make_unique<Private>())
{
    d->directory = std::move(directory);
    d->migration = std::move(migration);
}

LocalStore::LocalStore(StoreFile file, Migration migration) : d(std::make_unique<Private>())
{
    d->fixedFile = QFileInfo(file.path).absoluteFilePath();
    d->migration = std::move(migration);
}

LocalStore::~LocalStore() = default;

LocalStore::DirectoryProvider LocalStore::appDataDirectory()
{
    return []() -> std::optional<QString> {
        const QString path = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
        if (path.isEmpty()) return std::nullopt;
        return path;
    };
}

LocalStore::DirectoryProvider LocalStore::fixedDirectory(const QString& path)
{
    return [path]() -> std::optional<QString> { return path; };
}

void LocalStore::setWritable(bool writable)
{
    // Read again, now under the lock, unless the cached document is still exactly the file's content: the
    // app reads its store before claiming it and need not parse it twice.
    if (writable && !d->writable && d->cached) {
        const std::optional<QString> path = d->filePath();
        const std::optional<FileStamp> now = path ? stampOfPath(*path) : std::nullopt;
        if (!d->cachedFrom || !now || !(*now == *d->cachedFrom)) {
            d->cached.reset();
            d->cachedFrom.reset();
        }
    }
    d->writable = writable;
}

bool LocalStore::isWritable() const { return d->writable; }

std::optional<QString> LocalStore::filePath() const { return d->filePath(); }

std::optional<QString> LocalStore::defaultFilePath()
{
    const std::optional<QString> base = appDataDirectory()();
    if (!base) return std::nullopt;
    return resolveFilePath(storeFileIn(*base));
}

// Both operations finish before they return: the file I/O is synchronous on the calling thread, so a
// change can never overtake an earlier one and a read always sees the changes requested before it.
QCoro::Task<std::shared_ptr<const StoreDocument>> LocalStore::readDocument() { co_return d->ensureLoaded(); }

QCoro::Task<> LocalStore::updateDocument(Change change)
{
    const std::shared_ptr<const StoreDocument> current = d->ensureLoaded();
    auto next = std::make_shared<StoreDocument>(*current); // a deep copy: nested values are copied too
    change(*next);
    d->write(*next);
    d->cached = std::move(next);
    d->cachedFrom.reset();
    co_return;
}

} // namespace quillo
