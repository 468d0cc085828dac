#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/hostResolver.h"
#include "support/hostsFileLookUps.h"
#include "support/processWatch.h"
#include "support/slowDns.h"

namespace {

using processWatch::eventually;
using processWatch::openDescriptors;
using processWatch::threads;

// Waits for the look-up's descriptor as a network thread would.
bool waitReadable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
}

// The threads before the resolver starts any, counted once a thread has
// been started: ThreadSanitizer starts one of its own beside the first.
int threadsBeforeHelpers() {
    std::thread([] {}).join();
    return threads();
}

// Waits for the answer as a network thread does: readable, then done(),
// after which the answer may be read.
bool answered(const hostResolver::lookup& l, int ms) { return waitReadable(l.descriptor(), ms) && l.done(); }

struct standIn {
    explicit standIn(hostResolver::resolveFunction fn) { hostResolver::setResolveFunction(std::move(fn)); }
    ~standIn() { hostResolver::setResolveFunction(nullptr); }
};

struct reverseStandIn {
    explicit reverseStandIn(hostResolver::resolveFunction fn) { hostResolver::setReverseFunction(std::move(fn)); }
    ~reverseStandIn() { hostResolver::setReverseFunction(nullptr); }
};

std::string slowName(int i) { return "slow" + std::to_string(i) + ".test"; }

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
    ASSERT_TRUE(answered(*good, 5000));
    ASSERT_TRUE(answered(*bad, 5000));
    EXPECT_EQ(good->address(), "10.1.2.3");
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
    ASSERT_TRUE(answered(*next, 5000));
    EXPECT_EQ(next->address(), "10.0.0.1");
}

TEST(HostResolver, NamesWhoseDnsDoesNotAnswerDelayOnlyThemselves) {
    slowStandIn dns;
    const int threadsBefore = threadsBeforeHelpers();
    const int descriptorsBefore = openDescriptors();
    // Relays to 63 names that never resolve, all of them still waiting, each
    // inside its own look-up: none waits for another to end.
    const int stuckCount = 63;
    ASSERT_LT(stuckCount, hostResolver::maxParallelLookUps);
    std::vector<std::shared_ptr<hostResolver::lookup>> stuck;
    for (int i = 0; i < stuckCount; ++i) stuck.push_back(hostResolver::start(slowName(i)));
    ASSERT_TRUE(dns.dns->waitForCalls(stuckCount)) << "names queued behind names that do not answer";
    auto good = hostResolver::start("directory.test");
    ASSERT_TRUE(answered(*good, 5000)) << "queued behind the names that do not answer";
    EXPECT_EQ(good->address(), "10.9.8.7");
    for (auto& l : stuck) EXPECT_FALSE(l->done());
    EXPECT_LE(threads(), threadsBefore + hostResolver::maxParallelLookUps);
    EXPECT_EQ(openDescriptors(), descriptorsBefore + stuckCount + 1);

    dns.dns->release();
    for (auto& l : stuck) {
        ASSERT_TRUE(answered(*l, 5000));
        EXPECT_EQ(l->address(), "10.9.8.7");
    }
    stuck.clear();
    good.reset();
    EXPECT_EQ(openDescriptors(), descriptorsBefore);
    // Helpers with nothing left to do end.
    EXPECT_TRUE(eventually([&] { return threads() <= threadsBefore; })) << threads() << " " << threadsBefore;
}

TEST(HostResolver, PastTheBoundANewNameFailsAtOnceAndIsNeverLookedUp) {
    slowStandIn dns;
    const int threadsBefore = threadsBeforeHelpers();
    std::vector<std::shared_ptr<hostResolver::lookup>> stuck;
    for (int i = 0; i < hostResolver::maxParallelLookUps; ++i) stuck.push_back(hostResolver::start(slowName(i)));
    ASSERT_TRUE(dns.dns->waitForCalls(hostResolver::maxParallelLookUps));

    // One name more: failed at once, as a name that cannot be resolved is,
    // and its caller tries again later; nothing waits in a queue.
    auto refused = hostResolver::start("one-more.test");
    ASSERT_TRUE(answered(*refused, 5000));
    EXPECT_EQ(refused->address(), "");
    EXPECT_EQ(refused->error(), hostResolver::tooManyLookUpsText);
    // A name already pending is joined, not refused.
    auto joined = hostResolver::start(slowName(0));
    EXPECT_FALSE(joined->done());
    // Given up, a name keeps its helper until its getaddrinfo returns.
    stuck[1].reset();
    auto stillRefused = hostResolver::start("one-more.test");
    ASSERT_TRUE(answered(*stillRefused, 5000));
    EXPECT_EQ(stillRefused->error(), hostResolver::tooManyLookUpsText);
    EXPECT_LE(threads(), threadsBefore + hostResolver::maxParallelLookUps);

    // One name answered: its helper takes the next name.
    dns.dns->release(slowName(2));
    ASSERT_TRUE(answered(*stuck[2], 5000));
    auto next = hostResolver::start("next.test");
    ASSERT_TRUE(answered(*next, 5000));
    EXPECT_EQ(next->address(), "10.9.8.7");
    EXPECT_EQ(dns.dns->callsFor("one-more.test"), 0);
    EXPECT_EQ(dns.dns->calls(), hostResolver::maxParallelLookUps + 1);

    dns.dns->release();
    ASSERT_TRUE(answered(*joined, 5000));
    EXPECT_EQ(joined->address(), "10.9.8.7");
    EXPECT_TRUE(eventually([&] { return threads() <= threadsBefore; })) << threads() << " " << threadsBefore;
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
        ASSERT_TRUE(answered(*l, 5000));
        EXPECT_EQ(l->address(), "10.9.8.7");
    }
    EXPECT_EQ(dns.dns->callsFor("slow-directory.test"), 1);
    // Once answered, the name is looked up afresh.
    auto again = hostResolver::start("slow-directory.test");
    ASSERT_TRUE(answered(*again, 5000));
    EXPECT_EQ(dns.dns->callsFor("slow-directory.test"), 2);
}

TEST(HostResolver, RealLookUpOfTheHostsFile) {
    const hostsFileLookUps::systemLookUps real;
    auto l = hostResolver::start("localhost");
    ASSERT_TRUE(answered(*l, 10000));
    EXPECT_EQ(l->address(), "127.0.0.1");
}

TEST(HostResolver, ReverseLookUpsGiveTheNameOrFail) {
    standIn names([](const std::string&, std::string& error) -> std::string {
        error = "forward stand-in asked";
        return {};
    });
    std::shared_ptr<hostResolver::lookup> named, nameless, forward;
    {
        reverseStandIn ptr([](const std::string& address, std::string& error) -> std::string {
            if (address == "10.1.2.3") return "studio.test";
            error = "no name";
            return {};
        });
        named = hostResolver::startReverse("10.1.2.3");
        nameless = hostResolver::startReverse("10.1.2.4");
        // The forward look-up of the same text is another look-up.
        forward = hostResolver::start("10.1.2.3");
        for (auto* l : {&named, &nameless, &forward}) ASSERT_TRUE(answered(**l, 5000));
    }
    EXPECT_EQ(named->name(), "studio.test");
    EXPECT_EQ(nameless->name(), "");
    EXPECT_EQ(nameless->error(), "no name");
    EXPECT_FALSE(nameless->refused());
    EXPECT_EQ(forward->error(), "forward stand-in asked");

    // The system's own, on the hosts file.
    const hostsFileLookUps::systemLookUps real;
    auto local = hostResolver::startReverse("127.0.0.1");
    ASSERT_TRUE(answered(*local, 10000));
    EXPECT_EQ(local->name(), "localhost");
}

// Peers whose PTR look-ups do not answer take the same helpers as names do,
// joined per address, given back when dropped; but never so many that the
// server's own names (relays, the directory) find none.
TEST(HostResolver, ReverseLookUpsAreJoinedAndLeaveHelpersToTheNames) {
    slowStandIn dns;
    reverseStandIn ptr([d = dns.dns](const std::string& address, std::string&) -> std::string {
        d->resolve("slow-" + address);
        return "peer-" + address + ".test";
    });
    const int descriptorsBefore = openDescriptors();
    std::vector<std::shared_ptr<hostResolver::lookup>> peers;
    for (int i = 0; i < hostResolver::maxParallelReverseLookUps; ++i)
        peers.push_back(hostResolver::startReverse("10.0.0." + std::to_string(i + 1)));
    ASSERT_TRUE(dns.dns->waitForCalls(hostResolver::maxParallelReverseLookUps));

    auto onePeerMore = hostResolver::startReverse("10.0.1.1");
    ASSERT_TRUE(answered(*onePeerMore, 5000));
    EXPECT_TRUE(onePeerMore->refused());
    EXPECT_EQ(hostResolver::startReverse("10.0.1.1", [](const std::string&, const std::string&) {}), nullptr);
    auto relay = hostResolver::start("relay.test");
    ASSERT_TRUE(answered(*relay, 5000));
    EXPECT_EQ(relay->address(), "10.9.8.7");
    auto joined = hostResolver::startReverse("10.0.0.1");
    EXPECT_FALSE(joined->done());
    EXPECT_EQ(dns.dns->calls(), hostResolver::maxParallelReverseLookUps + 1);

    // Peers gone before their names came: descriptors back at once (held
    // still: the first peer's, the joined one's, the refused one's and the
    // relay's); their helpers stay until the PTR look-ups return.
    for (size_t i = 1; i < peers.size(); ++i) peers[i].reset();
    EXPECT_EQ(openDescriptors(), descriptorsBefore + 4);
    auto stillRefused = hostResolver::startReverse("10.0.1.2");
    ASSERT_TRUE(answered(*stillRefused, 5000));
    EXPECT_TRUE(stillRefused->refused());

    dns.dns->release();
    for (auto* l : {&peers[0], &joined}) {
        ASSERT_TRUE(answered(**l, 5000));
        EXPECT_EQ((*l)->name(), "peer-10.0.0.1.test");
    }
    EXPECT_EQ(dns.dns->callsFor("slow-10.0.0.1"), 1);
    EXPECT_EQ(dns.dns->callsFor("slow-10.0.1.1"), 0);
}

// The table of peers' names keeps many look-ups and waits for none: each is
// answered through a call, and holds no descriptor in flight or after.
TEST(HostResolver, ReverseLookUpsAnsweredThroughACallHoldNoDescriptor) {
    slowStandIn dns;
    reverseStandIn ptr([d = dns.dns](const std::string& address, std::string& error) -> std::string {
        d->resolve("slow-" + address);
        if (address == "10.0.2.3") return {};  // the address itself, as getnameinfo gives it
        if (address == "10.0.2.4") error = "Temporary failure in name resolution";
        return address == "10.0.2.4" ? std::string() : "peer-" + address + ".test";
    });
    struct answers {
        std::mutex m;
        std::map<std::string, std::pair<std::string, std::string>> got;  // name and error
        int calls = 0;
    };
    const auto seen = std::make_shared<answers>();
    const auto call = [seen](const std::string& address) {
        return [seen, address](const std::string& name, const std::string& error) {
            std::lock_guard<std::mutex> hold(seen->m);
            seen->got[address] = {name, error};
            ++seen->calls;
        };
    };
    const int descriptorsBefore = openDescriptors();
    std::vector<std::shared_ptr<hostResolver::lookup>> called;
    for (const char* address : {"10.0.2.1", "10.0.2.2", "10.0.2.3", "10.0.2.4"})
        called.push_back(hostResolver::startReverse(address, call(address)));
    auto polled = hostResolver::startReverse("10.0.2.1");  // joins the first
    ASSERT_TRUE(dns.dns->waitForCalls(4));
    EXPECT_EQ(dns.dns->calls(), 4);
    EXPECT_EQ(openDescriptors(), descriptorsBefore + 1) << "only the polled look-up's";
    called[1].reset();  // given up before its answer: never called

    dns.dns->release();
    ASSERT_TRUE(answered(*polled, 5000));
    EXPECT_EQ(polled->name(), "peer-10.0.2.1.test");
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> hold(seen->m);
        return seen->calls == 3;
    }));
    using got = std::pair<std::string, std::string>;
    std::lock_guard<std::mutex> hold(seen->m);
    EXPECT_EQ(seen->got["10.0.2.1"], got("peer-10.0.2.1.test", ""));
    EXPECT_EQ(seen->got.count("10.0.2.2"), 0u);
    EXPECT_EQ(seen->got["10.0.2.3"], got("", hostResolver::noNameText));
    EXPECT_EQ(seen->got["10.0.2.4"], got("", "Temporary failure in name resolution"));
    polled.reset();
    EXPECT_EQ(openDescriptors(), descriptorsBefore);
}

TEST(HostResolver, FailureTextTellsARefusalFromAnUnknownName) {
    std::shared_ptr<hostResolver::lookup> refused;
    {
        fullResolver full;
        ASSERT_TRUE(full.full);
        refused = hostResolver::start("one-more.test");
        ASSERT_TRUE(refused->done());
        full.release();
    }
    standIn s([](const std::string&, std::string& error) -> std::string {
        error = "Name or service not known";
        return {};
    });
    auto unknown = hostResolver::start("unknown.test");
    ASSERT_TRUE(answered(*unknown, 5000));

    struct Case {
        const hostResolver::lookup& l;
        const char* host;
        const char* want;
    } cases[] = {
        {*refused, "", "Host address not looked up: too many names are being looked up at once"},
        {*refused, "yp.test", "Host address of yp.test not looked up: too many names are being looked up at once"},
        {*unknown, "", "Could not resolve host address"},
        {*unknown, "yp.test", "Could not resolve host address yp.test"},
    };
    for (const auto& c : cases) EXPECT_EQ(hostResolver::failureText(c.l, c.host), c.want) << c.host;
}
