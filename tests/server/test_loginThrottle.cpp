#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/loginThrottle.h"

using ms = std::chrono::milliseconds;
using turn = loginThrottle::turn;
using kind = loginThrottle::kind;

namespace {

struct attempt {
    const char* address;
    int atMs;
    bool refused;
    int answerAtMs;  // -1: not admitted (not checked, not answered)
    kind k = kind::source;
};

// Each run starts an hour after the last, so nothing of an earlier one is
// still held.
loginThrottle::clock::time_point freshStart() {
    static auto t = loginThrottle::clock::now();
    t += std::chrono::hours(1);
    return t;
}

long long msAfter(loginThrottle::clock::time_point t0, loginThrottle::clock::time_point t) {
    return std::chrono::duration_cast<ms>(t - t0).count();
}

void run(const char* name, const std::vector<attempt>& attempts) {
    const auto t0 = freshStart();
    for (const auto& a : attempts) {
        SCOPED_TRACE(std::string(name) + ": " + a.address + " at " + std::to_string(a.atMs));
        const auto now = t0 + ms(a.atMs);
        turn t(a.address, a.k, now);
        EXPECT_EQ(t.admitted(), a.answerAtMs >= 0);
        if (!t.admitted()) continue;
        const auto at = t.answerAt(a.refused, now);
        EXPECT_EQ(msAfter(t0, at), a.answerAtMs);
    }
}

const int longestMs = static_cast<int>(std::chrono::duration_cast<ms>(loginThrottle::longestHold).count());
const int stepMs = static_cast<int>(loginThrottle::interval.count());

}  // namespace

TEST(LoginThrottle, AnAddressLearnsOneRefusalASecond) {
    run("guesses at once", {
                               {"10.8.0.1", 0, true, 1000},
                               {"10.8.0.1", 0, true, 2000},
                               {"10.8.0.1", 5, true, 3000},
                               // A right password waits behind them; another address does not.
                               {"10.8.0.1", 10, false, 3000},
                               {"10.8.0.2", 10, false, 10},
                               {"10.8.0.2", 20, true, 1020},
                               {"10.8.0.2", 30, false, 1020},
                           });
    run("one after another", {
                                 {"10.8.0.1", 0, true, 1000},
                                 {"10.8.0.1", 1000, true, 2000},
                                 {"10.8.0.1", 2500, true, 3500},
                                 {"10.8.0.1", 4000, false, 4000},  // nothing held any more
                             });
}

TEST(LoginThrottle, NoAddressIsHeldFurtherThanTheLongestHold) {
    std::vector<attempt> flood;
    for (int held = stepMs; held <= longestMs; held += stepMs) flood.push_back({"10.8.1.1", 0, true, held});
    // Full: neither a wrong nor a right password is looked at.
    flood.push_back({"10.8.1.1", 0, true, -1});
    flood.push_back({"10.8.1.1", 0, false, -1});
    flood.push_back({"10.8.1.2", 0, true, stepMs});
    // Another kind of the same address is not held at all.
    flood.push_back({"10.8.1.1", 0, true, stepMs, kind::ownPage});
    // A second later there is room for one more.
    flood.push_back({"10.8.1.1", stepMs, true, longestMs + stepMs});
    run("flood", flood);
}

// What another site makes a browser send (a pass in an image's URL, with its
// own site as the sender or none) takes turns of its own kind: neither an
// encoder behind the same address nor the administrator on our own pages
// waits behind it, and each kind learns one refusal a second.
TEST(LoginThrottle, KindsOfOneAddressWaitApart) {
    run("another site guesses", {
                                    {"10.8.6.1", 0, true, 1000, kind::otherSite},
                                    {"10.8.6.1", 0, true, 2000, kind::otherSite},
                                    {"10.8.6.1", 0, true, 3000, kind::otherSite},
                                    {"10.8.6.1", 10, false, 10, kind::source},
                                    {"10.8.6.1", 10, false, 10, kind::ownPage},
                                    {"10.8.6.1", 10, false, 10, kind::noSender},
                                    // A right password of the guessing kind waits behind them.
                                    {"10.8.6.1", 10, false, 3000, kind::otherSite},
                                });
    run("every kind guesses", {
                                  {"10.8.6.2", 0, true, 1000, kind::source},
                                  {"10.8.6.2", 0, true, 1000, kind::ownPage},
                                  {"10.8.6.2", 0, true, 1000, kind::otherSite},
                                  {"10.8.6.2", 0, true, 1000, kind::noSender},
                                  {"10.8.6.2", 0, true, 2000, kind::source},
                                  {"10.8.6.2", 0, true, 2000, kind::noSender},
                                  {"10.8.6.2", 5, false, 1000, kind::ownPage},
                              });
}

TEST(LoginThrottle, ATurnNotSettledCountsAsARefusalUntilItIs) {
    const auto t0 = freshStart();
    std::vector<std::unique_ptr<turn>> checking;
    for (int i = 0; i < longestMs / stepMs; ++i) {
        checking.push_back(std::make_unique<turn>("10.8.4.1", kind::source, t0));
        ASSERT_TRUE(checking.back()->admitted()) << i;
    }
    // Every one of them may still be a wrong password: no room for another check.
    EXPECT_FALSE(turn("10.8.4.1", kind::source, t0).admitted());
    // Right after all (or given up unchecked): they take no second.
    EXPECT_EQ(checking[0]->answerAt(false, t0), t0);
    checking.clear();
    turn after("10.8.4.1", kind::source, t0);
    ASSERT_TRUE(after.admitted());
    EXPECT_EQ(after.answerAt(true, t0), t0 + loginThrottle::interval);
}

// Connections of one address on many threads at once: however they
// interleave, no more passwords are checked than the longest hold has
// seconds, and no answer is booked past it.
TEST(LoginThrottle, ThreadsOfOneAddressNeverPassTheBound) {
    const int bound = longestMs / stepMs;
    const unsigned threads = 16;
    for (int round = 0; round < 20; ++round) {
        const auto t0 = freshStart();
        const std::string address = "10.8.5." + std::to_string(round);
        std::atomic<int> checked{0}, checkingNow{0}, mostAtOnce{0}, ready{0};
        std::atomic<long long> latestMs{0};
        std::vector<std::thread> pool;
        for (unsigned i = 0; i < threads; ++i)
            pool.emplace_back([&]() {
                ++ready;
                while (ready.load() < static_cast<int>(threads)) std::this_thread::yield();
                for (int k = 0; k < 4; ++k) {
                    turn t(address, kind::source, t0);
                    if (!t.admitted()) continue;
                    const int now = ++checkingNow;
                    int seen = mostAtOnce.load();
                    while (now > seen && !mostAtOnce.compare_exchange_weak(seen, now)) {
                    }
                    ++checked;
                    std::this_thread::yield();  // the check takes a while
                    --checkingNow;
                    const long long at = msAfter(t0, t.answerAt(true, t0));
                    long long latest = latestMs.load();
                    while (at > latest && !latestMs.compare_exchange_weak(latest, at)) {
                    }
                }
            });
        for (auto& th : pool) th.join();
        SCOPED_TRACE("round " + std::to_string(round));
        EXPECT_EQ(checked.load(), bound);
        EXPECT_LE(mostAtOnce.load(), bound);
        EXPECT_EQ(latestMs.load(), longestMs);
    }
}

// Decoys that fill the table must not wipe the turn of an address still
// held: the newcomer is the one turned away.
TEST(LoginThrottle, AFullTableKeepsEveryHeldTurn) {
    const auto t0 = freshStart();
    const char* guesser = "10.8.2.1";
    {
        turn t(guesser, kind::source, t0);
        ASSERT_TRUE(t.admitted());
        ASSERT_EQ(msAfter(t0, t.answerAt(true, t0)), stepMs);
    }
    // Decoys held longer than the guesser, until every place is taken.
    for (size_t i = 0; i + 1 < loginThrottle::maxAddresses; ++i) {
        const std::string decoy = "d" + std::to_string(i);
        for (int k = 0; k < 2; ++k) {
            turn t(decoy, kind::source, t0);
            ASSERT_TRUE(t.admitted()) << i;
            t.answerAt(true, t0);
        }
    }
    {
        turn newcomer("10.8.3.1", kind::source, t0 + ms(1));
        EXPECT_FALSE(newcomer.admitted());
        EXPECT_STREQ(newcomer.refusalText(), "Too many addresses logging in at once.");
    }
    {
        turn t(guesser, kind::source, t0 + ms(1));
        ASSERT_TRUE(t.admitted());
        EXPECT_EQ(msAfter(t0, t.answerAt(true, t0 + ms(1))), 2 * stepMs);
    }
    // Once the turns have passed their places are free again.
    const auto later = t0 + ms(3 * stepMs);
    turn t("10.8.3.1", kind::source, later);
    ASSERT_TRUE(t.admitted());
    EXPECT_EQ(msAfter(t0, t.answerAt(true, later)), 4 * stepMs);
}

TEST(LoginThrottle, ManyAddressesStayBounded) {
    const auto t0 = freshStart();
    // More addresses than it keeps, one after another: those whose turns
    // have passed make room, and a new address is never held up by others.
    for (size_t i = 0; i < 2 * loginThrottle::maxAddresses; ++i) {
        const std::string a = "b" + std::to_string(i);
        const auto now = t0 + ms(i);
        turn t(a, kind::source, now);
        ASSERT_TRUE(t.admitted()) << i;
        ASSERT_EQ(t.answerAt(true, now), now + loginThrottle::interval) << i;
    }
}
