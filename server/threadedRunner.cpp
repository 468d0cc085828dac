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
    m_pendingAdd.insert(r);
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
        m_pendingAdd.insert(r);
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
        m_activeList.clear();
        m_pendingRemove.clear();
    }
    for (runnable* r : doomed) delete r;
}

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

void threadedRunner::sliceOne(runnable* r) {
    for (;;) {
        runnable::timeSliceResult res;
        try {
            res = r->timeSlice();
        } catch (const std::exception& e) {
            if (e.what() && *e.what()) logError(e.what());
            removeRunnable(r);
            return;
        }
        // Done is final, even with run-again also set.
        if (res.m_done) {
            removeRunnable(r);
            return;
        }
        if (res.m_runAgain) continue;
        for (int fd : res.m_readSet) addToPollSet(fd, POLLIN);
        for (int fd : res.m_writeSet) addToPollSet(fd, POLLOUT);
        // The shortest limit anyone asked for bounds the wait; 0 (or less)
        // asks for none.
        const long long us = static_cast<long long>(res.m_timeoutSeconds) * 1000000 + res.m_timeoutMicroseconds;
        if (us > 0 && (m_waitMicroseconds == 0 || us < m_waitMicroseconds)) m_waitMicroseconds = us;
        return;
    }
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
            for (const pollfd& p : m_pollSet) m_pollIndex[p.fd] = 0;
            m_pollSet.clear();
            m_waitMicroseconds = 0;

            // Only this thread changes m_active, so it is walked unlocked.
            for (runnable* r : m_activeList) sliceOne(r);

            addToPollSet(m_pipe[0], POLLIN);
            addToPollSet(m_listenerLine.readFd(), POLLIN);
            timespec limit{};
            limit.tv_sec = static_cast<time_t>(m_waitMicroseconds / 1000000);
            limit.tv_nsec = static_cast<long>(m_waitMicroseconds % 1000000) * 1000;
            // Whatever ended the wait, every runnable gets its next slice.
            ::ppoll(m_pollSet.data(), m_pollSet.size(), m_waitMicroseconds ? &limit : nullptr, nullptr);
            // Before the next slices, which look at every listener's own flag.
            m_listenerLine.clearLine();

            std::vector<runnable*> removed;
            {
                stackLock l(m_lock);
                const bool changed = !m_pendingAdd.empty() || !m_pendingRemove.empty();
                m_active.insert(m_pendingAdd.begin(), m_pendingAdd.end());
                m_pendingAdd.clear();
                for (runnable* r : m_pendingRemove) {
                    m_active.erase(r);
                    removed.push_back(r);
                }
                m_pendingRemove.clear();
                if (changed) m_activeList.assign(m_active.begin(), m_active.end());
                stopping = m_stop;
                if (m_signalled) {
                    unsigned char b;
                    while (::read(m_pipe[0], &b, 1) == 1) {
                    }
                    m_signalled = false;
                }
            }
            for (runnable* r : removed) delete r;

            // Keeps a thread whose runnables are always ready from spinning.
            selectSleep(0, 125);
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
    threadedRunner* best = nullptr;
    unsigned bestLoad = 0;
    for (threadedRunner* t : registry()) {
        const unsigned load = t->load();
        if (debug)
            logDebug("[THREADRUNNER] Thread " + stringUtil::tos(t->m_threadNumber) + " amt=" + stringUtil::tos(load));
        if (!best || load < bestLoad) {
            best = t;
            bestLoad = load;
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
