/*
 * Checks how long a copied code may stay on the clipboard and when it must be taken off.
 * codeExpiryMicros turns the time and the code's period into the end of its time step, copy()
 * takes that expiry, and the clear time is then held between 30 and 120 seconds from now. Most
 * tests move a manual clock and call checkExpiry() themselves, because no event loop runs there to
 * fire the timer. The clipboard is shared by the whole process, so the fixture empties it before
 * each test.
 */
#include "app/desktop/SecretClipboard.h"

#include <QGuiApplication>
#include <QMimeData>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>
#include <limits>

using namespace quillo;
using namespace std::chrono_literals;

namespace {

// Clock readings and deadlines are in microseconds, while the case tables below are in seconds.
constexpr qint64 kSecond = 1'000'000;

class SecretClipboardTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        clipboard()->clear();
        // Both steps began at 1'700'000'040, so the 30 s one ends at 1'700'000'070 and the 60 s
        // one at 1'700'000'100.
        clock.setSeconds(1'700'000'050); // 10 s into a 30 s step and into a 60 s one
    }
    static QClipboard* clipboard() { return QGuiApplication::clipboard(); }
    static QString text() { return clipboard()->text(); }

    ManualClock clock;
};

TEST_F(SecretClipboardTest, ACopyCarriesTheSecretHint)
{
    SecretClipboard secret({clock.clock()});
    // clock.clock() gives the time source, and the second pair of parentheses reads it.
    secret.copy(QStringLiteral("123456"), codeExpiryMicros(clock.clock()(), 30));
    const QMimeData* data = clipboard()->mimeData();
    ASSERT_NE(data, nullptr);
    // EXPECT_TRUE over == keeps the actual clipboard text out of a failure message, where
    // EXPECT_EQ would print it.
    EXPECT_TRUE(data->text() == QStringLiteral("123456"));
    // Clipboard managers such as KDE's Klipper look for this format and keep an entry marked
    // "secret" out of their history.
    EXPECT_EQ(data->data(QStringLiteral("x-kde-passwordManagerHint")), QByteArray("secret"));
    EXPECT_TRUE(secret.holding());
}

TEST_F(SecretClipboardTest, OurCodeIsClearedWhenItsTimeHasCome)
{
    SecretClipboard secret({clock.clock()});
    QSignalSpy released(&secret, &SecretClipboard::released);
    // The code of this step expires in 20 s: the clipboard keeps it 30 s at the least.
    secret.copy(QStringLiteral("123456"), codeExpiryMicros(clock.clock()(), 30));
    EXPECT_EQ(secret.clearAtMicros(), clock.clock()() + 30 * kSecond);
    EXPECT_EQ(secret.pendingInterval(), 30s);

    // One millisecond early the code must stay. The next millisecond lands exactly on the
    // deadline, which already counts as expired.
    clock.advanceMillis(29'999);
    secret.checkExpiry();
    EXPECT_TRUE(text() == QStringLiteral("123456"));
    EXPECT_EQ(secret.pendingInterval(), 1ms); // re-armed for what is left

    clock.advanceMillis(1);
    secret.checkExpiry();
    EXPECT_TRUE(text().isEmpty());
    EXPECT_FALSE(secret.holding());
    EXPECT_EQ(released.count(), 1);
}

TEST_F(SecretClipboardTest, ALongerPeriodKeepsTheCodeUntilItExpires)
{
    SecretClipboard secret({clock.clock()});
    // A 60 s code shown 10 s into its step is valid for 50 s more.
    secret.copy(QStringLiteral("654321"), codeExpiryMicros(clock.clock()(), 60));
    EXPECT_EQ(secret.pendingInterval(), 50s);
    clock.advanceMillis(49'000);
    secret.checkExpiry();
    EXPECT_TRUE(text() == QStringLiteral("654321"));
    clock.advanceMillis(1'000);
    secret.checkExpiry();
    EXPECT_TRUE(text().isEmpty());
}

TEST_F(SecretClipboardTest, ALaterCopyByTheUserSurvives)
{
    SecretClipboard secret({clock.clock()});
    QSignalSpy released(&secret, &SecretClipboard::released);
    secret.copy(QStringLiteral("123456"), codeExpiryMicros(clock.clock()(), 30));
    clipboard()->setText(QStringLiteral("the user's own text"));
    // The foreign copy ends the hold at once: released has fired before the clock moves or anyone
    // calls checkExpiry().
    EXPECT_FALSE(secret.holding());
    EXPECT_EQ(released.count(), 1);

    clock.advanceMillis(60'000);
    secret.checkExpiry();
    // With the hold over, even an explicit clear must leave the clipboard alone.
    secret.clearNow();
    EXPECT_EQ(text(), QStringLiteral("the user's own text"));
}

TEST_F(SecretClipboardTest, TheSameDigitsWithoutOurMarkAreNotOurs)
{
    SecretClipboard secret({clock.clock()});
    secret.copy(QStringLiteral("123456"), codeExpiryMicros(clock.clock()(), 30));
    clipboard()->setText(QStringLiteral("123456")); // copied by the user from elsewhere
    clock.advanceMillis(60'000);
    secret.checkExpiry();
    EXPECT_EQ(text(), QStringLiteral("123456"));
}

TEST_F(SecretClipboardTest, ANewCopyReplacesTheDeadlineAndCode)
{
    SecretClipboard secret({clock.clock()});
    // This copy is due at 30 s. The second, made at 25 s, has 25 s of validity left, which is
    // raised to 30, so it is due at 55 s. The checks come at 35 s and at 55 s.
    secret.copy(QStringLiteral("111111"), codeExpiryMicros(clock.clock()(), 30));
    clock.advanceMillis(25'000);
    secret.copy(QStringLiteral("222222"), codeExpiryMicros(clock.clock()(), 30));
    clock.advanceMillis(10'000); // past the first deadline, not the second
    secret.checkExpiry();
    EXPECT_TRUE(text() == QStringLiteral("222222"));
    clock.advanceMillis(20'000);
    secret.checkExpiry();
    EXPECT_TRUE(text().isEmpty());
}

TEST_F(SecretClipboardTest, GoingAwayClearsOurCode)
{
    {
        // The inner scope ends the object's life, so it is the destructor that has to clear the
        // clipboard.
        SecretClipboard secret({clock.clock()});
        secret.copy(QStringLiteral("123456"), codeExpiryMicros(clock.clock()(), 30));
    }
    EXPECT_TRUE(text().isEmpty());
}

TEST_F(SecretClipboardTest, QuittingClearsOurCode)
{
    SecretClipboard secret({clock.clock()});
    secret.copy(QStringLiteral("123456"), codeExpiryMicros(clock.clock()(), 30));
    // What QCoreApplication::quit() announces before the event loop ends.
    QMetaObject::invokeMethod(QCoreApplication::instance(), "aboutToQuit", Qt::DirectConnection);
    // The direct connection has run the slots by now, so no event loop is needed before looking.
    EXPECT_TRUE(text().isEmpty());
}

TEST_F(SecretClipboardTest, TheTimerClearsWithoutAnyoneAsking)
{
    // A short hold on the real timer: the only test that lets the timer itself fire.
    SecretClipboard secret({systemClock(), 20ms});
    QSignalSpy released(&secret, &SecretClipboard::released);
    // An expiry of 0 is long past, so the 20 ms hold alone sets the deadline. released.wait() then
    // runs the event loop that the timer needs.
    secret.copy(QStringLiteral("123456"), 0);
    EXPECT_TRUE(released.wait(2000));
    EXPECT_TRUE(text().isEmpty());
}

struct ExpiryCase
{
    qint64 nowSeconds;
    qint64 period;
    qint64 expirySeconds;
};

class CodeExpiryTest : public ::testing::TestWithParam<ExpiryCase>
{
};

TEST_P(CodeExpiryTest, EndsWithTheTimeStep)
{
    EXPECT_EQ(codeExpiryMicros(GetParam().nowSeconds * kSecond, GetParam().period),
              GetParam().expirySeconds * kSecond);
}

// A step includes its start but not its end: 29 ends at 30, while 30 ends at 60. Period 0 counts
// as 1, so 5 gives 6. Times before zero round down: -1 lies in the step from -30 to 0, where a
// division that truncates would give 30.
INSTANTIATE_TEST_SUITE_P(Steps, CodeExpiryTest,
                         ::testing::Values(ExpiryCase{0, 30, 30}, ExpiryCase{29, 30, 30},
                                           ExpiryCase{30, 30, 60},
                                           ExpiryCase{1'700'000'010, 60, 1'700'000'040}, ExpiryCase{5, 0, 6},
                                           ExpiryCase{-1, 30, 0}, ExpiryCase{-31, 30, -30}));

// A period of any size: the end of its step lies beyond the clock's range, which is the latest time (the
// product in microseconds once overflowed to 0 and was divided by).
TEST(CodeExpiry, AnAbsurdPeriodEndsAtTheLatestTime)
{
    constexpr qint64 kLatest = std::numeric_limits<qint64>::max();
    // A million is 64 times 15625, so 2^58 seconds make a multiple of 2^64 microseconds, which
    // wraps to 0 in 64 bits.
    for (const qint64 period : {qint64(1) << 57, qint64(1) << 58, qint64(1) << 62, kLatest})
        EXPECT_EQ(codeExpiryMicros(1'700'000'000 * kSecond, period), kLatest) << period;
    // Here the period is ordinary but the time is not: the step's end would pass the top of the
    // range, so it stops there.
    EXPECT_EQ(codeExpiryMicros(kLatest, 30), kLatest);
}

// Both numbers count from the moment of copying.
struct HoldCase
{
    qint64 expiresAfterSeconds;
    qint64 clearedAfterSeconds;
};

class ClipboardHold : public ::testing::TestWithParam<HoldCase>
{
};

TEST_P(ClipboardHold, IsAtLeastHalfAMinuteAndAtMostTwo)
{
    const qint64 now = 1'700'000'000 * kSecond;
    // The largest value stands for the latest time itself and is passed as it is, since adding it
    // to now would overflow.
    const qint64 expiry = GetParam().expiresAfterSeconds == std::numeric_limits<qint64>::max()
                              ? std::numeric_limits<qint64>::max()
                              : now + GetParam().expiresAfterSeconds * kSecond;
    EXPECT_EQ(clipboardClearAtMicros(now, expiry) - now, GetParam().clearedAfterSeconds * kSecond);
}

// 1 s is raised to 30, 45 s is kept, and a whole day is cut to 120 s.
INSTANTIATE_TEST_SUITE_P(Holds, ClipboardHold,
                         ::testing::Values(HoldCase{1, 30}, HoldCase{45, 45}, HoldCase{120, 120},
                                           HoldCase{86'400, 120},
                                           HoldCase{std::numeric_limits<qint64>::max(), 120}));

TEST_F(SecretClipboardTest, ACodeOfAnAbsurdPeriodIsClearedAfterTwoMinutes)
{
    SecretClipboard secret({clock.clock()});
    // The expiry comes out as the latest time, so the two-minute limit decides when to clear.
    secret.copy(QStringLiteral("123456"), codeExpiryMicros(clock.clock()(), qint64(1) << 58));
    EXPECT_EQ(secret.clearAtMicros(), clock.clock()() + 120 * kSecond);
    EXPECT_EQ(secret.pendingInterval(), 120'000ms);
    clock.advanceMillis(119'999);
    secret.checkExpiry();
    EXPECT_TRUE(secret.holding());
    clock.advanceMillis(1);
    secret.checkExpiry();
    EXPECT_FALSE(secret.holding());
    EXPECT_TRUE(text().isEmpty());
}

} // namespace
