#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/loginThrottle.h"

using ms = std::chrono::milliseconds;

namespace {

struct attempt {
    const char* address;
    int atMs;
    bool refused;
    int answerAtMs;  // -1: not admitted (not checked, not answered)
};

// Each run starts an hour after the last, so nothing of an earlier one is
// still held.
loginThrottle::clock::time_point freshStart() {
    static auto t = loginThrottle::clock::now();
    t += std::chrono::hours(1);
    return t;
}

void run(const char* name, const std::vector<attempt>& attempts) {
    const auto t0 = freshStart();
    for (const auto& a : attempts) {
        SCOPED_TRACE(std::string(name) + ": " + a.address + " at " + std::to_string(a.atMs));
        const auto now = t0 + ms(a.atMs);
        const bool admitted = loginThrottle::admits(a.address, now);
        EXPECT_EQ(admitted, a.answerAtMs >= 0);
        if (!admitted) continue;
        const auto at = loginThrottle::answerAt(a.address, a.refused, now);
        EXPECT_EQ(std::chrono::duration_cast<ms>(at - t0).count(), a.answerAtMs);
    }
}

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
    const int longest = static_cast<int>(std::chrono::duration_cast<ms>(loginThrottle::longestHold).count());
    const int step = static_cast<int>(loginThrottle::interval.count());
    std::vector<attempt> flood;
    for (int held = step; held <= longest; held += step) flood.push_back({"10.8.1.1", 0, true, held});
    // Full: neither a wrong nor a right password is looked at.
    flood.push_back({"10.8.1.1", 0, true, -1});
    flood.push_back({"10.8.1.1", 0, false, -1});
    flood.push_back({"10.8.1.2", 0, true, step});
    // A second later there is room for one more.
    flood.push_back({"10.8.1.1", step, true, longest + step});
    run("flood", flood);
}

TEST(LoginThrottle, ManyAddressesStayBounded) {
    const auto t0 = freshStart();
    // More addresses than it keeps, each still held: the soonest free make
    // room, and a new address is never held up by the others.
    for (size_t i = 0; i < 2 * loginThrottle::maxAddresses; ++i) {
        const std::string a = "b" + std::to_string(i);
        const auto now = t0 + ms(i);
        ASSERT_TRUE(loginThrottle::admits(a, now)) << i;
        ASSERT_EQ(loginThrottle::answerAt(a, true, now), now + loginThrottle::interval) << i;
    }
}
