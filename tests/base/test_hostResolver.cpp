#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/hostResolver.h"
#include "support/hostsFileLookUps.h"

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

// A DNS that does not answer names beginning with "slow" until released,
// answers every other name at once, and counts what it was asked. Held
// through a shared pointer by the stand-in, so a helper still inside it when
// the test ends finds it alive.
struct slowDns {
    std::mutex m;
    std::condition_variable cv;
    bool released = false;
    std::map<std::string, int> asked;

    std::string resolve(const std::string& host) {
        std::unique_lock<std::mutex> hold(m);
        ++asked[host];
        if (host.rfind("slow", 0) == 0) cv.wait(hold, [this] { return released; });
        return "10.9.8.7";
    }
    void release() {
        std::lock_guard<std::mutex> hold(m);
        released = true;
        cv.notify_all();
    }
    int calls() {
        std::lock_guard<std::mutex> hold(m);
        int n = 0;
        for (const auto& [host, count] : asked) n += count;
        return n;
    }
    int callsFor(const std::string& host) {
        std::lock_guard<std::mutex> hold(m);
        return asked[host];
    }
    // Waits until n look-ups are inside the stand-in at the same time or before.
    bool waitForCalls(int n) {
        for (int i = 0; i < 500; ++i) {
            if (calls() >= n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
};

struct slowStandIn {
    std::shared_ptr<slowDns> dns = std::make_shared<slowDns>();
    standIn s{[d = dns](const std::string& host, std::string&) { return d->resolve(host); }};
    ~slowStandIn() { dns->release(); }
};

int openDescriptors() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (!d) return -1;
    while (readdir(d)) ++n;
    closedir(d);
    return n;
}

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
    // The caller gives up while the look-up runs; its answer reaches nobody.
    slow.reset();
    auto next = hostResolver::start("next.test");
    ASSERT_TRUE(waitReadable(next->descriptor(), 5000));
    EXPECT_EQ(next->address(), "10.0.0.1");
}

TEST(HostResolver, NamesWhoseDnsDoesNotAnswerDelayOnlyThemselves) {
    slowStandIn dns;
    // Relays to names that never resolve, all of them still waiting.
    std::vector<std::shared_ptr<hostResolver::lookup>> stuck;
    for (int i = 0; i < hostResolver::maxParallelLookUps - 1; ++i)
        stuck.push_back(hostResolver::start("slow" + std::to_string(i) + ".test"));
    ASSERT_TRUE(dns.dns->waitForCalls(hostResolver::maxParallelLookUps - 1));
    auto good = hostResolver::start("directory.test");
    ASSERT_TRUE(waitReadable(good->descriptor(), 5000)) << "queued behind the names that do not answer";
    EXPECT_EQ(good->address(), "10.9.8.7");
    for (auto& l : stuck) EXPECT_FALSE(l->done());
}

TEST(HostResolver, AGivenUpLookUpIsNeverLookedUp) {
    slowStandIn dns;
    // Far more names than helpers; every helper is stuck on one of them
    // when their callers give them all up.
    std::vector<std::shared_ptr<hostResolver::lookup>> given;
    for (int i = 0; i < 50; ++i) given.push_back(hostResolver::start("slow" + std::to_string(i) + ".test"));
    ASSERT_TRUE(dns.dns->waitForCalls(hostResolver::maxParallelLookUps));
    given.clear();
    dns.dns->release();
    auto good = hostResolver::start("good.test");
    ASSERT_TRUE(waitReadable(good->descriptor(), 5000));
    EXPECT_EQ(good->address(), "10.9.8.7");
    // Only the look-ups already under way when they were given up ran.
    EXPECT_EQ(dns.dns->calls(), hostResolver::maxParallelLookUps + 1);
}

TEST(HostResolver, AbandonedLookUpsGiveTheirDescriptorsBackAtOnce) {
    slowStandIn dns;
    auto first = hostResolver::start("slow-first.test");  // starts the helpers
    ASSERT_TRUE(dns.dns->waitForCalls(1));
    const int before = openDescriptors();
    ASSERT_GT(before, 0);
    // A DNS that does not answer, and callers that give up on every name:
    // the running ones and the queued ones alike.
    for (int i = 0; i < 500; ++i) hostResolver::start("slow" + std::to_string(i % 40) + ".test");
    EXPECT_EQ(openDescriptors(), before);
    first.reset();
    EXPECT_EQ(openDescriptors(), before - 1);
}

TEST(HostResolver, LookUpsOfOneNameAreJoined) {
    slowStandIn dns;
    // Reload after reload asks for the directory host while its look-up
    // still runs: one look-up answers every caller that still waits.
    std::vector<std::shared_ptr<hostResolver::lookup>> waiting;
    for (int i = 0; i < 200; ++i) {
        auto l = hostResolver::start("slow-directory.test");
        if (i % 2 == 0) waiting.push_back(l);  // the others are dropped again
    }
    ASSERT_TRUE(dns.dns->waitForCalls(1));
    dns.dns->release();
    for (auto& l : waiting) {
        ASSERT_TRUE(waitReadable(l->descriptor(), 5000));
        EXPECT_EQ(l->address(), "10.9.8.7");
    }
    EXPECT_EQ(dns.dns->callsFor("slow-directory.test"), 1);
    // Once answered, the name is looked up afresh.
    auto again = hostResolver::start("slow-directory.test");
    ASSERT_TRUE(waitReadable(again->descriptor(), 5000));
    EXPECT_EQ(dns.dns->callsFor("slow-directory.test"), 2);
}

TEST(HostResolver, RealLookUpOfTheHostsFile) {
    const hostsFileLookUps::systemLookUps real;
    auto l = hostResolver::start("localhost");
    ASSERT_TRUE(waitReadable(l->descriptor(), 10000));
    ASSERT_TRUE(l->done());
    EXPECT_EQ(l->address(), "127.0.0.1");
}
