#include "server/threadedRunner.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <numeric>
#include <random>
#include <stdexcept>
#include <thread>

#include "server/ringBuffer.h"
#include "server/signalPipe.h"
#include "support/logCapture.h"

namespace {

using clock_type = std::chrono::steady_clock;

bool waitUntil(const std::function<bool()>& cond, int ms = 3000) {
    const auto until = clock_type::now() + std::chrono::milliseconds(ms);
    while (clock_type::now() < until) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return cond();
}

// A runnable whose every slice is a test-supplied function; it counts its
// slices and reports its deletion.
struct probe : runnable {
    using sliceFn = std::function<timeSliceResult(probe&)>;
    probe(sliceFn f, std::atomic<int>* deleted = nullptr) : fn(std::move(f)), deletedCount(deleted) {}
    ~probe() override {
        if (deletedCount) ++*deletedCount;
    }
    timeSliceResult timeSlice() override {
        ++slices;
        return fn(*this);
    }
    uniString::utf8 name() const override { return "probe"; }

    sliceFn fn;
    std::atomic<int>* deletedCount;
    std::atomic<int> slices{0};
};

runnable::timeSliceResult waitFor(int seconds, int microseconds = 0) {
    runnable::timeSliceResult r;
    r.timeout(seconds, microseconds);
    return r;
}

// Reads whatever fd holds, then waits for more (30 s at most).
runnable::timeSliceResult drainAndWaitOn(int fd) {
    char c;
    while (::read(fd, &c, 1) == 1) {
    }
    runnable::timeSliceResult r;
    r.read(fd);
    r.timeout(30);
    return r;
}

// A started runner, stopped and joined at the end of the test.
struct runningRunner {
    threadedRunner r;
    runningRunner() { r.start(); }
    ~runningRunner() {
        r.stop(true);
        r.join();
    }
};

TEST(ThreadedRunner, ScheduleGoesToLeastLoadedFirstOnTies) {
    // Not started: the runnables stay pending, which is what load counts.
    auto a = std::make_unique<threadedRunner>();
    auto b = std::make_unique<threadedRunner>();
    auto c = std::make_unique<threadedRunner>();
    std::vector<threadedRunner*> inOrder = {a.get(), b.get(), c.get()};
    std::sort(inOrder.begin(), inOrder.end(), std::less<threadedRunner*>());

    std::atomic<int> deleted{0};
    auto idle = [](probe&) { return runnable::timeSliceResult(); };
    ASSERT_TRUE(threadedRunner::scheduleRunnable(new probe(idle, &deleted)));
    EXPECT_EQ(inOrder[0]->load(), 1u) << "a tie goes to the first runner in registry order";
    EXPECT_EQ(inOrder[1]->load() + inOrder[2]->load(), 0u);
    ASSERT_TRUE(threadedRunner::scheduleRunnable(new probe(idle, &deleted)));
    ASSERT_TRUE(threadedRunner::scheduleRunnable(new probe(idle, &deleted)));
    for (auto* t : inOrder) EXPECT_EQ(t->load(), 1u);

    // A stopping runner refuses; the least loaded of the others takes it.
    inOrder[0]->stop(true);
    ASSERT_TRUE(threadedRunner::scheduleRunnable(new probe(idle, &deleted)));
    EXPECT_EQ(inOrder[0]->load(), 1u);
    EXPECT_EQ(inOrder[1]->load(), 2u);

    // None accepts: the caller keeps the runnable.
    for (auto* t : inOrder) t->stop(true);
    probe orphan(idle);
    EXPECT_FALSE(threadedRunner::scheduleRunnable(&orphan));
    EXPECT_FALSE(inOrder[0]->addRunnable(nullptr));

    // Runnables never taken over by a thread are deleted with their runner.
    a.reset();
    b.reset();
    c.reset();
    EXPECT_EQ(deleted.load(), 4);
}

// Listeners gather on one runner until it holds gatherLimit of them, of any
// stream; other work still goes by load.
TEST(ThreadedRunner, ScheduleGathersKeysUntilTheirRunnerIsFull) {
    struct keyed : probe {
        keyed(size_t k, std::atomic<int>* deleted) : probe([](probe&) { return runnable::timeSliceResult(); }, deleted), key(k) {}
        size_t gatherKey() const override { return key; }
        size_t key;
    };
    std::atomic<int> deleted{0};
    std::vector<std::unique_ptr<threadedRunner>> runners;
    for (int i = 0; i < 3; ++i) runners.push_back(std::make_unique<threadedRunner>());
    auto holding = [&](size_t key) {
        std::vector<unsigned> n;
        for (auto& t : runners) n.push_back(t->gathered(key));
        return n;
    };
    auto total = [&](size_t runner) {
        unsigned n = 0;
        runners[runner]->gathered(0, &n);
        return n;
    };
    ASSERT_TRUE(threadedRunner::scheduleRunnable(new probe([](probe&) { return runnable::timeSliceResult(); }, &deleted)));
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(threadedRunner::scheduleRunnable(new keyed(7, &deleted)));
    const auto seven = holding(7);
    EXPECT_EQ(std::count(seven.begin(), seven.end(), 10u), 1) << "one runner holds the key's ten";
    // Another key joins the runner gathering the first one while it has
    // room, so small streams share a thread as one large stream does.
    ASSERT_TRUE(threadedRunner::scheduleRunnable(new keyed(9, &deleted)));
    const auto nine = holding(9);
    for (size_t i = 0; i < runners.size(); ++i) {
        EXPECT_EQ(nine[i], seven[i] ? 1u : 0u);
    }
    // Filled in turn by both keys, as listeners of many streams connect.
    const size_t full = std::find(seven.begin(), seven.end(), 10u) - seven.begin();
    for (size_t k = 0; total(full) < threadedRunner::gatherLimit; ++k)
        ASSERT_TRUE(threadedRunner::scheduleRunnable(new keyed(k % 2 ? 7 : 9, &deleted)));
    const unsigned placed = threadedRunner::gatherLimit + 1;  // and the unkeyed probe
    // Full: the next of either key goes to one other runner, not the full one.
    const auto sevenBefore = holding(7), nineBefore = holding(9);
    ASSERT_TRUE(threadedRunner::scheduleRunnable(new keyed(7, &deleted)));
    ASSERT_TRUE(threadedRunner::scheduleRunnable(new keyed(9, &deleted)));
    EXPECT_EQ(total(full), threadedRunner::gatherLimit);
    const auto after = holding(7), nineAfter = holding(9);
    EXPECT_EQ(after[full], sevenBefore[full]);
    EXPECT_EQ(nineAfter[full], nineBefore[full]);
    size_t filling = runners.size();
    for (size_t i = 0; i < runners.size(); ++i)
        if (i != full && after[i]) filling = i;
    ASSERT_NE(filling, runners.size());
    EXPECT_EQ(nineAfter[filling], 1u) << "the second key follows the first to the runner now filling";
    // A new key passes the full runner by and joins the one filling now.
    ASSERT_TRUE(threadedRunner::scheduleRunnable(new keyed(11, &deleted)));
    const auto eleven = holding(11);
    for (size_t i = 0; i < runners.size(); ++i) {
        EXPECT_EQ(eleven[i], i == filling ? 1u : 0u);
    }
    runners.clear();
    EXPECT_EQ(deleted.load(), static_cast<int>(placed) + 3);
}

TEST(ThreadedRunner, WakesOnScheduleAndOnStop) {
    std::atomic<int> deleted{0};
    auto t = std::make_unique<threadedRunner>();
    t->start();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // now waiting with no time limit

    auto* p = new probe([](probe&) { return runnable::timeSliceResult(); }, &deleted);
    const auto scheduled = clock_type::now();
    ASSERT_TRUE(t->addRunnable(p));
    ASSERT_TRUE(waitUntil([&] { return p->slices.load() > 0; }, 2000)) << "scheduling did not wake the runner";
    EXPECT_LT(clock_type::now() - scheduled, std::chrono::milliseconds(1000));

    // The probe asks for no limit, so only the stop request can end this wait.
    const auto stopped = clock_type::now();
    t->stop(true);
    t->join();
    EXPECT_LT(clock_type::now() - stopped, std::chrono::milliseconds(1000));
    EXPECT_EQ(deleted.load(), 1) << "a stopped runner deletes its runnables";
    // Refused: the caller still owns it.
    probe refused([](probe&) { return runnable::timeSliceResult(); }, &deleted);
    EXPECT_FALSE(t->addRunnable(&refused));
    t.reset();
    EXPECT_EQ(deleted.load(), 1);
}

TEST(ThreadedRunner, ShortestTimeoutBoundsTheWait) {
    runningRunner t;
    auto* slow = new probe([](probe&) { return waitFor(30); });
    auto* fast = new probe([](probe&) { return waitFor(0, 100000); });
    auto* none = new probe([](probe&) { return waitFor(0); });  // no limit: must not cut the others'
    ASSERT_TRUE(t.r.addRunnable(slow));
    ASSERT_TRUE(t.r.addRunnable(none));
    ASSERT_TRUE(t.r.addRunnable(fast));
    ASSERT_TRUE(waitUntil([&] { return fast->slices.load() > 0; }));
    const int start = fast->slices.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    const int passes = fast->slices.load() - start;
    // About 8 passes of 100 ms; far fewer means the 30 s wait won, far more
    // means the wait was not bounded at all but spun.
    EXPECT_GE(passes, 3);
    EXPECT_LE(passes, 20);
    // The others' waits are not over: the passes the fast one ends leave them be.
    EXPECT_EQ(slow->slices.load(), 1);
    EXPECT_EQ(none->slices.load(), 1);
}

TEST(ThreadedRunner, RunAgainAndDoneAreHonoured) {
    runningRunner t;
    std::atomic<int> deleted{0};
    // Three slices back to back, then done.
    auto* again = new probe(
        [](probe& self) {
            runnable::timeSliceResult r;
            if (self.slices.load() < 3) r.runAgain();
            else r.done();
            return r;
        },
        &deleted);
    // Done and run-again together: done wins, it is never sliced again.
    auto* both = new probe(
        [](probe&) {
            runnable::timeSliceResult r;
            r.done();
            r.runAgain();
            return r;
        },
        &deleted);
    ASSERT_TRUE(t.r.addRunnable(again));
    ASSERT_TRUE(t.r.addRunnable(both));
    ASSERT_TRUE(waitUntil([&] { return deleted.load() == 2; }));
    EXPECT_EQ(t.r.load(), 0u);
}

TEST(ThreadedRunner, ThrowingRunnableIsLoggedAndDeleted) {
    logCapture log;
    runningRunner t;
    std::atomic<int> deleted{0};
    std::atomic<int> healthySlices{0};
    auto* loud = new probe([](probe&) -> runnable::timeSliceResult { throw std::runtime_error("[SRC 1.2.3.4] boom"); },
                           &deleted);
    auto* quiet = new probe([](probe&) -> runnable::timeSliceResult { throw std::runtime_error(""); }, &deleted);
    auto* healthy = new probe(
        [&](probe&) {
            ++healthySlices;
            return waitFor(0, 20000);
        },
        &deleted);
    ASSERT_TRUE(t.r.addRunnable(loud));
    ASSERT_TRUE(t.r.addRunnable(quiet));
    ASSERT_TRUE(t.r.addRunnable(healthy));
    ASSERT_TRUE(waitUntil([&] { return deleted.load() == 2; }));
    const int before = healthySlices.load();
    ASSERT_TRUE(waitUntil([&] { return healthySlices.load() > before + 2; })) << "the thread went on";
    log.flush();
    const auto lines = log.lines();
    int errors = 0;
    for (const auto& l : lines)
        if (l.type == 'E') {
            ++errors;
            EXPECT_EQ(l.text, "[SRC 1.2.3.4] boom") << "logged unchanged, no prefix added";
        }
    EXPECT_EQ(errors, 1) << "an empty text ends without a line";
}

struct notAStdException {};

TEST(ThreadedRunner, UnknownExceptionEndsThreadAndLeavesRegistry) {
    logCapture log;
    std::atomic<int> deleted{0};
    auto dying = std::make_unique<threadedRunner>();
    dying->start();
    auto* bad = new probe([](probe&) -> runnable::timeSliceResult { throw notAStdException(); }, &deleted);
    auto* bystander = new probe([](probe&) { return waitFor(1); }, &deleted);
    ASSERT_TRUE(dying->addRunnable(bystander));
    ASSERT_TRUE(dying->addRunnable(bad));
    ASSERT_TRUE(waitUntil([&] { return deleted.load() == 2; })) << "the thread deletes all it held";
    EXPECT_TRUE(log.waitFor('E', "[THREADRUNNER] Unknown exception"));

    // Nothing more goes to the dead thread: a live runner gets it.
    runningRunner live;
    auto* next = new probe([](probe&) { return waitFor(1); });
    ASSERT_TRUE(threadedRunner::scheduleRunnable(next));
    EXPECT_TRUE(waitUntil([&] { return next->slices.load() > 0; }));
    probe refused([](probe&) { return waitFor(1); });
    EXPECT_FALSE(dying->addRunnable(&refused));
    dying.reset();
}

// Descriptors far above select()'s 1024 must work: a listener holds several.
TEST(ThreadedRunner, TwoThousandSocketsOnOneRunner) {
    constexpr int kSockets = 2000;
    rlimit rl{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    if (rl.rlim_cur < 2 * kSockets + 100) {
        rlimit raised = rl;
        raised.rlim_cur = std::min<rlim_t>(rl.rlim_max, 2 * kSockets + 200);
        setrlimit(RLIMIT_NOFILE, &raised);
        getrlimit(RLIMIT_NOFILE, &raised);
        if (raised.rlim_cur < 2 * kSockets + 100) GTEST_SKIP() << "descriptor limit too low";
    }

    std::vector<int> peers;
    std::atomic<int> got{0};
    std::atomic<int> deleted{0};
    int highest = 0;
    runningRunner t;
    for (int i = 0; i < kSockets; ++i) {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
        highest = std::max(highest, sv[0]);
        peers.push_back(sv[1]);
        const int fd = sv[0];
        ASSERT_TRUE(t.r.addRunnable(new probe(
            [fd, &got](probe&) {
                runnable::timeSliceResult r;
                char c;
                if (::read(fd, &c, 1) == 1) {
                    ++got;
                    ::close(fd);
                    r.done();
                } else {
                    r.read(fd);
                }
                return r;
            },
            &deleted)));
    }
    ASSERT_GT(highest, 1024);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(got.load(), 0) << "nothing was readable yet";
    for (int p : peers) ASSERT_EQ(::write(p, "x", 1), 1);
    EXPECT_TRUE(waitUntil([&] { return deleted.load() == kSockets; }, 10000));
    EXPECT_EQ(got.load(), kSockets);
    for (int p : peers) ::close(p);
}

// Readers that sleep on the runner's shared wake-up line with no time-out:
// a lost wake-up leaves one of them behind for good. Each checks every byte.
TEST(ThreadedRunner, SharedWakeUpLineLosesNoWakeUp) {
    ringBuffer ring;
    ring.allocate(1 << 20);
    constexpr int readers = 40;
    struct reader {
        signalPipe pipe;
        bool registered = false;
        std::atomic<uint32_t> pos{0};
        std::atomic<bool> shared{false};
        std::atomic<uint64_t> bad{0};
    };
    std::vector<std::unique_ptr<reader>> rs;
    auto pattern = [](uint32_t p) { return static_cast<uint8_t>((p * 2654435761u) >> 24); };
    {
        runningRunner run;
        for (int i = 0; i < readers; ++i) {
            rs.push_back(std::make_unique<reader>());
            reader* me = rs.back().get();
            ASSERT_TRUE(run.r.addRunnable(new probe([me, &ring, pattern](probe&) {
                me->pipe.shareThreadLine();
                me->shared = me->pipe.shared();
                runnable::timeSliceResult r;
                if (!(me->registered && !me->pipe.signalled())) {
                    me->pipe.clear();  // before the read, never after
                    uint8_t buf[4096];
                    size_t got = 0;
                    uint32_t pos = me->pos.load();
                    while (ring.copyOut(pos, buf, sizeof buf, got) == ringBuffer::readStatus::data) {
                        for (size_t k = 0; k < got; ++k)
                            if (buf[k] != pattern(pos + static_cast<uint32_t>(k))) ++me->bad;
                        pos += static_cast<uint32_t>(got);
                    }
                    me->pos = pos;
                    if (!me->registered) {
                        ring.waitForData(&me->pipe, pos);
                        me->registered = !me->pipe.signalled();
                    }
                }
                r.read(me->pipe.readFd());
                return r;
            })));
        }
        uint32_t pos = 0;
        std::vector<uint8_t> chunk(800);
        for (int w = 0; w < 400; ++w) {
            const size_t n = 1 + (w * 37) % chunk.size();
            for (size_t k = 0; k < n; ++k) chunk[k] = pattern(pos + static_cast<uint32_t>(k));
            ring.write(chunk.data(), n, true);
            ring.wakeWaiters();
            pos += static_cast<uint32_t>(n);
            if (w % 8 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
            const uint32_t end = pos;
            if (w % 100 == 99) {
                ASSERT_TRUE(waitUntil([&] {
                    return std::all_of(rs.begin(), rs.end(), [end](const auto& x) { return x->pos.load() == end; });
                })) << "a reader slept through a write";
            }
        }
        for (const auto& x : rs) {
            EXPECT_TRUE(x->shared.load());
            EXPECT_EQ(x->bad.load(), 0u);
        }
        for (const auto& x : rs) ring.removeWaiter(&x->pipe);
    }
}

// Idle connections cost nothing: a pass slices only what is ready.
TEST(ThreadedRunner, IdleRunnablesAreLeftAloneWhileOthersAreBusy) {
    constexpr int idle = 200;
    runningRunner t;
    std::vector<std::pair<int, int>> pairs;
    std::vector<probe*> idles;
    for (int i = 0; i < idle; ++i) {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
        pairs.emplace_back(sv[0], sv[1]);
        const int fd = sv[0];
        idles.push_back(new probe([fd](probe&) { return drainAndWaitOn(fd); }));
        ASSERT_TRUE(t.r.addRunnable(idles.back()));
    }
    auto* busy = new probe([](probe&) { return waitFor(0, 2000); });
    ASSERT_TRUE(t.r.addRunnable(busy));
    ASSERT_TRUE(waitUntil([&] { return busy->slices.load() > 50; }));
    for (probe* p : idles) EXPECT_EQ(p->slices.load(), 1) << "sliced though neither ready nor due";

    // The one whose descriptor turns ready is sliced, and only it.
    ASSERT_EQ(::write(pairs[7].second, "x", 1), 1);
    ASSERT_TRUE(waitUntil([&] { return idles[7]->slices.load() == 2; }));
    const int passes = busy->slices.load();
    ASSERT_TRUE(waitUntil([&] { return busy->slices.load() > passes + 20; }));
    for (int i = 0; i < idle; ++i) EXPECT_EQ(idles[i]->slices.load(), i == 7 ? 2 : 1) << i;
    for (auto [a, b] : pairs) {
        ::close(a);
        ::close(b);
    }
}

// Several runnables may wait on one descriptor: each is sliced when it turns
// ready, and once the others stop waiting the last one still is.
TEST(ThreadedRunner, RunnablesSharingADescriptorAreAllSliced) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
    const int fd = sv[0];
    std::vector<probe*> ps;
    {
        runningRunner t;
        for (int i = 0; i < 3; ++i) {
            const bool stays = i == 2;
            // The first slice only waits: the byte that readies fd is for all.
            ps.push_back(new probe([fd, stays](probe& p) {
                if (p.slices.load() == 1) {
                    runnable::timeSliceResult r;
                    r.read(fd);
                    r.timeout(30);
                    return r;
                }
                return stays ? drainAndWaitOn(fd) : waitFor(30);
            }));
            ASSERT_TRUE(t.r.addRunnable(ps.back()));
        }
        ASSERT_TRUE(waitUntil([&] { return std::all_of(ps.begin(), ps.end(), [](probe* p) { return p->slices == 1; }); }));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_EQ(::write(sv[1], "x", 1), 1);
        ASSERT_TRUE(waitUntil([&] { return std::all_of(ps.begin(), ps.end(), [](probe* p) { return p->slices >= 2; }); }))
            << ps[0]->slices << " " << ps[1]->slices << " " << ps[2]->slices;
        ASSERT_EQ(::write(sv[1], "y", 1), 1);
        EXPECT_TRUE(waitUntil([&] { return ps[2]->slices >= 3; })) << "the last owner is not watched";
        EXPECT_EQ(ps[0]->slices, 2);
        EXPECT_EQ(ps[1]->slices, 2);
    }
    ::close(sv[0]);
    ::close(sv[1]);
}

// A runnable that closes its descriptor and gets the same number back for a
// new socket within one slice still wakes for the new one.
TEST(ThreadedRunner, ADescriptorNumberReusedWithinASliceIsWatchedAgain) {
    int first[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, first), 0);
    std::atomic<int> mine{first[0]}, peer{first[1]}, got{0};
    std::atomic<bool> reused{false};
    {
        runningRunner t;
        ASSERT_TRUE(t.r.addRunnable(new probe([&](probe&) {
            runnable::timeSliceResult r;
            char c;
            if (::read(mine, &c, 1) == 1 && ++got == 1) {
                ::close(mine);
                int next[2];
                if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, next) == 0) {
                    reused = next[0] == mine;
                    mine = next[0];
                    peer = next[1];
                }
            }
            r.read(mine);
            return r;
        })));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const int firstPeer = peer;
        ASSERT_EQ(::write(firstPeer, "x", 1), 1);
        ASSERT_TRUE(waitUntil([&] { return peer.load() != firstPeer; }));
        ::close(firstPeer);
        if (!reused) GTEST_SKIP() << "the number was not given back";
        ASSERT_EQ(::write(peer, "y", 1), 1);
        EXPECT_TRUE(waitUntil([&] { return got.load() == 2; })) << "the new socket is not watched";
    }
    ::close(mine);
    ::close(peer);
}

// A listener in miniature: reads the ring up to its end on every slice and
// then waits for its pipe, registered with the ring once (or again after
// every rejoinEvery-th slice, when that is set, leaving first).
struct ringReader {
    signalPipe pipe;
    uint32_t pos = 0;
    bool registered = false;
    unsigned slices = 0;
    std::atomic<uint32_t> seen{0};
    std::atomic<unsigned> laps{0};  // times it was overtaken and went on at the live edge

    runnable::timeSliceResult slice(ringBuffer& ring, unsigned rejoinEvery = 0) {
        pipe.shareThreadLine();
        pipe.clear();
        uint8_t buf[4096];
        size_t got = 0;
        ringBuffer::readStatus s;
        while ((s = ring.copyOut(pos, buf, sizeof buf, got)) == ringBuffer::readStatus::data)
            pos += static_cast<uint32_t>(got);
        if (s == ringBuffer::readStatus::lapped) {
            ++laps;
            pos = ring.writePos();
        }
        seen = pos;
        if (registered && rejoinEvery && ++slices % rejoinEvery == 0) {
            ring.removeWaiter(&pipe);
            registered = false;
        }
        if (!registered) {
            ring.waitForData(&pipe, pos);
            registered = !pipe.signalled();
        }
        runnable::timeSliceResult r;
        r.read(pipe.readFd());
        return r;
    }
};

// Listeners sleeping on the shared line are sliced when their own pipe is
// woken, gathered: many ring writes within a tick cost each of them about one
// slice a tick, and a runnable with no pipe is not sliced for them at all.
TEST(ThreadedRunner, WokenPipesSliceOnlyTheirOwnersOncePerTick) {
    ringBuffer ring;
    ring.allocate(1 << 16);
    constexpr int readers = 20;
    std::vector<std::unique_ptr<ringReader>> rs;
    std::vector<probe*> probes;
    runningRunner t;
    for (int i = 0; i < readers; ++i) {
        rs.push_back(std::make_unique<ringReader>());
        ringReader* me = rs.back().get();
        probes.push_back(new probe([me, &ring](probe&) { return me->slice(ring); }));
        ASSERT_TRUE(t.r.addRunnable(probes.back()));
    }
    auto* bystander = new probe([](probe&) { return waitFor(30); });
    ASSERT_TRUE(t.r.addRunnable(bystander));
    ASSERT_TRUE(waitUntil([&] { return ring.waiterCount() == readers; }));

    const int before = probes[0]->slices.load();
    constexpr int writes = 60;
    const uint8_t chunk[100] = {};
    const auto start = clock_type::now();
    for (int w = 0; w < writes; ++w) {
        ring.write(chunk, sizeof chunk, true);
        ring.wakeWaiters();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const double ticks = std::chrono::duration<double>(clock_type::now() - start).count() * 1e6 /
                         static_cast<double>(threadedRunner::wokenTick);
    const uint32_t end = ring.writePos();
    ASSERT_TRUE(waitUntil([&] {
        return std::all_of(rs.begin(), rs.end(), [end](const auto& x) { return x->seen.load() == end; });
    })) << "a woken reader was never sliced";
    for (probe* p : probes) {
        const int slices = p->slices.load() - before;
        EXPECT_GE(slices, 1);
        EXPECT_LE(slices, static_cast<int>(ticks) + 3) << "sliced per write, not per tick";
    }
    EXPECT_EQ(bystander->slices.load(), 1);
    for (const auto& x : rs) ring.removeWaiter(&x->pipe);
}

// A ring smaller than a tick of its stream (64 KiB at 1.5 MB/s holds 43 ms):
// the writes hurry the readers' thread before they could be lapped, so a
// reader that keeps up loses no byte to the tick.
TEST(ThreadedRunner, ARingSmallerThanATickLapsNoReaderThatKeepsUp) {
    ringBuffer ring;
    ring.allocate(1 << 16);
    constexpr int readers = 10;
    std::vector<std::unique_ptr<ringReader>> rs;
    runningRunner t;
    for (int i = 0; i < readers; ++i) {
        rs.push_back(std::make_unique<ringReader>());
        ringReader* me = rs.back().get();
        ASSERT_TRUE(t.r.addRunnable(new probe([me, &ring](probe&) { return me->slice(ring); })));
    }
    ASSERT_TRUE(waitUntil([&] { return ring.waiterCount() == readers; }));
    // 1500 bytes a millisecond for a second.
    const std::vector<uint8_t> chunk(1500, 0);
    const auto start = clock_type::now();
    for (int w = 1; w <= 1000; ++w) {
        ring.write(chunk.data(), chunk.size(), true);
        ring.wakeWaiters();
        std::this_thread::sleep_until(start + std::chrono::milliseconds(w));
    }
    const uint32_t end = ring.writePos();
    ASSERT_TRUE(waitUntil([&] {
        return std::all_of(rs.begin(), rs.end(), [end](const auto& x) { return x->seen.load() == end; });
    })) << "a reader never reached the last write";
    for (const auto& x : rs) EXPECT_EQ(x->laps.load(), 0u) << "a reader that keeps up was lapped";
    for (const auto& x : rs) ring.removeWaiter(&x->pipe);
}

// Two threads' listeners woken through their threads' groups while they
// join, leave and join again between writes that come at random moments:
// every one of them still reaches the last byte, so no wake-up is lost to
// a group changing under it.
TEST(ThreadedRunner, ListenersChangingTheirGroupMissNoWrite) {
    ringBuffer ring;
    ring.allocate(1 << 16);
    constexpr int perThread = 30;
    std::vector<std::unique_ptr<ringReader>> rs;
    auto threads = std::make_unique<std::array<runningRunner, 2>>();
    for (int i = 0; i < 2 * perThread; ++i) {
        rs.push_back(std::make_unique<ringReader>());
        ringReader* me = rs.back().get();
        // Every third slice leaves the group and joins it again.
        ASSERT_TRUE((*threads)[i % 2].r.addRunnable(new probe([me, &ring](probe&) { return me->slice(ring, 3); })));
    }
    std::mt19937 random(7);
    const uint8_t chunk[64] = {};
    for (int w = 0; w < 150; ++w) {
        ring.write(chunk, sizeof chunk, true);
        ring.wakeWaiters();
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 4000));
    }
    const uint32_t end = ring.writePos();
    EXPECT_TRUE(waitUntil([&] {
        return std::all_of(rs.begin(), rs.end(), [end](const auto& x) { return x->seen.load() == end; });
    })) << "a listener missed the last write";
    threads.reset();
    for (const auto& x : rs) ring.removeWaiter(&x->pipe);
    EXPECT_EQ(ring.waiterCount(), 0u);
}

// Runnables joining in batches while others leave, in random order, on one
// runner: each waits on a socket of its own with a long time-out, so a
// readiness marked on the wrong slot, or a slot lost when another left,
// leaves its byte unread. Every byte written reaches its own runnable, and
// every runnable told to leave is deleted.
TEST(ThreadedRunner, JoinsAndLeavesInAnyOrderKeepEveryRunnableOnItsOwnSlot) {
    struct member {
        int fd = -1;    // the runnable's end
        int peer = -1;  // the test's end
        int written = 0;
        std::atomic<int> got{0};
        std::atomic<bool> deleted{false};
    };
    // Owns its socket as a connection does: closed when it is deleted.
    struct connection : probe {
        connection(sliceFn f, member* m) : probe(std::move(f)), me(m) {}
        ~connection() override {
            ::close(me->fd);
            me->deleted = true;
        }
        member* me;
    };
    std::vector<std::unique_ptr<member>> ms;
    runningRunner t;
    auto join = [&] {
        auto m = std::make_unique<member>();
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv) != 0) return false;
        m->fd = sv[0];
        m->peer = sv[1];
        member* me = m.get();
        ms.push_back(std::move(m));
        return t.r.addRunnable(new connection(
            [me](probe&) {
                runnable::timeSliceResult r;
                char c;
                bool leave = false;
                while (::read(me->fd, &c, 1) == 1) {
                    ++me->got;
                    leave = leave || c == 'L';
                }
                if (leave) {
                    r.done();
                    return r;
                }
                r.read(me->fd);
                r.timeout(30);
                return r;
            },
            me));
    };
    // A byte to read; 'L' says to leave.
    auto poke = [](member* m, const char* what = "x") {
        ++m->written;
        return ::send(m->peer, what, 1, MSG_NOSIGNAL) == 1;
    };
    std::mt19937 random(11);
    std::vector<member*> live;
    std::vector<member*> gone;
    for (int round = 0; round < 40; ++round) {
        for (int i = 0; i < 25; ++i) {
            ASSERT_TRUE(join());
            live.push_back(ms.back().get());
        }
        std::shuffle(live.begin(), live.end(), random);
        // Some leave (a byte wakes them to find out), some are only poked.
        for (int i = 0; i < 15; ++i) {
            member* m = live.back();
            live.pop_back();
            ASSERT_TRUE(poke(m, "L"));
            gone.push_back(m);
        }
        for (int i = 0; i < 10; ++i) ASSERT_TRUE(poke(live[random() % live.size()]));
        if (round % 8 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    for (member* m : live) ASSERT_TRUE(poke(m));
    EXPECT_TRUE(waitUntil([&] {
        return std::all_of(gone.begin(), gone.end(), [](member* m) { return m->deleted.load(); });
    })) << "a runnable told to leave was not sliced";
    EXPECT_TRUE(waitUntil([&] {
        return std::all_of(ms.begin(), ms.end(), [](const auto& m) { return m->got.load() == m->written; });
    })) << "a byte written to a runnable was not read by it";
    EXPECT_EQ(t.r.load(), live.size());
    for (const auto& m : ms) ::close(m->peer);
}

TEST(FdSet, KeepsDistinctDescriptorsAcrossTheSpill) {
    fdSet s;
    for (int fd : {5, 3, 5, 9, 3, 11, 12, 13, 5}) s.insert(fd);
    EXPECT_EQ(std::vector<int>(s.begin(), s.end()), (std::vector<int>{5, 3, 9, 11, 12, 13}));
    fdSet copy = s;
    EXPECT_TRUE(copy.contains(13));
    EXPECT_FALSE(copy.contains(4));
    s.clear();
    EXPECT_TRUE(s.empty());
    s.insert(7);
    EXPECT_EQ(std::vector<int>(s.begin(), s.end()), std::vector<int>{7});
    EXPECT_EQ(copy.size(), 6u);
}

}  // namespace
