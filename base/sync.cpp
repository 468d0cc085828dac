/*
 * Builds the program's blocking primitives on pthreads and turns failing return codes into
 * exceptions. The event and the reader/writer lock each keep a little state under their own mutex
 * and sleep on condition variables in loops that test that state again after every wake-up.
 * Setting an event also advances a process-wide counter, which lets a wait on several events sleep
 * until one of them is set. The two WaitFor functions sit on top and report exceptions as -1.
 */
#include "base/sync.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace ZYN_namespace {

mutex::mutex() {
    if (pthread_mutex_init(&m_, nullptr) != 0) throw std::runtime_error("Could not create mutex");
}

mutex::~mutex() { pthread_mutex_destroy(&m_); }

void mutex::lock() {
    if (pthread_mutex_lock(&m_) != 0) throw std::runtime_error("Could not lock mutex");
}

void mutex::unlock() {
    if (pthread_mutex_unlock(&m_) != 0) throw std::runtime_error("Could not unlock mutex");
}

// Has three modes: -1 blocks, 0 tries once, and larger values try, sleep 100 ms and try again.
// With 250 there are two attempts, and the call gives up after about 200 ms.
bool mutex::timedLock(int ms) {
    if (ms == -1) {
        lock();
        return true;
    }
    if (ms == 0) {
        const int rc = pthread_mutex_trylock(&m_);
        if (rc == 0) return true;
        // EBUSY is the ordinary answer for a mutex already held, also when the calling thread
        // itself holds it.
        if (rc == EBUSY) return false;
        throw std::runtime_error("Could not trylock mutex");
    }
    const int attempts = ms / 100;
    for (int i = 0; i < attempts; ++i) {
        const int rc = pthread_mutex_trylock(&m_);
        if (rc == 0) return true;
        ::usleep(100000);
        if (rc != EBUSY) throw std::runtime_error("Could not trylock mutex");
    }
    return false;
}

}  // namespace ZYN_namespace

// Deadlines are on the monotonic clock so that a change of the system time
// neither shortens nor stretches a wait.
conditionVariable::conditionVariable() {
    pthread_condattr_t attr;
    if (pthread_condattr_init(&attr) != 0) throw std::runtime_error("Could not create conditionVariable");
    // The clock has to be set before the condition is initialised from attr. The attributes can be
    // destroyed straight afterwards, on success and failure alike, since the condition no longer
    // depends on them.
    const bool ok = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) == 0 && pthread_cond_init(&c_, &attr) == 0;
    pthread_condattr_destroy(&attr);
    if (!ok) throw std::runtime_error("Could not create conditionVariable");
}

conditionVariable::~conditionVariable() { pthread_cond_destroy(&c_); }

void conditionVariable::signal() {
    if (pthread_cond_signal(&c_) != 0) throw std::runtime_error("Could not signal condition variable");
}

void conditionVariable::broadcast() {
    if (pthread_cond_broadcast(&c_) != 0) throw std::runtime_error("Could not broadcast on condition variable");
}

// Releases m while asleep and holds it again on return. Wake-ups can be spurious, so callers test
// their own state in a loop.
void conditionVariable::wait(ZYN_namespace::mutex& m) {
    if (pthread_cond_wait(&c_, m.native()) != 0) throw std::runtime_error("Could not wait on condition variable");
}

timespec conditionVariable::deadlineAfter(int ms) {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    t.tv_sec += ms / 1000;
    t.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    // pthread_cond_timedwait rejects nanoseconds of a full second or more, so the excess is
    // carried over. 1500 ms after 10 s 700000000 ns gives 11 s 1200000000 ns, which becomes 12 s
    // 200000000 ns.
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec += 1;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}

// The caller holds m, and holds it again after either result. As the deadline is absolute, a loop
// can pass the same one repeatedly without lengthening the total wait.
bool conditionVariable::timedWaitUntil(ZYN_namespace::mutex& m, const timespec& deadline) {
    const int rc = pthread_cond_timedwait(&c_, m.native(), &deadline);
    if (rc == 0) return true;
    if (rc == ETIMEDOUT) return false;
    throw std::runtime_error("timedWait error");
}

bool conditionVariable::timedWait(ZYN_namespace::mutex& m, int ms) {
    if (ms < 0) {
        wait(m);
        return true;
    }
    // Returns without giving up m, so no other thread gets a chance to change the guarded state.
    if (ms == 0) return false;
    return timedWaitUntil(m, deadlineAfter(ms));
}

namespace {
// Bumped whenever any event is set, so a wait on several events sleeps
// until one of them may have changed instead of polling them.
std::mutex& anyEventLock() {
    // A local static is built on first use, so an event set while other globals are still being
    // constructed finds the lock ready.
    static std::mutex m;
    return m;
}
std::condition_variable& anyEventCond() {
    static std::condition_variable c;
    return c;
}
unsigned long long gEventsSet = 0;  // under anyEventLock()
}  // namespace

event::event(bool manualReset) : manualReset_(manualReset) {}

// Raises the flag first and advances the counter second. WaitForMultipleObjects reads them in the
// opposite order, so a set that its test just missed still shows up as a changed counter. lock_ is
// released before the shared lock is taken, so the two are never held together here.
void event::set() {
    {
        stackLock l(lock_);
        signalled_ = true;
        // Wakes all waiters even with automatic reset: the first to get lock_ clears the flag, and
        // the others find it clear and sleep on.
        cond_.broadcast();
    }
    std::lock_guard<std::mutex> g(anyEventLock());
    ++gEventsSet;
    anyEventCond().notify_all();
}

void event::reset() {
    stackLock l(lock_);
    signalled_ = false;
}

void event::wait() {
    stackLock l(lock_);
    while (!signalled_) cond_.wait(lock_);
    // Still under lock_, so with automatic reset one set lets one waiter through. The flag does
    // not count: two sets before a wait release only one.
    if (!manualReset_) signalled_ = false;
}

bool event::timedWait(int ms) {
    if (ms < 0) {
        wait();
        return true;
    }
    stackLock l(lock_);
    if (!signalled_ && ms > 0) {
        // One deadline for the whole call: a wake-up that finds the flag
        // clear waits only for what is left.
        const timespec deadline = conditionVariable::deadlineAfter(ms);
        while (!signalled_)
            if (!cond_.timedWaitUntil(lock_, deadline)) break;
    }
    // Looks at the flag rather than at why the loop ended, so a set that arrives right at the
    // deadline still counts as success.
    if (!signalled_) return false;
    if (!manualReset_) signalled_ = false;
    return true;
}

int WaitForSingleObject(Win32SyncObject& object, int ms) {
    try {
        return object.timedWait(ms) ? 1 : 0;
    } catch (...) {
        return -1;
    }
}

int WaitForMultipleObjects(int count, Win32SyncObject* const* objects, bool waitAll, int timeout) {
    if (count <= 0 || objects == nullptr) return -1;
    try {
        std::vector<bool> acquired(static_cast<size_t>(count), false);
        int acquiredCount = 0;
        // Only events say when they change: a wait on events alone sleeps
        // until one is set; with anything else among the objects it polls.
        bool eventsOnly = true;
        for (int k = 0; k < count; ++k)
            if (!dynamic_cast<event*>(objects[k])) eventsOnly = false;
        // Only the sleep on events uses this deadline, and only for a positive timeout; max keeps
        // it valid for -1.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeout, 0));
        // A time-out of 0 still makes one pass, but never sleeps.
        for (int pass = 0;; ++pass) {
            unsigned long long seen = 0;
            if (eventsOnly) {
                // The counter must be read before the objects are tested. If seen is 7 and an
                // event is set just after its test, the counter becomes 8 and the wait below
                // returns at once for another pass. Read after the tests, that set would go
                // unnoticed.
                std::lock_guard<std::mutex> g(anyEventLock());
                seen = gEventsSet;
            }
            for (int k = 0; k < count; ++k) {
                if (acquired[k]) continue;
                if (objects[k] == nullptr) return -1;
                // A time-out of 0 takes the object if it is free and never blocks, so a single
                // busy object does not hold up the others.
                if (!objects[k]->timedWait(0)) continue;
                if (!waitAll) return k + 1;
                acquired[k] = true;
                if (++acquiredCount == count) return 1;
            }
            if (timeout == 0) break;
            if (!eventsOnly) {
                // The limit is counted in passes of about 1 ms, not by the clock: a timeout of 3
                // makes three passes with two sleeps between them.
                if (timeout > 0 && pass + 1 >= timeout) break;
                ::usleep(1000);
                continue;
            }
            std::unique_lock<std::mutex> g(anyEventLock());
            // Any event in the process changes the counter, so a wake-up only means that the
            // objects are worth testing again.
            const auto changed = [&] { return gEventsSet != seen; };
            if (timeout < 0)
                anyEventCond().wait(g, changed);
            else if (!anyEventCond().wait_until(g, deadline, changed))
                break;
        }
        return 0;
    } catch (...) {
        return -1;
    }
}

// Readers also hold back while a writer waits. A thread that already holds the read lock must
// therefore not take it again: it would wait for the writer, which waits for it.
void readWriteLock::lockRead() {
    stackLock l(lock_);
    while (count_ < 0 || writerWaiting_) readerCond_.wait(lock_);
    ++count_;
}

void readWriteLock::unlockRead() {
    stackLock l(lock_);
    // Only the last reader out can let a writer in, and the signal is skipped when none is
    // waiting.
    if (--count_ == 0 && writerWaiting_) writerCond_.signal();
}

void readWriteLock::lockWrite() {
    stackLock l(lock_);
    while (count_ != 0) {
        // Set again on every turn, because another writer may have cleared it while this one
        // slept.
        writerWaiting_ = true;
        writerCond_.wait(lock_);
    }
    count_ = -1;
    writerWaiting_ = false;
}

void readWriteLock::unlockWrite() {
    stackLock l(lock_);
    // Another writer may have raised the flag in the meantime, and the readers woken below would
    // go back to sleep if it stayed up. If they get in first, that writer finds count_ above 0 and
    // raises it again.
    writerWaiting_ = false;
    count_ = 0;
    readerCond_.broadcast();
    writerCond_.signal();
}
