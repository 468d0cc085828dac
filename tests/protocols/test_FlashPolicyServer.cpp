/*
 * Drives the Flash policy connection over a local socket pair, with the test acting as both
 * scheduler and client. Each test first sets options and the policy file, then connects, and then
 * runs time slices while reading the other end. Options, served-file caches and bandwidth counters
 * outlive a single test, so the fixture resets the first two and the counter is compared by
 * difference.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "base/socketOps.h"
#include "config/config.h"
#include "protocols/protocol_FlashPolicyServer.h"
#include "server/bandwidth.h"
#include "support/logCapture.h"
#include "socketPairUtil.h"

namespace {

class flashPolicyTest : public testing::Test {
protected:
    // The option names a file that does not exist yet. Tests that never call writePolicy therefore
    // get the built-in policy.
    void SetUp() override {
        gOptions.clearAll();
        gOptions.clearServedFileCaches();
        // mkdtemp writes the final name into this array, so it cannot be a string literal.
        char tmpl[] = "/tmp/mv_flash_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        gOptions.setOption("flashpolicyfile", dir + "/crossdomain.xml");
    }
    void TearDown() override {
        if (peer >= 0) ::close(peer);
        gOptions.clearServedFileCaches();
        gOptions.clearAll();
        std::system(("rm -rf '" + dir + "'").c_str());
    }
    void writePolicy(const std::string& text) {
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // the cache is cleared and the next connection reads it.
        std::ofstream(dir + "/crossdomain.xml", std::ios::binary) << text;
        gOptions.clearServedFileCaches();
    }
    std::unique_ptr<protocol_FlashPolicyServer> connect(int buffer = 0) {
        int sv[2];
        EXPECT_TRUE(makeSocketPair(sv, buffer));
        // A test may connect several times, and only the latest peer is kept for reading.
        if (peer >= 0) ::close(peer);
        peer = sv[1];
        return std::make_unique<protocol_FlashPolicyServer>(sv[0], "127.0.0.1", "127.0.0.1", 5555);
    }
    // Slices until done (at most two seconds), reading the peer meanwhile;
    // returns the number of slices that waited for writability.
    int run(protocol_FlashPolicyServer& p, std::string& got) {
        int waits = 0;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (std::chrono::steady_clock::now() < until) {
            const runnable::timeSliceResult r = p.timeSlice();
            // Reading between slices makes room in the socket. A reply larger than the buffers
            // could not finish otherwise.
            readAvailable(got);
            if (r.m_done) break;
            if (r.m_runAgain) continue;
            EXPECT_TRUE(r.m_writeSet.size() == 1);
            ++waits;
            // The wait is capped at 5 ms, so the loop soon gets back to draining the peer and to
            // its deadline.
            pollfd fd{*r.m_writeSet.begin(), POLLOUT, 0};
            ::poll(&fd, 1, 5);
        }
        readAvailable(got);
        return waits;
    }
    // The leading :: reaches the free helper, which this member of the same name hides.
    void readAvailable(std::string& got) { ::readAvailable(peer, got); }

    std::string dir;
    int peer = -1;
};

TEST_F(flashPolicyTest, EveryConnectionGetsTheWholePolicyAndNoLogLine) {
    logCapture logs;
    writePolicy("<cross-domain-policy>mine</cross-domain-policy>");
    for (int i = 0; i < 3; ++i) {
        auto p = connect();
        std::string got;
        // First slice queues and waits writable, the second sends and ends.
        EXPECT_EQ(run(*p, got), 1);
        EXPECT_EQ(got, "<cross-domain-policy>mine</cross-domain-policy>");
    }
    EXPECT_TRUE(logs.texts().empty());
}

TEST_F(flashPolicyTest, WithoutPolicyFileTheBuiltInPolicyNamesThePorts) {
    gOptions.setOption("portbase", "8123");
    auto p = connect();
    std::string got;
    run(*p, got);
    EXPECT_NE(got.find("<allow-access-from domain=\"*\" to-ports=\"8123"), std::string::npos) << got;
}

TEST_F(flashPolicyTest, LargeReplyGoesOutOverSeveralSlices) {
    std::string big;
    // Numbered lines make a lost, repeated or swapped piece show up in the comparison.
    for (int i = 0; big.size() < 400000; ++i) big += "<!-- line " + std::to_string(i) + " -->\n";
    writePolicy(big);
    auto p = connect(4096);
    std::string got;
    // A short reply waits once, so more than two waits prove that sending was resumed.
    EXPECT_GT(run(*p, got), 2);
    EXPECT_EQ(got, big);
}

TEST_F(flashPolicyTest, ReplyIsCountedEvenWhenPeerLeavesFirst) {
    writePolicy(std::string(1000, 'p'));
    const uint64_t before = bandwidth::get(bandwidth::FLASH_POLICY_SENT);
    {
        auto p = connect();
        ::close(peer);
        // Marks the descriptor as closed, so that TearDown does not close it again.
        peer = -1;
        p->timeSlice();  // queues the reply
        // The peer is gone, so sending fails and the slice throws.
        EXPECT_THROW(p->timeSlice(), std::runtime_error);
    }
    // All 1000 bytes count although none was read. The counter is read only after the connection
    // object has been destroyed.
    EXPECT_EQ(bandwidth::get(bandwidth::FLASH_POLICY_SENT) - before, 1000u);
}

TEST_F(flashPolicyTest, DebugLinesOnlyWhenAskedFor) {
    logCapture logs;
    gOptions.setOption("flashpolicyserverdebug", "1");
    writePolicy("x");
    {
        auto p = connect();
        std::string got;
        run(*p, got);
    }
    for (const char* line : {"[DST 127.0.0.1] state_Prepare", "[DST 127.0.0.1] state_Send",
                             "[DST 127.0.0.1] state_Close", "[DST 127.0.0.1] ~protocol_FlashPolicyServer"})
        EXPECT_TRUE(logs.waitFor('D', line)) << line;
}

}  // namespace
