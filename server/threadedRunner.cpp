#include "server/threadedRunner.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>

#include "base/logger.h"
#include "base/monotonicClock.h"
#include "base/serviceUtil.h"
#include "base/stringUtil.h"
#include "config/config.h"
#include "server/refusalLog.h"

namespace {

// Built on first use, so runners made before main() (tests) find them ready.
// Runners come and go only at start and stop; every connection handed over
// reads the registry, so the readers share it and never wait on each other.
std::shared_mutex& registryLock() {
    static std::shared_mutex m;
    return m;
}
std::set<threadedRunner*>& registry() {
    static std::set<threadedRunner*> r;
    return r;
}
int gRunnerCount = 0;  // under the registry lock, held alone

bool debugOn() { return gOptions.threadrunnerdebug(); }

void logError(const uniString::utf8& text) { gLogger.log(ZYN_logger::makeErrorMessage(text)); }

// The text a runnable ended with; a peer that keeps ending its connections
// the same way gets a line a second.
void logEnd(const runnable& r, const char* text) {
    const uniString::utf8 peer = r.peerAddress();
    if (peer.empty())
        logError(text);
    else
        refusalLog::log(ZYN_logger::makeErrorMessage, peer, refusalLog::reason::connectionError, text);
}
void logDebug(const uniString::utf8& text) { gLogger.log(ZYN_logger::makeDebugMessage(text)); }

}  // namespace

threadedRunner::threadedRunner() {
    if (::pipe2(m_pipe, O_NONBLOCK | O_CLOEXEC) != 0) {
        m_pipe[0] = m_pipe[1] = -1;
        throw std::runtime_error("[MICROSERVER] Could not create signal pipe [Increase the open files (ulimit -n) limit]");
    }
    m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.fd = m_pipe[0];
    epoll_event line{};
    line.events = EPOLLIN;
    line.data.fd = m_listenerLine.readFd();
    if (m_epoll < 0 || ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_pipe[0], &e) != 0 ||
        ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, line.data.fd, &line) != 0) {
        for (int fd : {m_pipe[0], m_pipe[1], m_epoll})
            if (fd >= 0) ::close(fd);
        m_pipe[0] = m_pipe[1] = m_epoll = -1;
        throw std::runtime_error("[MICROSERVER] Could not create signal pipe [Increase the open files (ulimit -n) limit]");
    }
    std::unique_lock<std::shared_mutex> l(registryLock());
    registry().insert(this);
    m_threadNumber = gRunnerCount++;
}

threadedRunner::~threadedRunner() {
    leaveRegistry();
    // The body uses our members: it must have ended before they go.
    if (started()) {
        stop(true);
        join();
    }
    // Runnables still held here were never taken over by a running body.
    deleteAllRunnables();
    for (int& fd : m_pipe) {
        if (fd == -1) continue;
        ::close(fd);
        fd = -1;
    }
    if (m_epoll >= 0) ::close(m_epoll);
}

void threadedRunner::leaveRegistry() {
    std::unique_lock<std::shared_mutex> l(registryLock());
    registry().erase(this);
}

void threadedRunner::wakeUpLocked() {
    if (m_signalled) return;
    const unsigned char b = wakeUpByte;
    if (::write(m_pipe[1], &b, 1) == 1) m_signalled = true;
}

void threadedRunner::stop(bool value) {
    stackLock l(m_lock);
    m_stop = value;
    wakeUpLocked();
}

void threadedRunner::countGathered(runnable* r) {
    m_held.fetch_add(1, std::memory_order_relaxed);
    if (const size_t key = r->gatherKey()) {
        std::lock_guard<std::mutex> g(m_gatherLock);
        ++m_gathered[key];
        ++m_gatheredTotal;
    }
}

void threadedRunner::uncountGathered(runnable* r) {
    if (const size_t key = r->gatherKey()) {
        std::lock_guard<std::mutex> g(m_gatherLock);
        const auto it = m_gathered.find(key);
        if (it != m_gathered.end() && --it->second == 0) m_gathered.erase(it);
        if (m_gatheredTotal > 0) --m_gatheredTotal;
    }
}

bool threadedRunner::addRunnable(runnable* r) {
    if (!r) return false;
    stackLock l(m_lock);
    if (m_stop) return false;
    if (m_pendingAdd.insert(r).second && !m_active.count(r)) countGathered(r);
    wakeUpLocked();
    if (debugOn())
        logDebug("[THREADRUNNER] Adding " + r->name() + " to thread " + stringUtil::tos(m_threadNumber));
    return true;
}

bool threadedRunner::addRunnables(const std::set<runnable*>& rs) {
    stackLock l(m_lock);
    if (m_stop) return false;
    for (runnable* r : rs) {
        if (!r) continue;
        if (m_pendingAdd.insert(r).second && !m_active.count(r)) countGathered(r);
        if (debugOn())
            logDebug("[THREADRUNNER] Adding " + r->name() + " to thread " + stringUtil::tos(m_threadNumber));
    }
    wakeUpLocked();
    return true;
}

bool threadedRunner::removeRunnable(runnable* r) {
    if (!r) return false;
    stackLock l(m_lock);
    if (!m_active.count(r)) return false;
    if (m_pendingRemove.insert(r).second) {
        // Off the counts at once, as the runner's choice always read them.
        if (m_held.load(std::memory_order_relaxed) > 0) m_held.fetch_sub(1, std::memory_order_relaxed);
        uncountGathered(r);
    }
    wakeUpLocked();
    if (debugOn())
        logDebug("[THREADRUNNER] Removing " + r->name() + " from thread " + stringUtil::tos(m_threadNumber));
    return true;
}

unsigned threadedRunner::gathered(size_t key, unsigned* total) {
    std::lock_guard<std::mutex> g(m_gatherLock);
    if (total) *total = m_gatheredTotal;
    const auto it = m_gathered.find(key);
    return it == m_gathered.end() ? 0 : it->second;
}

unsigned threadedRunner::load() { return m_held.load(std::memory_order_relaxed); }

void threadedRunner::deleteAllRunnables() {
    // Deleted outside the runner lock: a destructor may schedule work of its
    // own, which takes the registry and runner locks.
    std::set<runnable*> doomed;
    {
        stackLock l(m_lock);
        doomed.swap(m_pendingAdd);
        doomed.insert(m_active.begin(), m_active.end());
        m_active.clear();
        m_slots.clear();
        m_pendingRemove.clear();
        m_held.store(0, std::memory_order_relaxed);
        {
            std::lock_guard<std::mutex> g(m_gatherLock);
            m_gathered.clear();
            m_gatheredTotal = 0;
        }
        m_watches.clear();
    }
    for (runnable* r : doomed) delete r;
}

namespace {

// Long waits end on a coarse grid, so that thousands of idle connections with
// second-long time-outs share a few passes instead of spreading one pass
// each over the second.
constexpr long long coarseWait = 1000000;
constexpr long long coarseGrid = 50000;
// A time-out this close is taken in the current pass.
constexpr long long dueSlack = 1000;
// The pause after a pass whose wait ended at once (microseconds).
constexpr int spinPause = 125;

// Asks for the cache lines of bytes from p on.
inline void prefetchSpan(const void* p, size_t bytes) {
    const uintptr_t first = reinterpret_cast<uintptr_t>(p) & ~uintptr_t(63);
    const uintptr_t end = reinterpret_cast<uintptr_t>(p) + bytes;
    for (uintptr_t at = first; at < end; at += 64) __builtin_prefetch(reinterpret_cast<const void*>(at));
}
// What a slice reads first of a runnable: a listener keeps what every slice
// touches on its first five lines.
constexpr size_t runnableHotBytes = 5 * 64;

long long deadlineAfter(long long now, long long wait) {
    const long long at = now + wait;
    if (wait < coarseWait) return at;
    return (at + coarseGrid - 1) / coarseGrid * coarseGrid;
}

}  // namespace

threadedRunner::slot* threadedRunner::slotOf(runnable* r) {
    if (!r || r->m_runnerSlot >= m_slots.size() || m_slots[r->m_runnerSlot].r != r) return nullptr;
    return &m_slots[r->m_runnerSlot];
}

void threadedRunner::watchOne(int fd) {
    watch& w = m_watches[fd];
    uint32_t want = 0;
    for (runnable* r : w.owners) {
        const slot& o = m_slots[r->m_runnerSlot];
        if (o.reads.contains(fd)) want |= EPOLLIN;
        if (o.writes.contains(fd)) want |= EPOLLOUT;
    }
    epoll_event e{};
    e.events = want;
    e.data.fd = fd;
    if (want == 0) {
        // Gone already when the descriptor was closed: nothing to undo then.
        if (w.events) ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, &e);
        w.events = 0;
        return;
    }
    // Modified even when the events stay: the descriptor may have been closed
    // and its number given to a new socket since, which the set does not hold.
    if (::epoll_ctl(m_epoll, EPOLL_CTL_MOD, fd, &e) != 0 && errno == ENOENT) {
        if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &e) != 0)
            logError("[THREADRUNNER] Cannot watch descriptor " + stringUtil::tos(fd) + ": " + std::strerror(errno));
    }
    w.events = want;
}

void threadedRunner::rewatch(slot& s, const fdSet& reads, const fdSet& writes) {
    const int line = m_listenerLine.readFd();
    auto touch = [&](int fd) {
        // The line's wake-ups find their runnables through the woken list.
        if (fd < 0 || fd == line) return;
        if (static_cast<size_t>(fd) >= m_watches.size()) m_watches.resize(fd + 1);
        auto& owners = m_watches[fd].owners;
        const bool waits = s.reads.contains(fd) || s.writes.contains(fd);
        const auto at = std::find(owners.begin(), owners.end(), s.r);
        if (waits && at == owners.end()) owners.push_back(s.r);
        if (!waits && at != owners.end()) owners.erase(at);
        watchOne(fd);
    };
    for (int fd : s.reads) touch(fd);
    for (int fd : s.writes) touch(fd);
    for (int fd : reads)
        if (!s.reads.contains(fd) && !s.writes.contains(fd)) touch(fd);
    for (int fd : writes)
        if (!s.reads.contains(fd) && !s.writes.contains(fd) && !reads.contains(fd)) touch(fd);
}

void threadedRunner::sliceOne(slot& s, long long now) {
    runnable* r = s.r;
    const fdSet reads = s.reads;
    const fdSet writes = s.writes;
    s.reads.clear();
    s.writes.clear();
    s.deadline = 0;
    // Pipes shared during the slice learn who owns them.
    signalPipe::setSlicing(r);
    for (;;) {
        runnable::timeSliceResult res;
        try {
            res = r->timeSlice();
        } catch (const std::exception& e) {
            if (e.what() && *e.what()) logEnd(*r, e.what());
            removeRunnable(r);
            break;
        }
        // Done is final, even with run-again also set.
        if (res.m_done) {
            removeRunnable(r);
            break;
        }
        if (res.m_runAgain) continue;
        s.reads = res.m_readSet;
        s.writes = res.m_writeSet;
        // 0 (or less) asks for no limit.
        const long long us = static_cast<long long>(res.m_timeoutSeconds) * 1000000 + res.m_timeoutMicroseconds;
        if (us > 0) s.deadline = deadlineAfter(now, us);
        break;
    }
    signalPipe::setSlicing(nullptr);
    rewatch(s, reads, writes);
}

long long threadedRunner::nearestWait(long long now, long long deadline) const {
    long long wait = -1;  // no limit
    auto until = [&](long long at) {
        const long long w = at > now ? at - now : 0;
        if (wait < 0 || w < wait) wait = w;
    };
    if (deadline) until(deadline);
    if (m_wokenPending) until(m_nextWokenSlice);
    return wait;
}

void threadedRunner::markWoken(long long now) {
    // A hurried line is taken at once: a ring is about to lap its waiters.
    if (!m_wokenPending || (now < m_nextWokenSlice && !m_wokenHurried)) return;
    m_wokenPending = false;
    m_wokenHurried = false;
    m_listenerLine.takeWoken(m_woken);
    if (m_woken.empty()) return;
    for (signalPipe* p : m_woken) {
        if (slot* s = slotOf(p->owner())) s->due = true;
    }
    m_woken.clear();
    m_nextWokenSlice = now + wokenTick;
}

void threadedRunner::applyChanges(std::vector<runnable*>& removed) {
    if (m_pendingAdd.empty() && m_pendingRemove.empty()) return;
    // Each change costs its own runnable, never a walk over the thousands
    // the thread holds: a storm of joins would otherwise pay for the whole
    // audience on every pass.
    m_active.insert(m_pendingAdd.begin(), m_pendingAdd.end());
    for (runnable* r : m_pendingRemove) {
        m_active.erase(r);
        removed.push_back(r);
        slot* s = slotOf(r);
        if (!s) continue;
        // Still open: the runnable is deleted only after this.
        const fdSet reads = s->reads, writes = s->writes;
        s->reads.clear();
        s->writes.clear();
        rewatch(*s, reads, writes);
        // The last slot takes its place.
        const size_t at = r->m_runnerSlot;
        if (at + 1 != m_slots.size()) {
            m_slots[at] = std::move(m_slots.back());
            m_slots[at].r->m_runnerSlot = at;
        }
        m_slots.pop_back();
        r->m_runnerSlot = static_cast<size_t>(-1);
    }
    for (runnable* r : m_pendingAdd)
        if (!m_pendingRemove.count(r) && !slotOf(r)) {
            m_slots.emplace_back();
            m_slots.back().r = r;  // due: a new runnable is sliced at once
            r->m_runnerSlot = m_slots.size() - 1;
        }
    m_pendingAdd.clear();
    m_pendingRemove.clear();
}

int threadedRunner::run() {
    try {
        bool stopping;
        {
            stackLock l(m_lock);
            stopping = m_stop;
        }
        signalPipe::setThreadLine(&m_listenerLine);
        while (!stopping) {
            long long now = monotonicMicroseconds();
            // Only this thread changes m_slots, so it is walked unlocked. One
            // walk per pass, over thousands of slots: it slices the ready and
            // the due, and finds the nearest time-out for the wait.
            long long nearest = 0;
            const size_t count = m_slots.size();
            for (size_t i = 0; i < count; ++i) {
                slot& s = m_slots[i];
                if (s.due || (s.deadline && s.deadline <= now + dueSlack)) {
                    // A slice's sends push the next slots and runnable out
                    // of the cache; fetching them now hides the misses
                    // behind those sends.
                    if (i + 2 < count) prefetchSpan(&m_slots[i + 2], sizeof(slot));
                    if (i + 1 < count) prefetchSpan(m_slots[i + 1].r, runnableHotBytes);
                    s.due = false;
                    sliceOne(s, now);
                }
                if (s.deadline && (!nearest || s.deadline < nearest)) nearest = s.deadline;
            }

            now = monotonicMicroseconds();
            const long long wait = nearestWait(now, nearest);
            const long long waitStart = now;
            constexpr int maxEvents = 256;
            epoll_event events[maxEvents];
            // Rounded up: waking a little late costs nothing, early costs a pass.
            const int ms = wait < 0 ? -1 : static_cast<int>(std::min<long long>((wait + 999) / 1000, 1 << 30));
            const int n = ::epoll_wait(m_epoll, events, maxEvents, ms);
            now = monotonicMicroseconds();
            const int line = m_listenerLine.readFd();
            bool lineReady = false;
            for (int i = 0; i < n; ++i) {
                const int fd = events[i].data.fd;
                if (fd == line) {
                    lineReady = true;
                    continue;
                }
                if (fd == m_pipe[0] || static_cast<size_t>(fd) >= m_watches.size()) continue;
                for (runnable* r : m_watches[fd].owners) m_slots[r->m_runnerSlot].due = true;
            }
            if (lineReady) {
                // The line stays signalled until its list is taken, so until
                // then only a hurry makes it readable again.
                if (m_listenerLine.consumeLine()) m_wokenHurried = true;
                m_wokenPending = true;
            }

            std::vector<runnable*> removed;
            {
                stackLock l(m_lock);
                applyChanges(removed);
                stopping = m_stop;
                if (m_signalled) {
                    unsigned char b;
                    while (::read(m_pipe[0], &b, 1) == 1) {
                    }
                    m_signalled = false;
                }
            }
            // Before the woken list is taken: a deleted listener's pipe leaves it.
            for (runnable* r : removed) delete r;

            markWoken(now);

            // Keeps a thread whose runnables are always ready from spinning;
            // a thread whose wait really waited is not spinning.
            if (now - waitStart < spinPause) selectSleep(0, spinPause);
        }
        deleteAllRunnables();
        signalPipe::setThreadLine(nullptr);
        return 0;
    } catch (const std::exception& e) {
        logError(uniString::utf8("[THREADRUNNER] ") + e.what());
    } catch (...) {
        logError("[THREADRUNNER] Unknown exception");
    }
    // Nothing may be scheduled onto a thread that no longer runs.
    leaveRegistry();
    signalPipe::setThreadLine(nullptr);
    {
        stackLock l(m_lock);
        m_stop = true;
    }
    deleteAllRunnables();
    return 1;
}

bool threadedRunner::scheduleRunnable(runnable* r) {
    std::shared_lock<std::shared_mutex> l(registryLock());
    const bool debug = debugOn();
    const size_t key = r ? r->gatherKey() : 0;
    threadedRunner* best = nullptr;
    unsigned bestLoad = 0;
    unsigned bestGathered = 0;
    unsigned bestTotal = 0;
    for (threadedRunner* t : registry()) {
        const unsigned load = t->load();
        if (debug)
            logDebug("[THREADRUNNER] Thread " + stringUtil::tos(t->m_threadNumber) + " amt=" + stringUtil::tos(load));
        // A runner full of keyed runnables, of any key, counts as holding
        // none: the next one then takes over. Among those with room, the one
        // holding most of the key, else most of any key, goes on filling, so
        // a hundred small streams share a few threads as one large stream
        // does, and listeners of many streams coming in turn still fill the
        // threads one by one instead of piling on the first.
        unsigned total = 0;
        unsigned gathered = key ? t->gathered(key, &total) : 0;
        if (!key || total >= gatherLimit) gathered = total = 0;
        const bool better = !best || gathered > bestGathered ||
                            (gathered == bestGathered && (total > bestTotal || (total == bestTotal && load < bestLoad)));
        if (better) {
            best = t;
            bestLoad = load;
            bestGathered = gathered;
            bestTotal = total;
        }
    }
    if (best && best->addRunnable(r)) return true;
    if (debug) logDebug("[THREADRUNNER] Schedule failure, trying any thread");
    for (threadedRunner* t : registry())
        if (t->addRunnable(r)) return true;
    return false;
}

bool threadedRunner::unscheduleRunnable(runnable* r) {
    std::shared_lock<std::shared_mutex> l(registryLock());
    for (threadedRunner* t : registry())
        if (t->removeRunnable(r)) return true;
    return false;
}
