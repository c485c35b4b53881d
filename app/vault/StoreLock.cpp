#include "app/vault/StoreLock.h"

#include "app/common/Errors.h"
#include "app/common/SafeFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace quillo {

StoreLock::StoreLock(QString storeFilePath) : m_storeFilePath(std::move(storeFilePath)) {}

StoreLock::~StoreLock() { unlock(); }

QString StoreLock::lockFilePath() const { return m_storeFilePath + QStringLiteral(".lock"); }

bool StoreLock::tryLock()
{
    if (isLocked()) return true;
    const QString path = lockFilePath();
    makePrivateDirectories(QFileInfo(path).absolutePath());
    // Never through a link planted in the store's directory.
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw StateError(
            QStringLiteral("无法打开锁文件 %1：%2").arg(path, QString::fromLocal8Bit(std::strerror(errno))));
    }
    // flock belongs to the open file description: another StoreLock, in this process or another, is
    // refused as long as this descriptor stays open.
    int result;
    do {
        result = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) return false;
        throw StateError(
            QStringLiteral("无法锁定 %1：%2").arg(path, QString::fromLocal8Bit(std::strerror(error))));
    }
    m_fd = fd;
    return true;
}

void StoreLock::unlock()
{
    if (m_fd < 0) return;
    ::flock(m_fd, LOCK_UN);
    ::close(m_fd);
    m_fd = -1;
}

} // namespace quillo
