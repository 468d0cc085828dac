#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "config/config.h"
#include "server/headPhase.h"
#include "support/wallClock.h"

namespace {

// One end a connection object would hold, and the peer that sees it close.
struct pair {
    int fds[2] = {-1, -1};
    pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); }
    ~pair() {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    bool peerSeesEnd() const {
        char c;
        return ::recv(fds[1], &c, 1, MSG_DONTWAIT) == 0;
    }
};

}  // namespace

TEST(HeadPhase, LongestWaitingMakesRoomAndOnlyOnce) {
    const size_t before = headPhase::activeCount();
    pair older, oldest, ended, newest;
    const long long now = monotonicMicroseconds(), second = 1000000;
    headPhase a(older.fds[0], now - 20 * second), b(oldest.fds[0], now - 30 * second),
        c(ended.fds[0], now - 40 * second), d(newest.fds[0], now - second);
    c.end();  // past its head: never a candidate, however old
    EXPECT_EQ(headPhase::activeCount(), before + 3);

    ASSERT_TRUE(headPhase::closeLongestWaiting());
    EXPECT_TRUE(oldest.peerSeesEnd());
    EXPECT_FALSE(ended.peerSeesEnd());
    EXPECT_FALSE(older.peerSeesEnd());
    // One already shut down is not picked again: the next oldest is.
    ASSERT_TRUE(headPhase::closeLongestWaiting());
    EXPECT_TRUE(older.peerSeesEnd());
    EXPECT_FALSE(newest.peerSeesEnd());
}

TEST(HeadPhase, NothingToCloseWhenNoConnectionIsInItsHead) {
    pair p;
    {
        headPhase h(p.fds[0]);
        h.end();
        if (headPhase::activeCount() == 0) {
            EXPECT_FALSE(headPhase::closeLongestWaiting());
        }
    }
    EXPECT_FALSE(p.peerSeesEnd());
}

namespace {

constexpr long long second = 1000000;

std::string deadlineText(const headPhase& h, long long now) {
    try {
        h.checkDeadline("[x] ", now);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(none)";
}

}  // namespace

// The head must be in within the limit of its first byte itself, counted to
// the microsecond: a first byte late in its second does not lose most of
// the first second to the cut.
TEST(HeadPhase, DeadlineFallsOnceTheWholeLimitHasPassed) {
    gOptions.clearAll();
    gOptions.setOption("autodumptime", "2");
    gOptions.setOption("microserverdebug", "1");
    const long long t0 = 5000 * second + 999000;  // a first byte late in its second
    struct row {
        const char* what;
        long long after;  // microseconds since the first byte
        const char* text;  // "(none)": still in time
        long long waitAlone, waitWithIdle;  // wait(0), wait(idle left 300 ms)
    } rows[] = {
        {"early in the second after next", 1000000 + 51000, "(none)", 949000, 300000},
        {"one microsecond short", 2 * second - 1, "(none)", 1, 1},
        {"on the limit", 2 * second, "[x] Head not complete 2 seconds after its first byte", 1, 1},
        {"long past", 7 * second + 999999, "[x] Head not complete 7 seconds after its first byte", 1, 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        headPhase h(-1, t0);
        EXPECT_EQ(deadlineText(h, t0 + r.after), r.text);
        EXPECT_EQ(h.wait(0, t0 + r.after), r.waitAlone);
        EXPECT_EQ(h.wait(300000, t0 + r.after), r.waitWithIdle);
    }

    headPhase h(-1, t0);
    h.restart(t0 + 3 * second);
    EXPECT_EQ(deadlineText(h, t0 + 4 * second), "(none)") << "the deadline counts from the restart";
    h.end();
    EXPECT_EQ(deadlineText(h, t0 + 90 * second), "(none)") << "an ended phase has no deadline";
    EXPECT_EQ(h.wait(300000, t0 + 90 * second), 300000);
    EXPECT_EQ(h.wait(0, t0 + 90 * second), 0);

    gOptions.setOption("autodumptime", "0");
    headPhase unlimited(-1, t0);
    EXPECT_EQ(deadlineText(unlimited, t0 + 900 * second), "(none)");
    EXPECT_EQ(unlimited.wait(0, t0 + 900 * second), 0) << "no limit on either side";
    gOptions.clearAll();
}

// At its deadline a connection that went quiet ends with its idle time-out
// (the line operators look for); one that kept dripping bytes gets the cut.
TEST(HeadPhase, AQuietConnectionEndsAsIdleAtTheDeadline) {
    gOptions.clearAll();
    gOptions.setOption("autodumptime", "2");
    const long long t0 = 7000 * second + 999000;
    struct row {
        const char* what;
        long long lastByte, look;  // microseconds after the first byte
        bool asIdle;
    } rows[] = {
        {"quiet since the server's reply", 5000, 2 * second, true},
        {"quiet for exactly all but a second", second, 2 * second, true},
        {"a byte 1.5 s in: still dripping", 1500000, 2 * second, false},
        {"before the deadline", 0, 2 * second - 1, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        headPhase h(-1, t0);
        EXPECT_EQ(h.endsAsIdle(idleTimer(t0 + r.lastByte), 2, t0 + r.look), r.asIdle);
    }
    headPhase ended(-1, t0);
    ended.end();
    EXPECT_FALSE(ended.endsAsIdle(idleTimer(t0), 2, t0 + 9 * second));
    headPhase h(-1, t0);
    EXPECT_FALSE(h.endsAsIdle(idleTimer(t0), 0, t0 + 9 * second)) << "no idle limit";
    gOptions.clearAll();
}

// The same on the real clocks: a first byte late in one wall-clock second, a
// look early in the next, with a limit of one second.
TEST(HeadPhase, FirstByteLateInItsSecondIsNotTimedOutEarly) {
    gOptions.clearAll();
    gOptions.setOption("autodumptime", "1");
    wallClock::sleepUntilIntoSecond(900000);
    headPhase h(-1);
    wallClock::sleepUntilIntoSecond(50000);
    const long long look = monotonicMicroseconds();
    std::string early = "(none)";
    try {
        h.checkDeadline("[x] ");
    } catch (const std::runtime_error& e) {
        early = std::string("thrown: ") + e.what();
    }
    const long long wait = h.wait(0);
    if (monotonicMicroseconds() - h.start() >= second) GTEST_SKIP() << "too slow here to tell";
    EXPECT_EQ(early, "(none)");
    EXPECT_GE(wait, 1);
    EXPECT_LE(wait, second - (look - h.start()));
    ::usleep(static_cast<useconds_t>(wait));
    EXPECT_THROW(h.checkDeadline("[x] "), std::runtime_error) << "over once the wait it asked for is";
    gOptions.clearAll();
}
