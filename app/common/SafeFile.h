#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace quillo {

// File operations for files that hold secrets: the store, exports and their QR images. Every failure of
// a write, flush, sync, close or rename raises StateError with the system's reason; nothing is reported
// done before the data is on the disk.

// The path with every symbolic link followed, the last component included (also one whose target does
// not exist yet), so that a lock and a write meet the real file and a link is never replaced by a file.
// Components that do not exist yet are kept as given. Relative paths become absolute.
QString resolveFilePath(const QString& path);

// Creates the directory and its missing parents; each directory created here is owner-only (0700)
// whatever the umask. Existing directories are left as they are.
void makePrivateDirectories(const QString& directory);

// Which file, and which version of it: the device and inode name the file (another file renamed over the
// path has others), the size and the modification time to the nanosecond change with an edit in place.
// The kernel stamps times at a coarse clock tick, so two edits within one tick that keep the size are
// not told apart.
struct FileIdentity
{
    quint64 device = 0;
    quint64 inode = 0;
    qint64 size = 0;
    qint64 modifiedSeconds = 0;
    qint64 modifiedNanoseconds = 0;

    bool operator==(const FileIdentity&) const = default;
};

// The identity of the file at `path` (links followed), or absent when there is none.
std::optional<FileIdentity> fileIdentityOf(const QString& path);
// The identity of an open file, or absent when it cannot be read.
std::optional<FileIdentity> fileIdentityOfDescriptor(int fd);

// Raises StateError, naming the kind of file, when `path` exists (links followed) and is not a regular file:
// a pipe would wait for a writer forever, a device such as /dev/zero never ends. `what` names the file in
// the message ("存储文件").
void refuseNonRegularFile(const QString& path, const QString& what);
// The same for a file already open; `path` and `what` are for the message.
void refuseNonRegularDescriptor(int fd, const QString& path, const QString& what);

// Replaces `path` with `bytes` in one step: a new temporary file with a unique name in the same directory
// is created exclusively (never through a link), made 0600, written, synced, renamed over `path`, and the
// directory is synced. On any failure the temporary file is removed and `path` is untouched. An existing
// `path` that is not a regular file (a device, a pipe, a directory) is refused. `what` names the file in
// the message ("存储文件", "文件"). Returns the identity of the file written.
FileIdentity writeFileAtomically(const QString& path, const QByteArray& bytes,
                                 const QString& what = QStringLiteral("文件"));

// Removes temporary files that an interrupted writeFileAtomically of `path` left behind. Call only while
// no other process may be writing `path` (under the store lock).
void removeStaleTemporaryFiles(const QString& path);

// Whether `name` is one of the temporary names writeFileAtomically uses for a file named `fileName`.
bool isTemporaryNameOf(const QString& name, const QString& fileName);

// Reads the whole file, refusing more than `limit` bytes (a device such as /dev/zero never ends) with
// FormatError `tooLarge`. Read failures raise StateError.
QByteArray readFileLimited(const QString& path, qint64 limit, const QString& tooLarge);

// The most an import reads from one file, in the app and in quillo-cli alike: a native backup of 100,000
// accounts takes about 25 MB, so every real backup fits while a device that never ends is stopped early.
inline constexpr qint64 kImportReadLimitBytes = 64 * 1024 * 1024;
// The failure text for a file over that limit ("文件 … 超过 64 MiB，…").
QString importTooLargeText(const QString& path);

// Like readFileLimited for a file the user picked on the UI thread: the open never waits (a pipe without
// a writer would block forever) and only a regular file is read; anything else raises FormatError
// `notRegular`. A file larger than `limit` is refused before any of it is read.
QByteArray readRegularFileLimited(const QString& path, qint64 limit, const QString& tooLarge,
                                  const QString& notRegular);

// Writes all bytes to a descriptor (restarting after signals); false with errno set on failure.
bool writeAll(int fd, const char* data, qint64 size);

} // namespace quillo
