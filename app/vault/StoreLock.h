#pragma once

#include <QString>

#include <chrono>

namespace quillo {

// An exclusive advisory lock on "<store file>.lock", so that two processes never write the store at
// once. The app holds it for its lifetime; the command-line tool while it writes. The operating system
// releases it when the process ends, so a crash never leaves a stale lock. The lock is held on the open
// file: it counts only while that file is still the one the path names (see tryLock). A lock file removed
// while held lets the next writer in on a new file; the store's own check before each write keeps that
// writer's change (LocalStore::updateDocument).
class StoreLock
{
public:
    explicit StoreLock(QString storeFilePath);
    ~StoreLock();
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;

    // Takes the lock, waiting for it at most `wait` (polling with a growing pause, none by default); false
    // when another process still holds it then.
    bool tryLock(std::chrono::milliseconds wait = std::chrono::milliseconds(0));
    void unlock();
    bool isLocked() const { return m_fd >= 0; }
    QString lockFilePath() const;

private:
    // One attempt: true when locked, false when another process holds the lock.
    bool lockOnce();

    QString m_storeFilePath;
    int m_fd = -1;
};

} // namespace quillo
