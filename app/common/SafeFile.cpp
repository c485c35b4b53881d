/*
 * Reads, replaces and identifies files through POSIX calls, turning failures into exceptions that
 * carry the system's reason. A write goes to a randomly named sibling, is synced, then renamed
 * over the target, and the directory is synced last, so a reader of the path meets either the old
 * content or the complete new one. The same naming rule lets the cleanup recognise siblings left
 * by an interrupted write. Reads share one loop that enforces the byte limit and owns the
 * descriptor from then on.
 */
#include "app/common/SafeFile.h"

#include "app/common/Errors.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillo {

namespace {

// Shared by `randomSuffix` and `isTemporaryNameOf`: with another length, leftovers named under the
// present one are no longer recognised.
constexpr int kRandomLength = 8;

QString reason(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

// Takes the error as a value because cleanup calls made before the throw may overwrite errno.
[[noreturn]] void failWrite(const QString& what, const QString& path, int error)
{
    throw StateError(QStringLiteral("无法写入%1 %2：%3").arg(what, path, reason(error)));
}

QByteArray encoded(const QString& path) { return QFile::encodeName(path); }

// Makes a rename or a creation in the directory durable.
bool syncDirectory(const QString& directory, int& error)
{
    const int fd = ::open(encoded(directory).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        error = errno;
        return false;
    }
    bool ok = ::fsync(fd) == 0;
    // Saved before `close` can change errno. It means something only when the result is false, and
    // a failed `fsync` keeps its own error over a later failure of `close`.
    error = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    return ok;
}

QString randomSuffix()
{
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    QString suffix;
    // `bounded(36)` yields 0 to 35, matching the 26 letters and 10 digits, so the terminating NUL
    // is never picked.
    for (int i = 0; i < kRandomLength; ++i)
        suffix.append(QLatin1Char(alphabet[QRandomGenerator::system()->bounded(36)]));
    return suffix;
}

FileIdentity identityOfStat(const struct stat& info)
{
    return FileIdentity{quint64(info.st_dev), quint64(info.st_ino), qint64(info.st_size),
                        qint64(info.st_mtim.tv_sec), qint64(info.st_mtim.tv_nsec)};
}

QString kindOf(mode_t mode)
{
    if (S_ISFIFO(mode)) return QStringLiteral("命名管道");
    if (S_ISCHR(mode) || S_ISBLK(mode)) return QStringLiteral("设备");
    if (S_ISDIR(mode)) return QStringLiteral("目录");
    if (S_ISSOCK(mode)) return QStringLiteral("套接字");
    return QStringLiteral("特殊文件");
}

[[noreturn]] void failNotRegular(const QString& what, const QString& path, mode_t mode)
{
    throw StateError(QStringLiteral("%1 %2 是%3，不是普通文件，不会读取它。").arg(what, path, kindOf(mode)));
}

} // namespace

std::optional<FileIdentity> fileIdentityOf(const QString& path)
{
    struct stat info = {};
    if (::stat(encoded(path).constData(), &info) != 0) return std::nullopt;
    return identityOfStat(info);
}

std::optional<FileIdentity> fileIdentityOfDescriptor(int fd)
{
    struct stat info = {};
    if (::fstat(fd, &info) != 0) return std::nullopt;
    return identityOfStat(info);
}

void refuseNonRegularFile(const QString& path, const QString& what)
{
    struct stat info = {};
    // A path that cannot be examined passes without an exception; reporting a missing file is left
    // to whoever opens it.
    if (::stat(encoded(path).constData(), &info) == 0 && !S_ISREG(info.st_mode))
        failNotRegular(what, path, info.st_mode);
}

// Asks the descriptor, not the path, so the answer holds for the file actually opened even if the
// path has since been given to another one.
void refuseNonRegularDescriptor(int fd, const QString& path, const QString& what)
{
    struct stat info = {};
    if (::fstat(fd, &info) != 0)
        throw StateError(QStringLiteral("无法读取%1 %2：%3").arg(what, path, reason(errno)));
    if (!S_ISREG(info.st_mode)) failNotRegular(what, path, info.st_mode);
}

bool writeAll(int fd, const char* data, qint64 size)
{
    qint64 done = 0;
    while (done < size) {
        // One call may take only part of the data: of 10 bytes it may accept 4, and the next round
        // then offers the remaining 6 from offset 4.
        const ssize_t n = ::write(fd, data + done, size_t(size - done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) {
            // A zero return sets no errno, so one is supplied for callers that report it; retrying
            // instead could loop forever.
            errno = EIO;
            return false;
        }
        done += n;
    }
    return true;
}

QString resolveFilePath(const QString& input)
{
    QString path = QDir::cleanPath(QFileInfo(input).absoluteFilePath());
    // Follow the last component while it is a link (a bounded number of times, like the kernel).
    for (int hops = 0; hops < 40; ++hops) {
        struct stat info = {};
        const QByteArray name = encoded(path);
        if (::lstat(name.constData(), &info) != 0 || !S_ISLNK(info.st_mode)) break;
        QByteArray target(PATH_MAX, '\0');
        const ssize_t length = ::readlink(name.constData(), target.data(), size_t(target.size()));
        // `readlink` adds no terminator and cuts a long target silently. A result that fills the
        // buffer may be incomplete, so following stops there.
        if (length <= 0 || length >= target.size()) break;
        target.truncate(length);
        const QString next = QFile::decodeName(target);
        // A relative target counts from the directory holding the link: `/a/link` pointing to
        // `../b/f` becomes `/b/f`.
        path =
            QDir::cleanPath(QDir::isAbsolutePath(next) ? next : QFileInfo(path).absolutePath() + u'/' + next);
    }
    // The directory part: its links resolved when it exists.
    const QFileInfo info(path);
    // `canonicalFilePath` is empty for a directory that does not exist, in which case the path
    // stays as it is. Only the directory is resolved this way, since the file itself may not exist
    // yet.
    const QString directory = QFileInfo(info.absolutePath()).canonicalFilePath();
    if (!directory.isEmpty()) path = QDir::cleanPath(directory + u'/' + info.fileName());
    return path;
}

void makePrivateDirectories(const QString& directory)
{
    const QString path = QDir::cleanPath(QFileInfo(directory).absoluteFilePath());
    if (QFileInfo(path).isDir()) return;
    const QString parent = QFileInfo(path).absolutePath();
    // Parents come first, because `mkdir` creates a single level. The recursion ends at an
    // existing directory, or at the root, which is its own parent.
    if (parent != path) makePrivateDirectories(parent);
    const QByteArray name = encoded(path);
    if (::mkdir(name.constData(), 0700) != 0) {
        if (errno == EEXIST && QFileInfo(path).isDir()) return; // made by someone else meanwhile
        throw StateError(QStringLiteral("无法创建目录 %1：%2").arg(path, reason(errno)));
    }
    // The umask may have taken bits away (or, at 0277, made it unusable): set exactly 0700.
    if (::chmod(name.constData(), 0700) != 0)
        throw StateError(QStringLiteral("无法创建目录 %1：%2").arg(path, reason(errno)));
}

FileIdentity writeFileAtomically(const QString& path, const QByteArray& bytes, const QString& what)
{
    const QByteArray targetName = encoded(path);
    struct stat existing = {};
    // `lstat` does not follow links, so a link at `path` is refused as well; `resolveFilePath`
    // gives the path of the real file behind it.
    if (::lstat(targetName.constData(), &existing) == 0 && !S_ISREG(existing.st_mode))
        throw StateError(QStringLiteral("%1 已存在且不是普通文件，不会覆盖它。").arg(path));

    const QFileInfo info(path);
    const QString directory = info.absolutePath();
    QString temporary;
    int fd = -1;
    // Only a name collision leads to another attempt with a new suffix; other errors end the write
    // at once. The temporary file sits in the target's directory because `rename` cannot cross
    // file systems.
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temporary = directory + u'/' + info.fileName() + QStringLiteral(".tmp.") + randomSuffix();
        // Exclusive and without following links: a name planted by someone else is never written through.
        fd = ::open(encoded(temporary).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    0600);
        if (fd < 0 && errno != EEXIST) failWrite(what, path, errno);
    }
    if (fd < 0) failWrite(what, path, EEXIST);
    const QByteArray temporaryName = encoded(temporary);

    // The chain stops at the first failure, leaving its errno for the next line. `fchmod` sets
    // exactly 0600 even if the umask removed bits at creation, and `fsync` must precede the
    // rename, or a crash could leave the name pointing at incomplete data.
    bool ok = ::fchmod(fd, 0600) == 0 && writeAll(fd, bytes.constData(), bytes.size()) && ::fsync(fd) == 0;
    int error = errno;
    // Taken before the rename, which changes neither the inode nor the modification time: after it, another
    // writer could already have replaced the file.
    struct stat written = {};
    if (ok && ::fstat(fd, &written) != 0) {
        ok = false;
        error = errno;
    }
    // `close` can still report a write error, so it is checked while the old file is in place. It
    // runs after a failure too, to release the descriptor, but then keeps the earlier error.
    if (::close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (ok && ::rename(temporaryName.constData(), targetName.constData()) != 0) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        ::unlink(temporaryName.constData());
        failWrite(what, path, error);
    }
    // The rename is an entry in the directory, which syncing the file itself does not cover.
    if (!syncDirectory(directory, error)) failWrite(what, path, error);
    return identityOfStat(written);
}

bool isTemporaryNameOf(const QString& name, const QString& fileName)
{
    const QString prefix = fileName + QStringLiteral(".tmp");
    if (name == prefix) return true; // the fixed name older versions used
    // For `store.json` the prefix has 14 characters, so a match has 14 + 1 + 8 = 23, as in
    // `store.json.tmp.ab12cd34`. The suffix's characters are not compared with the alphabet.
    return name.size() == prefix.size() + 1 + kRandomLength && name.startsWith(prefix + u'.');
}

void removeStaleTemporaryFiles(const QString& path)
{
    const QFileInfo info(path);
    const QByteArray directory = encoded(info.absolutePath());
    DIR* dir = ::opendir(directory.constData());
    // Cleanup is best effort: an unreadable directory or a failed `unlink` raises nothing.
    if (!dir) return;
    const QString fileName = info.fileName();
    while (const dirent* entry = ::readdir(dir)) {
        const QString name = QFile::decodeName(entry->d_name);
        if (!isTemporaryNameOf(name, fileName)) continue;
        // Built from the raw entry bytes, so it reaches the right file even when decoding the name
        // loses something.
        const QByteArray full = directory + '/' + entry->d_name;
        struct stat st = {};
        // Files and links only: a directory of that name is not ours.
        if (::lstat(full.constData(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)))
            ::unlink(full.constData());
    }
    ::closedir(dir);
}

namespace {

// Reads the descriptor to its end (closing it), at most `limit` bytes.
QByteArray readAllLimited(int fd, const QString& path, qint64 limit, const QString& tooLarge)
{
    QByteArray bytes;
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            ::close(fd);
            throw StateError(QStringLiteral("无法读取文件 %1：%2").arg(path, reason(error)));
        }
        if (n == 0) break;
        // Tested before appending, so the result never exceeds the limit, while a file of exactly
        // `limit` bytes is accepted. With a limit of 10 and 8 bytes held, a read of 3 is refused.
        if (bytes.size() + n > limit) {
            ::close(fd);
            throw FormatError(tooLarge);
        }
        bytes.append(buffer, n);
    }
    ::close(fd);
    return bytes;
}

} // namespace

QByteArray readFileLimited(const QString& path, qint64 limit, const QString& tooLarge)
{
    const int fd = ::open(encoded(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw StateError(QStringLiteral("无法读取文件 %1：%2").arg(path, reason(errno)));
    return readAllLimited(fd, path, limit, tooLarge);
}

QString importTooLargeText(const QString& path)
{
    return QStringLiteral("文件 %1 超过 %2 MiB，不是可导入的账户文件。")
        .arg(path)
        .arg(kImportReadLimitBytes / (1024 * 1024));
}

QByteArray readRegularFileLimited(const QString& path, qint64 limit, const QString& tooLarge,
                                  const QString& notRegular)
{
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
    const int fd = ::open(encoded(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw StateError(QStringLiteral("无法读取文件 %1：%2").arg(path, reason(errno)));
    struct stat info = {};
    if (::fstat(fd, &info) != 0) {
        const int error = errno;
        ::close(fd);
        throw StateError(QStringLiteral("无法读取文件 %1：%2").arg(path, reason(error)));
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        throw FormatError(notRegular);
    }
    // Spares reading a file already known to be too large. The file may still grow after `fstat`,
    // so the loop below counts the bytes again.
    if (info.st_size > limit) {
        ::close(fd);
        throw FormatError(tooLarge);
    }
    return readAllLimited(fd, path, limit, tooLarge);
}

} // namespace quillo
