#include "app/vault/StoreLock.h"

#include "app/common/Errors.h"
#include "app/common/SafeFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace quillo {

StoreLock::StoreLock(QString storeFilePath) : m_storeFilePath(std::move(storeFilePath)) {}

StoreLock::~StoreLock() { unlock(); }

QString StoreLock::lockFilePath() const { return m_storeFilePath + QStringLiteral(".lock"); }

bool StoreLock::tryLock(std::chrono::milliseconds wait)
{
    if (isLocked()) return true;
    using SteadyClock = std::chrono::steady_clock;
    const SteadyClock::time_point deadline = SteadyClock::now() + wait;
    std::chrono::milliseconds pause(2);
    for (;;) {
        if (lockOnce()) return true;
        const SteadyClock::time_point now = SteadyClock::now();
        if (now >= deadline) return false;
        std::this_thread::sleep_for(std::min<SteadyClock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
}

bool StoreLock::lockOnce()
{
    const QString path = lockFilePath();
    const QByteArray name = QFile::encodeName(path);
    makePrivateDirectories(QFileInfo(path).absolutePath());
    const auto failed = [&path](const char* format, int error) {
        return StateError(QString::fromUtf8(format).arg(path, QString::fromLocal8Bit(std::strerror(error))));
    };
    // The file the lock was taken on can be removed or replaced between the open and the lock (by a
    // holder that removes it on its way out, or by hand); whoever locks the file the path names then
    // would hold the lock beside us. So the lock counts only once the path still names our file, else the
    // path is opened again.
    for (int attempt = 0; attempt < 100; ++attempt) {
        // Never through a link planted in the store's directory.
        const int fd = ::open(name.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) throw failed("无法打开锁文件 %1：%2", errno);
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
            throw failed("无法锁定 %1：%2", error);
        }
        struct stat held = {};
        struct stat named = {};
        if (::fstat(fd, &held) == 0 && ::lstat(name.constData(), &named) == 0 &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
            m_fd = fd;
            return true;
        }
        ::close(fd);
    }
    throw failed("无法锁定 %1：%2", EAGAIN);
}

void StoreLock::unlock()
{
    if (m_fd < 0) return;
    ::flock(m_fd, LOCK_UN);
    ::close(m_fd);
    m_fd = -1;
}

} // namespace quillo
