/*
 * Checks that a StoreLock shuts out a second StoreLock on the same store, even within one process,
 * and that unlock() or the destructor gives it back. The locks share nothing but the path of the
 * lock file, so each test takes one first and then sets others against it. A timed tryLock() is
 * measured against the steady clock.
 */
#include "app/vault/StoreLock.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <chrono>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

using namespace quillo;

TEST(StoreLock, IsExclusiveUntilReleased)
{
    QTemporaryDir dir;
    // The "sub" directory does not exist yet, so tryLock() has to create it.
    const QString store = dir.path() + QStringLiteral("/sub/tessaro_storage.json");
    StoreLock first(store);
    EXPECT_EQ(first.lockFilePath(), store + QStringLiteral(".lock"));
    ASSERT_TRUE(first.tryLock());
    EXPECT_TRUE(first.isLocked());
    EXPECT_TRUE(first.tryLock()); // holding it already
    struct stat info
    {
    };
    ASSERT_EQ(::stat(first.lockFilePath().toLocal8Bit().constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    {
        StoreLock second(store);
        EXPECT_FALSE(second.tryLock());
        EXPECT_FALSE(second.isLocked());
    }
    first.unlock();
    EXPECT_FALSE(first.isLocked());
    {
        StoreLock third(store);
        EXPECT_TRUE(third.tryLock());
    } // released by the destructor
    StoreLock fourth(store);
    EXPECT_TRUE(fourth.tryLock());
}

// A writer waits briefly for a lock that is given back soon, and no longer than it was told.
TEST(StoreLock, WaitsForALockReleasedMeanwhileAndGivesUpAfterItsTimeOut)
{
    using namespace std::chrono;
    QTemporaryDir dir;
    const QString store = dir.path() + QStringLiteral("/tessaro_storage.json");
    StoreLock holder(store);
    ASSERT_TRUE(holder.tryLock());

    StoreLock waiter(store);
    auto started = steady_clock::now();
    EXPECT_FALSE(waiter.tryLock(milliseconds(60)));
    EXPECT_GE(steady_clock::now() - started, milliseconds(60));

    // The lambda holds holder by reference, so the thread must be joined before holder goes out of
    // scope.
    std::thread release([&holder] {
        std::this_thread::sleep_for(milliseconds(30));
        holder.unlock();
    });
    started = steady_clock::now();
    // The same waiter object is used again: a timed-out attempt must leave it able to lock.
    const bool taken = waiter.tryLock(seconds(20));
    const auto waited = steady_clock::now() - started;
    release.join();
    EXPECT_TRUE(taken);
    EXPECT_LT(waited, seconds(10)); // taken once released, not at the end of the time-out
}
