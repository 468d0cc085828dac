/*
 * Exercises the locks, condition variable, events and wait functions with real threads and real
 * time. Helper threads take or signal an object while the test thread checks what it gets and how
 * long that took. Short sleeps give the other thread time to reach its blocking call, and upper
 * time limits are generous so that a busy machine does not fail them. Results written by a helper
 * thread into plain variables are read only after join.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/sync.h"

using namespace std::chrono;

namespace {

// The cast drops fractions, so a wait that ends even slightly before 30 ms reads as 29 and fails
// its lower bound. The steady clock keeps wall clock changes out of the result.
long long msSince(steady_clock::time_point t0) {
    return duration_cast<milliseconds>(steady_clock::now() - t0).count();
}

// Holds a mutex on another thread until released.
class holder {
public:
    // The constructor returns only once the new thread owns the mutex, so the caller can rely on
    // it being taken. The thread then keeps it until the destructor sets release_.
    explicit holder(ZYN_namespace::mutex& m) : t_([&] {
        stackLock l(m);
        held_ = true;
        while (!release_) std::this_thread::sleep_for(milliseconds(1));
    }) {
        while (!held_) std::this_thread::sleep_for(milliseconds(1));
    }
    ~holder() {
        // The flag has to be set before join, or the thread would loop forever and join would
        // never return.
        release_ = true;
        t_.join();
    }

private:
    // Members are initialised in declaration order, so both flags must stay above t_: the thread
    // uses them as soon as it starts.
    std::atomic<bool> held_{false}, release_{false};
    std::thread t_;
};

// Fails on both kinds of wait, to show that the wait functions turn an exception into a result of
// -1.
class throwingObject : public Win32SyncObject {
public:
    void wait() override { throw std::runtime_error("broken"); }
    bool timedWait(int) override { throw std::runtime_error("broken"); }
};

}  // namespace

TEST(Mutex, TimedLockOnFreeMutex) {
    for (int ms : {0, -1, 100}) {
        ZYN_namespace::mutex m;
        EXPECT_TRUE(m.timedLock(ms)) << ms;
        // Held now: another thread cannot take it.
        bool other = true;
        // The try needs a thread of its own, since a second lock by the owner would test recursion
        // instead of exclusion. The join makes it valid to read the plain bool afterwards.
        std::thread([&] { other = m.timedLock(0); }).join();
        EXPECT_FALSE(other) << ms;
        m.unlock();
    }
}

TEST(Mutex, TimedLockOnHeldMutexPollsInWholeSteps) {
    ZYN_namespace::mutex m;
    // Declared after m and so destroyed before it: the holding thread has unlocked and ended by
    // the time the mutex goes away.
    holder h(m);
    struct Case {
        int ms;
        long long minMs, maxMs;
    } cases[] = {
        {0, 0, 50},       // one try, no wait
        {50, 0, 50},      // fewer than one 100 ms step: no attempt
        {250, 190, 1000}, // two attempts, each followed by 100 ms
    };
    for (const auto& c : cases) {
        const auto t0 = steady_clock::now();
        EXPECT_FALSE(m.timedLock(c.ms)) << c.ms;
        const long long took = msSince(t0);
        EXPECT_GE(took, c.minMs) << c.ms;
        EXPECT_LE(took, c.maxMs) << c.ms;
    }
}

TEST(Mutex, TimedLockGetsMutexReleasedMeanwhile) {
    ZYN_namespace::mutex m;
    std::atomic<bool> held{false};
    std::thread t([&] {
        stackLock l(m);
        held = true;
        // With tries about every 100 ms, the release at 150 ms should be noticed by the try near
        // 200 ms, far inside the 1000 ms allowed.
        std::this_thread::sleep_for(milliseconds(150));
    });
    while (!held) std::this_thread::sleep_for(milliseconds(1));
    EXPECT_TRUE(m.timedLock(1000));
    m.unlock();
    t.join();
}

TEST(ConditionVariable, TimedWaitKeepsToItsTime) {
    ZYN_namespace::mutex m;
    conditionVariable c;
    // 1250 ms needs a whole second plus a 250 ms remainder, so the deadline must carry correctly
    // from the fraction into the seconds.
    for (int ms : {0, 30, 300, 1250}) {
        stackLock l(m);
        const auto t0 = steady_clock::now();
        EXPECT_FALSE(c.timedWait(m, ms)) << ms;
        const long long took = msSince(t0);
        // Never early, and not a second late either.
        EXPECT_GE(took, ms) << ms;
        EXPECT_LE(took, ms + 250) << ms;
    }
}

TEST(ConditionVariable, SignalWakesWaiter) {
    ZYN_namespace::mutex m;
    conditionVariable c;
    bool flag = false, woke = false;
    std::thread t([&] {
        stackLock l(m);
        // The loop tests flag before waiting, so a signal sent early is not missed and a wake-up
        // without cause just waits again. The 5 second limit keeps a lost signal from hanging the
        // test.
        while (!flag)
            if (!c.timedWait(m, 5000)) break;
        woke = flag;
    });
    std::this_thread::sleep_for(milliseconds(20));
    {
        stackLock l(m);
        // flag is a plain bool, so it is changed under the same mutex that the waiter holds while
        // reading it.
        flag = true;
        c.signal();
    }
    t.join();
    EXPECT_TRUE(woke);
}

TEST(Event, AutoResetReleasesExactlyOneWaiterPerSet) {
    event e(false);
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; ++i)
        waiters.emplace_back([&] {
            if (e.timedWait(1500)) ++released;
        });
    std::this_thread::sleep_for(milliseconds(50));
    e.set();
    std::this_thread::sleep_for(milliseconds(100));
    // Only about 150 ms have passed of each waiter's 1500 ms, so a count of 1 means that the other
    // is still waiting, not that it timed out.
    EXPECT_EQ(released.load(), 1);
    EXPECT_FALSE(e.timedWait(0)) << "consumed by the waiter";
    e.set();
    for (auto& t : waiters) t.join();
    EXPECT_EQ(released.load(), 2);
}

TEST(Event, ManualResetReleasesEveryoneUntilReset) {
    event e(true);
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&] {
            e.wait();
            ++released;
        });
    // Nothing depends on this sleep being long enough: the event stays set, so a thread that
    // arrives late passes as well.
    std::this_thread::sleep_for(milliseconds(20));
    e.set();
    for (auto& t : waiters) t.join();
    EXPECT_EQ(released.load(), 3);
    // Repeated waits succeed because a successful wait leaves a manual-reset event set; only
    // reset() ends that.
    EXPECT_TRUE(e.timedWait(0));
    EXPECT_TRUE(e.timedWait(0));
    EXPECT_TRUE(e.timedWait(100));
    e.reset();
    EXPECT_FALSE(e.timedWait(0));
}

TEST(Event, ZeroTimeoutChecksWithoutWaiting) {
    event e(false);
    const auto t0 = steady_clock::now();
    EXPECT_FALSE(e.timedWait(0));
    EXPECT_LE(msSince(t0), 20);
    e.set();
    EXPECT_TRUE(e.timedWait(0));
    EXPECT_FALSE(e.timedWait(0));
}

TEST(Event, TimedWaitKeepsToItsTime) {
    event e(false);
    for (int ms : {40, 400}) {
        const auto t0 = steady_clock::now();
        EXPECT_FALSE(e.timedWait(ms));
        const long long took = msSince(t0);
        EXPECT_GE(took, ms);
        EXPECT_LE(took, ms + 250);
    }
}

// A set that the setter takes back at once still wakes the timed waiter,
// which finds the flag clear; its whole wait must end at the asked time.
TEST(Event, WakeUpsThatFindNothingDoNotStretchTheWait) {
    event e(false);
    std::atomic<bool> stop{false};
    std::thread setter([&] {
        const auto t0 = steady_clock::now();
        // The setter stops by itself after 1500 ms, so a wait restarted by each wake-up would
        // still end, and then show up as too long.
        while (!stop && msSince(t0) < 1500) {
            e.set();
            e.timedWait(0);
            std::this_thread::sleep_for(milliseconds(10));
        }
    });
    long long worst = 0;
    for (int i = 0; i < 3; ++i) {
        const auto t0 = steady_clock::now();
        // A wait that returns true caught the flag before the setter took it back, so only waits
        // that timed out are measured.
        if (!e.timedWait(150)) worst = std::max(worst, msSince(t0));
    }
    stop = true;
    setter.join();
    EXPECT_LE(worst, 150 + 250);
}

TEST(WaitFunctions, WaitForSingleObject) {
    event e(false);
    throwingObject bad;
    // The result is 1 when the object was obtained, 0 on timeout and -1 when its wait throws.
    EXPECT_EQ(WaitForSingleObject(e, 0), 0);
    e.set();
    EXPECT_EQ(WaitForSingleObject(e, 0), 1);
    EXPECT_EQ(WaitForSingleObject(bad, 0), -1);
    ZYN_namespace::mutex m;
    EXPECT_EQ(WaitForSingleObject(m, 0), 1);
    // The successful wait above locked the mutex, so it must be unlocked before it is destroyed.
    m.unlock();
}

TEST(WaitFunctions, WaitForMultipleAny) {
    event a(false), b(false), c(false);
    Win32SyncObject* objs[] = {&a, &b, &c};
    c.set();
    // The result is the position counted from 1, so c at index 2 gives 3 and 0 is left to mean a
    // timeout.
    EXPECT_EQ(WaitForMultipleObjects(3, objs, false, 1000), 3);
    EXPECT_EQ(WaitForMultipleObjects(3, objs, false, 0), 0) << "c was consumed";

    const auto t0 = steady_clock::now();
    EXPECT_EQ(WaitForMultipleObjects(3, objs, false, 100), 0);
    EXPECT_GE(msSince(t0), 100);

    // Array order decides when two are signalled.
    b.set();
    c.set();
    // This call may consume only b; c must stay signalled for the next call to return 3.
    EXPECT_EQ(WaitForMultipleObjects(3, objs, false, 0), 2);
    EXPECT_EQ(WaitForMultipleObjects(3, objs, false, 0), 3);

    std::thread t([&] {
        std::this_thread::sleep_for(milliseconds(30));
        a.set();
    });
    EXPECT_EQ(WaitForMultipleObjects(3, objs, false, 2000), 1);
    t.join();
}

TEST(WaitFunctions, WaitForMultipleAllAcrossPasses) {
    event a(false), b(false);
    Win32SyncObject* objs[] = {&a, &b};
    a.set();
    std::atomic<bool> done{false};
    // None of the results checked in these tests is -2, so a result that was never written cannot
    // pass for a real one.
    int result = -2;
    std::thread t([&] {
        result = WaitForMultipleObjects(2, objs, true, 3000);
        done = true;
    });
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_FALSE(done.load()) << "only one of two signalled";
    // By now a may have been consumed by an earlier pass. The call has to remember that, because a
    // is not set again and waiting for it anew would time out.
    b.set();
    t.join();
    EXPECT_EQ(result, 1);

    a.set();
    EXPECT_EQ(WaitForMultipleObjects(2, objs, true, 20), 0);
}

TEST(WaitFunctions, WaitForMultipleErrors) {
    event a(false);
    throwingObject bad;
    Win32SyncObject* objs[] = {&a, &bad};
    // a is not signalled, so the call goes on to bad, whose exception becomes -1.
    EXPECT_EQ(WaitForMultipleObjects(2, objs, false, 10), -1);
    EXPECT_EQ(WaitForMultipleObjects(0, objs, false, 10), -1);
    EXPECT_EQ(WaitForMultipleObjects(1, nullptr, true, 10), -1);
}

TEST(ReadWriteLock, ReadersShareWritersExclude) {
    readWriteLock rw;
    std::atomic<int> readersInside{0}, maxReaders{0};
    std::atomic<bool> writerInside{false}, overlap{false};
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i)
        ts.emplace_back([&] {
            for (int k = 0; k < 50; ++k) {
                readLockHolder h(&rw);
                if (writerInside) overlap = true;
                const int n = ++readersInside;
                int m = maxReaders;
                // Raises the maximum without a lock: a failed exchange reloads m, and the loop
                // ends once n is stored or another thread has stored at least as much.
                while (n > m && !maxReaders.compare_exchange_weak(m, n)) {}
                std::this_thread::sleep_for(microseconds(200));
                --readersInside;
            }
        });
    for (int i = 0; i < 2; ++i)
        ts.emplace_back([&] {
            for (int k = 0; k < 30; ++k) {
                writeLockHolder h(&rw);
                // exchange returns the old value, so true means that a second writer is inside.
                if (writerInside.exchange(true) || readersInside > 0) overlap = true;
                std::this_thread::sleep_for(microseconds(200));
                // Must be cleared while h still holds the lock, or the next reader could see it
                // set and report a false overlap.
                writerInside = false;
            }
        });
    for (auto& t : ts) t.join();
    EXPECT_FALSE(overlap.load());
}

TEST(ReadWriteLock, SecondWriterGetsLockAfterFirst) {
    readWriteLock rw;
    rw.lockWrite();
    std::atomic<bool> got{false};
    std::thread t([&] {
        rw.lockWrite();
        got = true;
        rw.unlockWrite();
    });
    std::this_thread::sleep_for(milliseconds(30));
    EXPECT_FALSE(got.load());
    // Unlocking has to come before join, since the other thread cannot finish until it gets the
    // lock.
    rw.unlockWrite();
    t.join();
    EXPECT_TRUE(got.load());
}
