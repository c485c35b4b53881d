#include "app/vault/StoreLock.h"

#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace quillo;

TEST(StoreLock, IsExclusiveUntilReleased)
{
    QTemporaryDir dir;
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
