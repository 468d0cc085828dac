#include "server/threadedRunner.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <exception>
#include <stdexcept>

#include "base/logger.h"
#include "base/serviceUtil.h"
#include "base/stringUtil.h"
#include "config/config.h"

namespace {

// Built on first use, so runners made before main() (tests) find them ready.
ZYN_namespace::mutex& registryLock() {
    static ZYN_namespace::mutex m;
    return m;
}
std::set<threadedRunner*>& registry() {
    static std::set<threadedRunner*> r;
    return r;
}
int gRunnerCount = 0;  // under the registry lock

bool debugOn() { return gOptions.threadrunnerdebug(); }

void logError(const uniString::utf8& text) { gLogger.log(ZYN_logger::makeErrorMessage(text)); }
void logDebug(const uniString::utf8& text) { gLogger.log(ZYN_logger::makeDebugMessage(text)); }

}  // namespace

threadedRunner::threadedRunner() {
    if (::pipe2(m_pipe, O_NONBLOCK | O_CLOEXEC) != 0) {
        m_pipe[0] = m_pipe[1] = -1;
        throw std::runtime_error("[MICROSERVER] Could not create signal pipe [Increase the open files (ulimit -n) limit]");
    }
    stackLock l(registryLock());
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
}

void threadedRunner::leaveRegistry() {
    stackLock l(registryLock());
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

bool threadedRunner::addRunnable(runnable* r) {
    if (!r) return false;
    stackLock l(m_lock);
    if (m_stop) return false;
    if (m_pendingAdd.insert(r).second && !m_active.count(r))
        if (const size_t key = r->gatherKey()) ++m_gathered[key];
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
        if (m_pendingAdd.insert(r).second && !m_active.count(r))
            if (const size_t key = r->gatherKey()) ++m_gathered[key];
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
    m_pendingRemove.insert(r);
    wakeUpLocked();
    if (debugOn())
        logDebug("[THREADRUNNER] Removing " + r->name() + " from thread " + stringUtil::tos(m_threadNumber));
    return true;
}

unsigned threadedRunner::gathered(size_t key) {
    stackLock l(m_lock);
    const auto it = m_gathered.find(key);
    return it == m_gathered.end() ? 0 : it->second;
}

unsigned threadedRunner::load() {
    stackLock l(m_lock);
    const size_t held = m_pendingAdd.size() + m_active.size();
    return held > m_pendingRemove.size() ? static_cast<unsigned>(held - m_pendingRemove.size()) : 0;
}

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
        m_slotOf.clear();
        m_pendingRemove.clear();
        m_gathered.clear();
    }
    for (runnable* r : doomed) delete r;
}

namespace {

long long monotonicMicroseconds() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

// Long waits end on a coarse grid, so that thousands of idle connections with
// second-long time-outs share a few passes instead of spreading one pass
// each over the second.
constexpr long long coarseWait = 1000000;
constexpr long long coarseGrid = 50000;
// A time-out this close is taken in the current pass.
constexpr long long dueSlack = 1000;
// The pause after a pass whose wait ended at once (microseconds).
constexpr int spinPause = 125;

long long deadlineAfter(long long now, long long wait) {
    const long long at = now + wait;
    if (wait < coarseWait) return at;
    return (at + coarseGrid - 1) / coarseGrid * coarseGrid;
}

}  // namespace

void threadedRunner::addToPollSet(int fd, short events) {
    if (fd < 0) return;
    if (static_cast<size_t>(fd) >= m_pollIndex.size()) m_pollIndex.resize(fd + 1, 0);
    int& slot = m_pollIndex[fd];
    if (slot) {
        m_pollSet[slot - 1].events |= events;
        return;
    }
    m_pollSet.push_back({fd, events, 0});
    slot = static_cast<int>(m_pollSet.size());
}

bool threadedRunner::readyInPollSet(const slot& s) const {
    const int line = m_listenerLine.readFd();
    auto ready = [&](const fdSet& fds) {
        for (int fd : fds) {
            // The line says only that some pipe was woken; its owners are
            // found on the woken list.
            if (fd < 0 || fd == line || static_cast<size_t>(fd) >= m_pollIndex.size()) continue;
            const int at = m_pollIndex[fd];
            if (at && m_pollSet[at - 1].revents) return true;
        }
        return false;
    };
    return ready(s.reads) || ready(s.writes);
}

void threadedRunner::sliceOne(slot& s, long long now) {
    runnable* r = s.r;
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
            if (e.what() && *e.what()) logError(e.what());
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
}

long long threadedRunner::buildPollSet(long long now) {
    for (const pollfd& p : m_pollSet) m_pollIndex[p.fd] = 0;
    m_pollSet.clear();
    long long wait = -1;  // no limit
    auto until = [&](long long at) {
        const long long w = at > now ? at - now : 0;
        if (wait < 0 || w < wait) wait = w;
    };
    const int line = m_listenerLine.readFd();
    for (const slot& s : m_slots) {
        for (int fd : s.reads)
            if (fd != line) addToPollSet(fd, POLLIN);
        for (int fd : s.writes) addToPollSet(fd, POLLOUT);
        if (s.deadline) until(s.deadline);
        if (s.due) wait = 0;
    }
    addToPollSet(m_pipe[0], POLLIN);
    // While woken pipes wait for their tick the line is not watched: it
    // could only say again what is already known.
    if (m_wokenPending)
        until(m_nextWokenSlice);
    else
        addToPollSet(line, POLLIN);
    return wait;
}

void threadedRunner::markWoken(long long now) {
    if (!m_wokenPending || now < m_nextWokenSlice) return;
    m_wokenPending = false;
    m_listenerLine.takeWoken(m_woken);
    if (m_woken.empty()) return;
    for (signalPipe* p : m_woken) {
        const auto it = m_slotOf.find(p->owner());
        if (it != m_slotOf.end()) m_slots[it->second].due = true;
    }
    m_woken.clear();
    m_nextWokenSlice = now + wokenTick;
}

void threadedRunner::applyChanges(std::vector<runnable*>& removed) {
    if (m_pendingAdd.empty() && m_pendingRemove.empty()) return;
    m_active.insert(m_pendingAdd.begin(), m_pendingAdd.end());
    for (runnable* r : m_pendingRemove) {
        m_active.erase(r);
        removed.push_back(r);
        if (const size_t key = r->gatherKey()) {
            const auto it = m_gathered.find(key);
            if (it != m_gathered.end() && --it->second == 0) m_gathered.erase(it);
        }
    }
    std::vector<slot> next;
    next.reserve(m_active.size());
    for (slot& s : m_slots)
        if (!m_pendingRemove.count(s.r)) next.push_back(std::move(s));
    for (runnable* r : m_pendingAdd)
        if (!m_pendingRemove.count(r) && !m_slotOf.count(r)) {
            next.emplace_back();
            next.back().r = r;  // due: a new runnable is sliced at once
        }
    m_pendingAdd.clear();
    m_pendingRemove.clear();
    m_slots.swap(next);
    m_slotOf.clear();
    for (size_t i = 0; i < m_slots.size(); ++i) m_slotOf[m_slots[i].r] = i;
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
            // Only this thread changes m_slots, so it is walked unlocked.
            for (slot& s : m_slots) {
                if (!s.due) continue;
                s.due = false;
                sliceOne(s, now);
            }

            now = monotonicMicroseconds();
            const long long wait = buildPollSet(now);
            timespec limit{};
            limit.tv_sec = static_cast<time_t>(wait / 1000000);
            limit.tv_nsec = static_cast<long>(wait % 1000000) * 1000;
            const long long waitStart = now;
            ::ppoll(m_pollSet.data(), m_pollSet.size(), wait >= 0 ? &limit : nullptr, nullptr);
            now = monotonicMicroseconds();
            const int line = m_listenerLine.readFd();
            if (!m_wokenPending && m_pollSet[m_pollIndex[line] - 1].revents) {
                // Before the list is taken: a wake-up after this writes again.
                m_listenerLine.clearLine();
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
            for (slot& s : m_slots)
                if (!s.due && ((s.deadline && s.deadline <= now + dueSlack) || readyInPollSet(s))) s.due = true;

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
    stackLock l(registryLock());
    const bool debug = debugOn();
    const size_t key = r ? r->gatherKey() : 0;
    threadedRunner* best = nullptr;
    unsigned bestLoad = 0;
    unsigned bestGathered = 0;
    for (threadedRunner* t : registry()) {
        const unsigned load = t->load();
        if (debug)
            logDebug("[THREADRUNNER] Thread " + stringUtil::tos(t->m_threadNumber) + " amt=" + stringUtil::tos(load));
        // A full runner counts as holding none of the key: the next one
        // then takes over, chosen by load.
        unsigned gathered = key ? t->gathered(key) : 0;
        if (gathered >= gatherLimit) gathered = 0;
        if (!best || gathered > bestGathered || (gathered == bestGathered && load < bestLoad)) {
            best = t;
            bestLoad = load;
            bestGathered = gathered;
        }
    }
    if (best && best->addRunnable(r)) return true;
    if (debug) logDebug("[THREADRUNNER] Schedule failure, trying any thread");
    for (threadedRunner* t : registry())
        if (t->addRunnable(r)) return true;
    return false;
}

bool threadedRunner::unscheduleRunnable(runnable* r) {
    stackLock l(registryLock());
    for (threadedRunner* t : registry())
        if (t->removeRunnable(r)) return true;
    return false;
}
