#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <thread>

#include "base/hostResolver.h"

namespace {

// Waits for the look-up's descriptor as a network thread would.
bool waitReadable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
}

struct standIn {
    explicit standIn(hostResolver::resolveFunction fn) { hostResolver::setResolveFunction(std::move(fn)); }
    ~standIn() { hostResolver::setResolveFunction(nullptr); }
};

}  // namespace

TEST(HostResolver, DottedAddresses) {
    EXPECT_TRUE(hostResolver::isDottedIPv4("127.0.0.1"));
    EXPECT_TRUE(hostResolver::isDottedIPv4("0.0.0.0"));
    for (const char* no : {"", "1x.example", "256.1.1.1", "1.2.3", "localhost", "1.2.3.4 ", "::1"})
        EXPECT_FALSE(hostResolver::isDottedIPv4(no)) << no;
}

TEST(HostResolver, AnswerArrivesThroughTheDescriptor) {
    standIn s([](const std::string& host, std::string& error) -> std::string {
        if (host == "good.test") return "10.1.2.3";
        error = "Name or service not known";
        return {};
    });
    auto good = hostResolver::start("good.test");
    auto bad = hostResolver::start("bad.test");
    ASSERT_TRUE(waitReadable(good->descriptor(), 5000));
    ASSERT_TRUE(waitReadable(bad->descriptor(), 5000));
    EXPECT_TRUE(good->done());
    EXPECT_EQ(good->address(), "10.1.2.3");
    EXPECT_TRUE(bad->done());
    EXPECT_EQ(bad->address(), "");
    EXPECT_EQ(bad->error(), "Name or service not known");
}

TEST(HostResolver, LateAnswerNeitherBlocksNorOutlivesItsCaller) {
    standIn s([](const std::string&, std::string&) -> std::string {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        return "10.0.0.1";
    });
    const auto t0 = std::chrono::steady_clock::now();
    auto slow = hostResolver::start("slow.test");
    EXPECT_FALSE(slow->done());
    EXPECT_FALSE(waitReadable(slow->descriptor(), 50));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
    // The caller gives up: the answer comes to an object nobody holds but the queue.
    slow.reset();
    auto next = hostResolver::start("next.test");
    ASSERT_TRUE(waitReadable(next->descriptor(), 5000));
    EXPECT_EQ(next->address(), "10.0.0.1");
}

TEST(HostResolver, RealLookUpOfTheHostsFile) {
    auto l = hostResolver::start("localhost");
    ASSERT_TRUE(waitReadable(l->descriptor(), 10000));
    ASSERT_TRUE(l->done());
    EXPECT_EQ(l->address(), "127.0.0.1");
}
