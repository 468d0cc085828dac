// The idle count of the source connections, judged at moments the test
// chooses, so the cases sit exactly on and around the limit.

#include "server/idleTimer.h"

#include <gtest/gtest.h>

#include <ctime>

#include "config/config.h"
#include "server/headPhase.h"

namespace {

constexpr long long second = 1000000;
constexpr long long t0 = 5000 * second + 999000;  // a last byte late in its second

TEST(IdleTimer, ExpiresOnlyOnceTheWholeLimitHasPassed) {
    struct row {
        const char* what;
        int limit;
        long long idle;  // microseconds since the last byte
        bool expired;
        long long left;
    } rows[] = {
        {"just after the byte", 2, 1, false, 2 * second - 1},
        {"past the next second boundary", 2, 2000, false, 2 * second - 2000},
        {"one microsecond short", 2, 2 * second - 1, false, 1},
        {"on the limit", 2, 2 * second, true, 1},
        {"past the limit", 2, 7 * second, true, 1},
        {"no limit", 0, 900 * second, false, 0},
        {"negative limit", -1, 900 * second, false, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const idleTimer idle(t0);
        EXPECT_EQ(idle.expired(r.limit, t0 + r.idle), r.expired);
        EXPECT_EQ(idle.microsecondsLeft(r.limit, t0 + r.idle), r.left);
    }
    idleTimer idle(t0);
    idle.renew(t0 + 3 * second);
    EXPECT_FALSE(idle.expired(2, t0 + 4 * second)) << "a byte starts the count again";
    EXPECT_EQ(idle.idleSeconds(t0 + 5 * second + 999999), 2);
}

TEST(IdleTimer, WakesWhenTheLimitIsDueOrTheHeadPhaseEnds) {
    gOptions.clearAll();
    const int limit = gOptions.getStreamAutoDumpTime(1);
    ASSERT_EQ(limit, 30);
    struct row {
        const char* what;
        long long idle;
        long long headAge;  // microseconds since the head phase began, at the look; -1: over
        long long waitAtLeast, waitAtMost;  // microseconds
    } rows[] = {
        {"fresh byte, no head phase", 0, -1, 30 * second, 30 * second},
        {"part of a second gone", 400000, -1, 29 * second + 600000, 29 * second + 600000},
        {"one microsecond left", 30 * second - 1, -1, 1, 1},
        {"overdue still waits a little", 31 * second, -1, 1, 1},
        {"idle limit before the head deadline", 20 * second, 0, 10 * second, 10 * second},
        {"head deadline first", 0, 27 * second, 3 * second, 3 * second},
        {"head deadline first, to the microsecond", 0, 27 * second + 250000, 2 * second + 750000,
         2 * second + 750000},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        headPhase head(-1, r.headAge < 0 ? 0 : t0 + r.idle - r.headAge);
        if (r.headAge < 0) head.end();
        runnable::timeSliceResult res;
        idleTimer(t0).wakeAtLimit(res, limit, head, t0 + r.idle);
        const long long wait = res.m_timeoutSeconds * second + res.m_timeoutMicroseconds;
        EXPECT_GE(wait, r.waitAtLeast);
        EXPECT_LE(wait, r.waitAtMost);
        // Whole seconds rounded up, so a reader of the seconds alone never
        // takes a limited wait for none.
        EXPECT_EQ(res.m_timeoutSeconds, (wait + second - 1) / second);
        EXPECT_LE(res.m_timeoutMicroseconds, 0);
    }
    runnable::timeSliceResult none;
    headPhase head(-1);
    idleTimer(t0).wakeAtLimit(none, 0, head, t0 + 90 * second);
    EXPECT_EQ(none.m_timeoutSeconds, 0) << "no limit: no time-out, not even the head phase's";
    EXPECT_EQ(none.m_timeoutMicroseconds, 0);
    gOptions.clearAll();
}

}  // namespace
