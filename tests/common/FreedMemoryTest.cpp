#include "app/common/FreedMemory.h"

#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace quillo {
namespace {

// Resident pages of this process, from /proc/self/statm.
long residentPages()
{
    std::ifstream statm("/proc/self/statm");
    long size = 0;
    long resident = 0;
    statm >> size >> resident;
    return resident;
}

TEST(FreedMemoryTest, GivesFreedBlocksBetweenLiveOnesBackToTheSystem)
{
#if defined(__SANITIZE_ADDRESS__) || !defined(__GLIBC__)
    GTEST_SKIP() << "needs glibc's own allocator";
#endif
    // 32 MiB in small blocks, every page written, then all but every 64th block freed: the survivors keep
    // the allocator from shrinking its heap by itself, as the live objects of a running program do.
    constexpr size_t kBlock = 1024;
    constexpr size_t kCount = 32 * 1024;
    std::vector<std::unique_ptr<char[]>> blocks(kCount);
    for (auto& block : blocks) {
        block.reset(new char[kBlock]);
        std::fill_n(block.get(), kBlock, char(1));
    }
    for (size_t i = 0; i < kCount; ++i)
        if (i % 64 != 63) blocks[i].reset();
    const long before = residentPages();
    releaseFreedMemory();
    const long after = residentPages();
    // Most of the 31 MiB freed must leave the process (pages are 4 KiB: 4,096 pages is 16 MiB).
    EXPECT_LT(after, before - 4096) << "before " << before << " pages, after " << after;
}

} // namespace
} // namespace quillo
