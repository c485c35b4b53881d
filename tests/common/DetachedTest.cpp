/*
 * Starts coroutines with startDetached and turns the event loop until they finish, checking that
 * the caller is not held up and that only a failure is logged, under the given name.
 */
#include "app/common/Detached.h"

#include "tests/support/Await.h"
#include "tests/support/LogCapture.h"

#include <QCoroTimer>
#include <QTimer>

#include <chrono>
#include <gtest/gtest.h>
#include <stdexcept>

namespace quillo {
namespace {

// The flag must outlive the coroutine; it is set before the throw, so a failing run reports it
// too.
QCoro::Task<> pauseThen(bool* reached, bool fail)
{
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(std::chrono::milliseconds(1));
    co_await timer;
    *reached = true;
    if (fail) throw std::runtime_error("secret-looking input 123456");
}

QCoro::Task<int> value() { co_return 7; }

TEST(DetachedTest, RunsToTheEndAfterTheCallerMovesOn)
{
    bool reached = false;
    startDetached(pauseThen(&reached, false), "pause");
    // The coroutine is suspended on its timer, and no event loop has run yet.
    EXPECT_FALSE(reached);
    EXPECT_TRUE(test::waitUntil([&] { return reached; }));
}

TEST(DetachedTest, AFailureIsLoggedByNameWithoutItsText)
{
    test::LogCapture log;
    bool reached = false;
    startDetached(pauseThen(&reached, true), "refresh list");
    ASSERT_TRUE(test::waitUntil([&] { return reached; }));
    // Turns the loop a little longer, so the log is complete before its lines are counted.
    test::spinFor(5);
    ASSERT_EQ(log.lines().size(), 1);
    EXPECT_TRUE(log.joined().contains(QStringLiteral("refresh list")));
    EXPECT_FALSE(log.joined().contains(QStringLiteral("123456")));
}

TEST(DetachedTest, ATaskWithAValueAndNoFailureLogsNothing)
{
    test::LogCapture log;
    startDetached(value(), "value");
    test::spinFor(5);
    EXPECT_TRUE(log.lines().isEmpty());
}

} // namespace
} // namespace quillo
