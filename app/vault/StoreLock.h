#pragma once

#include <QString>

namespace quillo {

// An exclusive advisory lock on "<store file>.lock", so that two processes never write the store at
// once. The app holds it for its lifetime; the command-line tool while it writes. The operating system
// releases it when the process ends, so a crash never leaves a stale lock.
class StoreLock
{
public:
    explicit StoreLock(QString storeFilePath);
    ~StoreLock();
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;

    // Takes the lock without waiting; false when another process holds it.
    bool tryLock();
    void unlock();
    bool isLocked() const { return m_fd >= 0; }
    QString lockFilePath() const;

private:
    QString m_storeFilePath;
    int m_fd = -1;
};

} // namespace quillo
