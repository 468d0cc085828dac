/*
 * Checks the process-wide traffic counters: a number of bytes added under a stored type must show
 * up in that type, in the grand total and in the sums it belongs to, and nowhere else. Each test
 * takes a snapshot first and compares differences, so earlier traffic does not matter. This holds
 * only while nothing else in the process is counting at the same time.
 */
#include "server/bandwidth.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

// The counters are process-wide and only grow, so every check works on the
// change a test makes.
struct snapshot {
    // One slot for each readable type, 0 to 23: the total, 15 stored types and 8 sums. A new type
    // needs this size and the loops over 24 changed together.
    uint64_t v[24];
    snapshot() {
        for (int t = 0; t < 24; ++t) v[t] = bandwidth::get(t);
    }
    uint64_t delta(int t) const { return bandwidth::get(t) - v[t]; }
};

TEST(Bandwidth, AddsFeedTotalAndSums) {
    snapshot before;
    bandwidth::add(bandwidth::CLIENT_V1_SENT, 100);
    bandwidth::add(bandwidth::SOURCE_V1_RECV, 50);
    EXPECT_EQ(before.delta(bandwidth::TOTAL), 150u);
    EXPECT_EQ(before.delta(bandwidth::ALL_SENT), 100u);
    EXPECT_EQ(before.delta(bandwidth::ALL_RECV), 50u);
    EXPECT_EQ(before.delta(bandwidth::CLIENT_SENT_TOTAL), 100u);
    EXPECT_EQ(before.delta(bandwidth::SOURCE_RECV_TOTAL), 50u);
    EXPECT_EQ(before.delta(bandwidth::WEB_TOTAL), 0u);
}

TEST(Bandwidth, EveryStoredTypeLandsInItsSums) {
    struct caseRow {
        int type;
        std::vector<int> sums;
    };
    using namespace bandwidth;
    // Each row lists the sums its type must feed; the total and the type itself are implied. Flash
    // policy, relay V2 sent and YP traffic have no sum of their own and go to OTHER_TOTAL.
    const caseRow cases[] = {
        {WEB_PUBLIC, {ALL_SENT, WEB_TOTAL}},
        {WEB_PRIVATE, {ALL_SENT, WEB_TOTAL}},
        {SOURCE_V1_SENT, {ALL_SENT, SOURCE_SENT_TOTAL}},
        {SOURCE_V1_RECV, {ALL_RECV, SOURCE_RECV_TOTAL}},
        {SOURCE_V2_SENT, {ALL_SENT, SOURCE_SENT_TOTAL}},
        {SOURCE_V2_RECV, {ALL_RECV, SOURCE_RECV_TOTAL}},
        {CLIENT_V1_SENT, {ALL_SENT, CLIENT_SENT_TOTAL}},
        {CLIENT_V2_SENT, {ALL_SENT, CLIENT_SENT_TOTAL}},
        {FLASH_POLICY_SENT, {ALL_SENT, OTHER_TOTAL}},
        {RELAY_MISC_RECV, {ALL_RECV, RELAY_RECV_TOTAL}},
        {RELAY_V1_RECV, {ALL_RECV, RELAY_RECV_TOTAL}},
        {RELAY_V2_SENT, {ALL_SENT, OTHER_TOTAL}},
        {RELAY_V2_RECV, {ALL_RECV, RELAY_RECV_TOTAL}},
        {YP_SENT, {ALL_SENT, OTHER_TOTAL}},
        {YP_RECV, {ALL_RECV, OTHER_TOTAL}},
    };
    for (const auto& c : cases) {
        snapshot before;
        add(c.type, 7);
        // Reads all 24 values after each add, so a type landing in a wrong sum is caught as well
        // as one missing from its own. A value counted twice would show 14 instead of 7.
        for (int t = 0; t < 24; ++t) {
            bool expected = t == TOTAL || t == c.type;
            for (int s : c.sums) expected = expected || s == t;
            EXPECT_EQ(before.delta(t), expected ? 7u : 0u) << "added to " << c.type << ", read " << t;
        }
    }
}

TEST(Bandwidth, UnknownTypesReadZeroAndAreNotCounted) {
    snapshot before;
    for (int t : {-1, 24, 1000}) EXPECT_EQ(bandwidth::get(t), 0u);
    // TOTAL and sums are not stored types: adding to them would count twice.
    for (int t : {-1, 0, 16, 23, 24}) bandwidth::add(t, 9);
    EXPECT_EQ(before.delta(bandwidth::TOTAL), 0u);
}

TEST(Bandwidth, ConcurrentAddsLoseNothing) {
    snapshot before;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([] {
            for (int n = 0; n < 20000; ++n) bandwidth::add(bandwidth::CLIENT_V2_SENT, 3);
        });
    for (auto& t : threads) t.join();
    // 4 threads times 20000 adds of 3 bytes make 240000. An update lost between threads would
    // leave the stored type or the total short of that.
    EXPECT_EQ(before.delta(bandwidth::CLIENT_V2_SENT), 240000u);
    EXPECT_EQ(before.delta(bandwidth::TOTAL), 240000u);
}

}  // namespace
