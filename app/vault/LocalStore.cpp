#include "app/vault/LocalStore.h"

#include "app/common/Errors.h"
#include "app/common/Json.h"
#include "app/common/Text.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

namespace quillo {

namespace {

const QString kDirectoryName = QStringLiteral("tessaro");
const QString kFileName = QStringLiteral("tessaro_storage.json");

QString storeFileIn(const QString& applicationDirectory)
{
    return applicationDirectory + QLatin1Char('/') + kDirectoryName + QLatin1Char('/') + kFileName;
}

QString systemMessage(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

[[noreturn]] void failWrite(const QString& path, int error)
{
    throw StateError(QStringLiteral("无法写入存储文件 %1：%2").arg(path, systemMessage(error)));
}

// Writes all bytes and flushes them to the disk; false with errno set on failure.
bool writeAllAndSync(int fd, const QByteArray& bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += n;
    }
    return ::fsync(fd) == 0;
}

// Makes a rename or a creation in the directory durable.
void syncDirectory(const QString& directory)
{
    const int fd = ::open(QFile::encodeName(directory).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) failWrite(directory, errno);
    const bool ok = ::fsync(fd) == 0;
    const int error = errno;
    ::close(fd);
    if (!ok) failWrite(directory, error);
}

// Replaces the file with `bytes` in one step: "<file>.tmp" (0600) written and flushed, renamed over the
// file, then the directory synced, so that a crash leaves either the old or the new complete file.
void replaceFile(const QString& path, const QByteArray& bytes)
{
    const QString temporary = path + QStringLiteral(".tmp");
    const QByteArray temporaryName = QFile::encodeName(temporary);
    const int fd = ::open(temporaryName.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) failWrite(temporary, errno);
    // An older leftover may have other permission bits; the rename keeps these.
    bool ok = ::fchmod(fd, 0600) == 0 && writeAllAndSync(fd, bytes);
    int error = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (ok && ::rename(temporaryName.constData(), QFile::encodeName(path).constData()) != 0) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        ::unlink(temporaryName.constData());
        failWrite(path, error);
    }
    syncDirectory(QFileInfo(path).absolutePath());
}

// Creates the directory (with parents) and an empty document when they are missing.
void ensureFile(const QString& path)
{
    const QString directory = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(directory)) throw StateError(QStringLiteral("无法创建数据目录 %1。").arg(directory));
    if (!QFileInfo::exists(path)) replaceFile(path, QByteArrayLiteral("{}"));
}

QByteArray readAll(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw StateError(QStringLiteral("无法读取存储文件 %1：%2").arg(path, file.errorString()));
    QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        throw StateError(QStringLiteral("无法读取存储文件 %1：%2").arg(path, file.errorString()));
    return bytes;
}

} // namespace

struct LocalStore::Private
{
    DirectoryProvider directory;
    std::optional<QString> fixedFile;
    Migration migration;
    std::shared_ptr<const StoreDocument> cached;

    std::optional<QString> filePath() const
    {
        if (fixedFile) return fixedFile;
        const std::optional<QString> base = directory ? directory() : std::nullopt;
        if (!base || base->isEmpty()) return std::nullopt;
        return storeFileIn(*base);
    }

    // The store file, with its directory and an empty document created when missing.
    QString resolveFile() const
    {
        const std::optional<QString> path = filePath();
        if (!path) throw StateError(QStringLiteral("Unable to get application support directory"));
        ensureFile(*path);
        return *path;
    }

    void write(const StoreDocument& document) const
    {
        const QByteArray bytes = dumpJson(document, 2);
        replaceFile(resolveFile(), bytes);
    }

    // Loads and migrates the file; a failure leaves nothing cached, so the next access tries again.
    const std::shared_ptr<const StoreDocument>& ensureLoaded()
    {
        if (cached) return cached;
        const QByteArray bytes = readAll(resolveFile());
        decodeUtf8Strict(bytes); // malformed UTF-8 fails the load
        auto document = std::make_shared<StoreDocument>(
            parseJson(std::string_view(bytes.constData(), size_t(bytes.size()))));
        if (!document->is_object()) throw FormatError(QStringLiteral("Invalid local storage"));
        if (migration && migration(*document)) write(*document);
        cached = std::move(document);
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

std::optional<QString> LocalStore::filePath() const
{
    return d->filePath();
}

std::optional<QString> LocalStore::defaultFilePath()
{
    const std::optional<QString> base = appDataDirectory()();
    if (!base) return std::nullopt;
    return storeFileIn(*base);
}

// Both operations finish before they return: the file I/O is synchronous on the calling thread, so a
// change can never overtake an earlier one and a read always sees the changes requested before it.
QCoro::Task<std::shared_ptr<const StoreDocument>> LocalStore::readDocument()
{
    co_return d->ensureLoaded();
}

QCoro::Task<> LocalStore::updateDocument(Change change)
{
    const std::shared_ptr<const StoreDocument> current = d->ensureLoaded();
    auto next = std::make_shared<StoreDocument>(*current); // a deep copy: nested values are copied too
    change(*next);
    d->write(*next);
    d->cached = std::move(next);
    co_return;
}

} // namespace quillo
