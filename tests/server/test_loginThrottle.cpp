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

void run(const char* name, const std::vector<attempt>& attempts, loginThrottle::clock::time_point t0 = freshStart()) {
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
                                    {"10.8.6.1", 10, false, 10, kind::tool},
                                    // A right password of the guessing kind waits behind them.
                                    {"10.8.6.1", 10, false, 3000, kind::otherSite},
                                });
    // A page that hides itself: the encoder's title update and the
    // administrator's tool behind the same address are not held up.
    run("a hidden page guesses", {
                                     {"10.8.6.3", 0, true, 1000, kind::noSender},
                                     {"10.8.6.3", 0, true, 2000, kind::noSender},
                                     {"10.8.6.3", 0, true, 3000, kind::noSender},
                                     {"10.8.6.3", 10, false, 10, kind::tool},
                                     {"10.8.6.3", 10, false, 10, kind::ownPage},
                                     {"10.8.6.3", 10, false, 3000, kind::noSender},
                                 });
    run("every kind guesses", {
                                  {"10.8.6.2", 0, true, 1000, kind::source},
                                  {"10.8.6.2", 0, true, 1000, kind::ownPage},
                                  {"10.8.6.2", 0, true, 1000, kind::otherSite},
                                  {"10.8.6.2", 0, true, 1000, kind::noSender},
                                  {"10.8.6.2", 0, true, 2000, kind::source},
                                  {"10.8.6.2", 0, true, 1000, kind::tool},
                                  {"10.8.6.2", 0, true, 2000, kind::noSender},
                                  {"10.8.6.2", 0, true, 2000, kind::tool},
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

namespace {

std::string dotted(int first, size_t n) {
    return std::to_string(first) + "." + std::to_string(n >> 16 & 255) + "." + std::to_string(n >> 8 & 255) + "." +
           std::to_string(n & 255);
}

// Places of count addresses first.(n >> 16).(n >> 8).n, each n a multiple of
// step, each held by one refusal for a second from t.
void holdPlaces(int first, size_t count, loginThrottle::clock::time_point t, size_t step = 1) {
    for (size_t n = 0; n < count; ++n) {
        turn guess(dotted(first, n * step), kind::source, t);
        ASSERT_TRUE(guess.admitted()) << n;
        ASSERT_EQ(guess.answerAt(true, t), t + loginThrottle::interval) << n;
    }
}

}  // namespace

// Decoys that fill the table must not wipe the turn of an address still
// held, nor shut a newcomer out: it shares the place of its /24.
TEST(LoginThrottle, AFullTableKeepsEveryHeldTurn) {
    const auto t0 = freshStart();
    const char* guesser = "10.8.2.1";
    run("the guesser", {{guesser, 0, true, stepMs}}, t0);
    holdPlaces(11, loginThrottle::maxPlaces - 1, t0);
    run("the table is full", {{"10.8.3.1", 1, true, 1 + stepMs}, {guesser, 1, true, 2 * stepMs}}, t0);
}

TEST(LoginThrottle, NewcomersToAFullTableShareTheirNeighbourhoodsPlace) {
    const auto t0 = freshStart();
    holdPlaces(11, loginThrottle::maxPlaces, t0);
    std::vector<attempt> newcomers = {
        {"172.16.5.9", 1, true, 1 + stepMs},
        {"172.16.5.10", 1, true, 1 + 2 * stepMs},
        {"172.16.5.11", 1, false, 1 + 2 * stepMs},
        // Kind by kind, as an address's own place.
        {"172.16.5.12", 1, false, 1, kind::ownPage},
        // Another /24 is not held up, nor an address that has a place of its own.
        {"172.16.6.1", 1, false, 1},
        {"11.0.0.1", 1, true, 2 * stepMs},
    };
    // The shared place is held no further than one address's.
    for (int held = 3 * stepMs; held <= longestMs; held += stepMs)
        newcomers.push_back({"172.16.5.13", 1, true, 1 + held});
    newcomers.push_back({"172.16.5.14", 1, false, -1});
    newcomers.push_back({"172.16.5.14", 1, false, 1, kind::noSender});
    newcomers.push_back({"172.16.6.2", 1, true, 1 + stepMs});
    run("newcomers", newcomers, t0);
    turn held("172.16.5.15", kind::source, t0 + ms(1));
    ASSERT_FALSE(held.admitted());
    EXPECT_STREQ(held.refusalText(), "Too many log-ins from this address's network at once.");
}

// An address that shared its /24's place and then finds room for its own
// takes the holds along, as does its neighbour: moving wipes no turn.
TEST(LoginThrottle, ANarrowerPlaceStartsWithTheHoldsItShared) {
    const auto t0 = freshStart();
    holdPlaces(11, loginThrottle::maxPlaces, t0);
    run("shared", {
                      {"172.16.7.1", 1, true, 1 + stepMs},
                      {"172.16.7.1", 1, true, 1 + 2 * stepMs},
                      {"172.16.7.1", 1, true, 1 + 3 * stepMs},
                  },
        t0);
    // The crowd's turns have passed, its places make room.
    const int later = stepMs + stepMs / 2;
    run("own places", {
                          {"172.16.7.1", later, true, 1 + 4 * stepMs},
                          {"172.16.7.2", later, true, 1 + 4 * stepMs},
                          {"172.16.8.1", later, true, later + stepMs},
                      },
        t0);
}

// The worst case: every table full of places still held. Each table keeps at
// most so many places (of /16s there are no more), and every IPv4 address
// is still admitted, sharing its /16.
TEST(LoginThrottle, EveryTableFullStaysBounded) {
    const auto t0 = freshStart();
    const size_t most = 3 * loginThrottle::maxPlaces;
    holdPlaces(11, loginThrottle::maxPlaces, t0);
    // Another crowd, one address in each of as many /24s.
    holdPlaces(12, loginThrottle::maxPlaces, t0, 256);
    EXPECT_EQ(loginThrottle::placesKept(), 2 * loginThrottle::maxPlaces);
    run("a newcomer shares its /16", {{"13.1.2.3", 1, false, 1}, {"13.1.9.9", 1, true, 1 + stepMs}}, t0);
    // A crowd in every /16, then another: the second keeps nothing more.
    size_t kept = 0;
    for (int round = 0; round < 2; ++round) {
        for (size_t n = 0; n < loginThrottle::maxPlaces; ++n) {
            const std::string a = std::to_string(n >> 8) + "." + std::to_string(n & 255) + ".200." +
                                  std::to_string(round);
            turn t(a, kind::otherSite, t0 + ms(2));
            ASSERT_TRUE(t.admitted()) << a;
            t.answerAt(true, t0 + ms(2));
        }
        EXPECT_LE(loginThrottle::placesKept(), most);
        if (round == 1) {
            EXPECT_EQ(loginThrottle::placesKept(), kept);
        }
        kept = loginThrottle::placesKept();
    }
    // Every kind in the shared /16 still waits its own turns only.
    run("still admitted", {{"13.1.2.3", 3, false, 1 + stepMs}, {"13.1.2.3", 3, false, 2 + 2 * stepMs, kind::otherSite},
                           {"13.1.2.3", 3, false, 3, kind::ownPage}},
        t0);
}

TEST(LoginThrottle, ManyAddressesStayBounded) {
    const auto t0 = freshStart();
    // More addresses than it keeps, one after another: those whose turns
    // have passed make room, and a new address is never held up by others.
    const size_t before = loginThrottle::placesKept();
    for (size_t i = 0; i < 2 * loginThrottle::maxPlaces; ++i) {
        const std::string a = dotted(20, i);
        const auto now = t0 + ms(i);
        turn t(a, kind::source, now);
        ASSERT_TRUE(t.admitted()) << i;
        ASSERT_EQ(t.answerAt(true, now), now + loginThrottle::interval) << i;
        ASSERT_LE(loginThrottle::placesKept(), before + loginThrottle::maxPlaces) << i;
    }
}

// Tables of a few places, so that a crowd of a few addresses fills each in
// turn, as a crowd of many does the real ones.
class LoginThrottleSmallTables : public ::testing::Test {
protected:
    static constexpr size_t places = 4;
    void SetUp() override { loginThrottle::startAfresh(places); }
    void TearDown() override { loginThrottle::startAfresh(); }
};

// Past its own places a crowd shares its /24s' places, past those its
// /16s', each kind apart as in an address's own; past every table a newcomer
// is not admitted until holds end and make room.
TEST_F(LoginThrottleSmallTables, ACrowdFillsEachWidthInTurn) {
    const auto t0 = freshStart();
    holdPlaces(10, places, t0);
    std::vector<attempt> crowd = {
        // Its own place, still its own.
        {"10.0.0.1", 0, true, 2 * stepMs},
        // Newcomers of that /24 share its place.
        {"10.0.0.9", 0, true, stepMs},
        {"10.0.0.10", 0, true, 2 * stepMs},
        {"10.0.0.11", 0, false, 2 * stepMs},
        {"10.0.0.12", 0, false, 0, kind::tool},
        {"10.0.0.12", 0, false, 0, kind::noSender},
        // Other /24s, until that table is full too.
        {"10.0.1.1", 0, true, stepMs},
        {"10.0.2.1", 0, true, stepMs},
        {"10.0.3.1", 0, true, stepMs},
        // Then they share their /16's place.
        {"10.0.4.1", 0, true, stepMs},
        {"10.0.5.1", 0, true, 2 * stepMs},
        {"10.0.6.1", 0, false, 0, kind::ownPage},
        {"10.1.0.1", 0, true, stepMs},
        {"10.2.0.1", 0, true, stepMs},
        {"10.3.0.1", 0, true, stepMs},
    };
    // The shared place of a /24 is held no further than an address's.
    for (int held = 3 * stepMs; held <= longestMs; held += stepMs) crowd.push_back({"10.0.0.13", 0, true, held});
    crowd.push_back({"10.0.0.14", 0, true, -1});
    run("a crowd", crowd, t0);
    EXPECT_EQ(loginThrottle::placesKept(), 3 * places);
    {
        turn held("10.0.0.15", kind::source, t0);
        ASSERT_FALSE(held.admitted());
        EXPECT_STREQ(held.refusalText(), "Too many log-ins from this address's network at once.");
        turn full("10.4.0.1", kind::tool, t0);
        ASSERT_FALSE(full.admitted());
        EXPECT_STREQ(full.refusalText(), "Too many addresses logging in at once.");
    }
    // Once the crowd's first holds end, the newcomer has a place of its own.
    const int later = 2 * stepMs;
    run("holds ended", {{"10.4.0.1", later, true, later + stepMs}, {"10.4.0.1", later, true, later + 2 * stepMs}}, t0);
}
