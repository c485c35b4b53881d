/*
 * Checks when LockPolicy asks for a lock, then how SessionLockWatcher names login sessions and
 * filters bus signals. The policy tests run without waiting: time moves only when a test advances
 * the manual clock, and check() is called directly to compare it with the idle limit. Requests are
 * counted by a signal spy, whose argument carries the reason. The last test needs a real message
 * bus and an event loop, because its signals travel between connections.
 */
#include "app/shell/LockPolicy.h"

#include "app/shell/SessionLockWatcher.h"
#include "tests/search/PrivateBus.h"
#include "tests/support/Await.h"

#include <QDBusMessage>
#include <QSignalSpy>

#include <gtest/gtest.h>

using namespace quillo;

namespace {

// Member order matters: the policy is built from the clock and the spy attaches to the policy, so
// each must exist before the next one and be destroyed after it.
struct PolicyFixture
{
    ManualClock clock{1'700'000'000'000'000};
    LockPolicy policy{{clock.clock(), std::chrono::hours(1)}};
    QSignalSpy requests{&policy, &LockPolicy::lockRequested};

    // Needs at least one recorded request, so callers assert the count first.
    LockPolicy::Reason lastReason() const { return requests.last().at(0).value<LockPolicy::Reason>(); }
};

} // namespace

TEST(LockPolicyTest, LocksOnlyOnceTheChosenIdleTimeHasPassed)
{
    for (const int minutes : {1, 5, 15, 60}) {
        PolicyFixture f;
        f.policy.setIdleMinutes(minutes);
        f.policy.setArmed(true);
        // Stops one millisecond short of the limit, for 5 minutes at 299,999 ms. The next single
        // millisecond reaches it exactly, so the limit itself already counts as idle.
        f.clock.advanceMillis(qint64(minutes) * 60'000 - 1);
        f.policy.check();
        EXPECT_EQ(f.requests.size(), 0) << minutes;
        f.clock.advanceMillis(1);
        f.policy.check();
        ASSERT_EQ(f.requests.size(), 1) << minutes;
        EXPECT_EQ(f.lastReason(), LockPolicy::Reason::idle);
        // One request per open vault: checking again asks nothing more until armed anew.
        f.policy.check();
        EXPECT_EQ(f.requests.size(), 1);
        EXPECT_FALSE(f.policy.isArmed());
    }
}

TEST(LockPolicyTest, InputRestartsTheIdleTime)
{
    PolicyFixture f;
    f.policy.setArmed(true);
    EXPECT_EQ(f.policy.idleMinutes(), 5); // the default
    // Eight minutes pass after arming but only four after the activity, so the limit of five is
    // not reached. One more minute makes it five and brings the request.
    f.clock.advanceMillis(4 * 60'000);
    f.policy.noteActivity();
    f.clock.advanceMillis(4 * 60'000);
    f.policy.check();
    EXPECT_EQ(f.requests.size(), 0);
    f.clock.advanceMillis(60'000);
    f.policy.check();
    EXPECT_EQ(f.requests.size(), 1);
}

TEST(LockPolicyTest, NeverAndDisarmedAskForNothing)
{
    PolicyFixture never;
    // Zero switches the idle lock off rather than meaning a limit of no time, so even a full day
    // brings no request.
    never.policy.setIdleMinutes(0);
    never.policy.setArmed(true);
    never.clock.advanceMillis(24LL * 3600 * 1000);
    never.policy.check();
    EXPECT_EQ(never.requests.size(), 0);
    // The session's lock still locks when idleness never does.
    never.policy.noteSessionLocked();
    ASSERT_EQ(never.requests.size(), 1);
    EXPECT_EQ(never.lastReason(), LockPolicy::Reason::session);

    // This policy is never armed. An hour is far beyond its default limit of 5 minutes, yet
    // neither idleness nor a session lock may ask for anything.
    PolicyFixture plain;
    plain.clock.advanceMillis(3600 * 1000);
    plain.policy.check();
    plain.policy.noteSessionLocked();
    EXPECT_EQ(plain.requests.size(), 0);
}

TEST(LockPolicyTest, ArmingStartsTheIdleTimeAfresh)
{
    PolicyFixture f;
    f.policy.setIdleMinutes(1);
    f.clock.advanceMillis(10 * 60'000); // locked for ten minutes, then unlocked
    // If the time were counted from before arming, the ten minutes already passed would exceed the
    // one-minute limit and lock the vault straight after unlocking.
    f.policy.setArmed(true);
    f.policy.check();
    EXPECT_EQ(f.requests.size(), 0);
}

TEST(LockPolicyTest, StoredTextsOutsideTheChoicesReadAsTheDefault)
{
    // Zero is a valid choice and must stay 0. A missing text, a number outside the choices such as
    // 7 or -1, and a text that is no number all fall back to 5.
    const std::pair<std::optional<QString>, int> cases[] = {
        {std::nullopt, 5},          {QStringLiteral("0"), 0},   {QStringLiteral("1"), 1},
        {QStringLiteral("15"), 15}, {QStringLiteral("60"), 60}, {QStringLiteral("7"), 5},
        {QStringLiteral("-1"), 5},  {QStringLiteral("x"), 5},
    };
    for (const auto& [text, minutes] : cases)
        EXPECT_EQ(LockPolicy::idleMinutesFromText(text), minutes)
            << text.value_or(QStringLiteral("<none>")).toStdString();
}

TEST(SessionLockWatcherTest, LogindPathsEscapeLikeLogind)
{
    // Escaped characters become an underscore and their hex code: the digit 2 is 0x32, giving _32,
    // and the hyphen is 0x2d, giving _2d. A digit is escaped only in first place, so c12 stays as
    // it is.
    EXPECT_EQ(SessionLockWatcher::logindSessionPath(QStringLiteral("2")),
              QStringLiteral("/org/freedesktop/login1/session/_32"));
    EXPECT_EQ(SessionLockWatcher::logindSessionPath(QStringLiteral("c12")),
              QStringLiteral("/org/freedesktop/login1/session/c12"));
    EXPECT_EQ(SessionLockWatcher::logindSessionPath(QStringLiteral("a-b")),
              QStringLiteral("/org/freedesktop/login1/session/a_2db"));
}

// A fake logind and screen saver on a private bus: their signals, sent by another connection, reach the
// watcher; a Lock of another session and a screen saver going off do not.
TEST(SessionLockWatcherTest, LockSignalsOfThisSessionAndTheScreenSaverArrive)
{
    test::PrivateBus bus;
    if (!bus.isRunning()) GTEST_SKIP() << "dbus-daemon is not installed";
    // The watcher's system and session connections both lead to the same private bus, so one
    // sender can play the login service and the screen savers.
    QDBusConnection system = bus.connect(QStringLiteral("watcher-system"));
    QDBusConnection session = bus.connect(QStringLiteral("watcher-session"));
    QDBusConnection services = bus.connect(QStringLiteral("fake-services"));
    ASSERT_TRUE(services.registerService(QStringLiteral("org.freedesktop.login1")));
    const QString ours = SessionLockWatcher::logindSessionPath(QStringLiteral("7"));
    SessionLockWatcher watcher(system, session, ours);
    ASSERT_TRUE(watcher.isWatching());
    // The spy must be attached before the first signal is sent, or an early one would go
    // uncounted.
    QSignalSpy locked(&watcher, &SessionLockWatcher::sessionLocked);

    // A failed ASSERT inside the lambda leaves only the lambda; the test itself goes on to its
    // next line.
    const auto send = [&](const QString& path, const QString& interface, const QString& name,
                          const QVariantList& arguments) {
        QDBusMessage signal = QDBusMessage::createSignal(path, interface, name);
        signal.setArguments(arguments);
        ASSERT_TRUE(services.send(signal));
    };
    // Session 8 differs from the watched session 7 only in its object path, so the path has to
    // decide.
    send(SessionLockWatcher::logindSessionPath(QStringLiteral("8")),
         QStringLiteral("org.freedesktop.login1.Session"), QStringLiteral("Lock"), {});
    send(QStringLiteral("/org/freedesktop/ScreenSaver"), QStringLiteral("org.freedesktop.ScreenSaver"),
         QStringLiteral("ActiveChanged"), {false});
    // That nothing arrives cannot be waited for as a condition, so the loop spins for a fixed time
    // before the count is checked.
    test::spinFor(200);
    EXPECT_EQ(locked.size(), 0);

    // The count is cumulative. Each signal is awaited before the next is sent, so every step from
    // 1 to 3 belongs to one known source.
    send(ours, QStringLiteral("org.freedesktop.login1.Session"), QStringLiteral("Lock"), {});
    ASSERT_TRUE(test::waitUntil([&] { return locked.size() == 1; }));
    send(QStringLiteral("/org/freedesktop/ScreenSaver"), QStringLiteral("org.freedesktop.ScreenSaver"),
         QStringLiteral("ActiveChanged"), {true});
    ASSERT_TRUE(test::waitUntil([&] { return locked.size() == 2; }));
    send(QStringLiteral("/org/gnome/ScreenSaver"), QStringLiteral("org.gnome.ScreenSaver"),
         QStringLiteral("ActiveChanged"), {true});
    ASSERT_TRUE(test::waitUntil([&] { return locked.size() == 3; }));
}
