/*
 * Serves the listeners from a single thread that alternates between giving them turns and sleeping
 * in poll, with listenersLock held through both. Whoever changes the list must therefore wake the
 * thread first and then make it stand aside, which is what the two locks and the unlock pipe are
 * for. Stopping goes the other way: a flag and a byte in the done pipe end the normal loop, the
 * listeners get msgStop, and further passes let them finish until none is left or time is up.
 */
#include "httplib/httpServer_Runner.h"

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>

#include "base/stringUtil.h"
#include "httplib/httplibClock.h"
#include "httplib/pollWait.h"

namespace {

const char kWakeByte = 0x13;

// Calls of a listener's states in one pass; each accepts at most one
// connection, so a flood of connects cannot keep the pass from ending.
constexpr int kListenerCallsPerPass = 64;

// The wait of one stop-phase pass: the unread stop byte keeps the done pipe
// ready, so without a wait of its own the phase would spin.
constexpr long long kStopPassUsec = 10000;

// Marks each closed end with -1, so a second call does nothing.
void closePipe(int fds[2]) {
    for (int i = 0; i < 2; ++i)
        if (fds[i] != -1) {
            ::close(fds[i]);
            fds[i] = -1;
        }
}

std::string endpointText(const socketOps::endpoint& e) { return e.address + ":" + stringUtil::tos(e.port); }

bool sameEndpoint(const socketOps::endpoint& a, const socketOps::endpoint& b) {
    return a.address == b.address && a.port == b.port;
}

}  // namespace

// The scope of one change to the listeners. The byte is written before the locks are asked for,
// because the thread may be asleep in poll with listenersLock held. The thread asks for gateLock
// only after it has released listenersLock, so it halts there until the change is made, and the
// two can't deadlock.
class httpServer_Runner::changeGate {
public:
    explicit changeGate(httpServer_Runner& r) : r_(r) {
        const ssize_t n = ::write(r_.unlockPipe[1], &kWakeByte, 1);
        (void)n;
        r_.gateLock.lock();
        r_.listenersLock.lock();
        char byte;
        // Each holder takes back one byte. With two threads changing at once, the second one's
        // byte stays in the pipe and keeps the thread from falling asleep before that change too.
        const ssize_t m = ::read(r_.unlockPipe[0], &byte, 1);
        (void)m;
    }
    ~changeGate() {
        r_.listenersLock.unlock();
        r_.gateLock.unlock();
    }

private:
    httpServer_Runner& r_;
};

httpServer_Runner::httpServer_Runner(const int& stopLimit) : stopTimeoutUsec(stopLimit) {
    if (::pipe2(donePipe, O_NONBLOCK | O_CLOEXEC) != 0) {
        donePipe[0] = donePipe[1] = -1;
        throw std::runtime_error("httpServer_Runner error creating 'done' pipe");
    }
    if (::pipe2(unlockPipe, O_NONBLOCK | O_CLOEXEC) != 0) {
        unlockPipe[0] = unlockPipe[1] = -1;
        closePipe(donePipe);
        throw std::runtime_error("httpServer_Runner error creating 'unlock' pipe");
    }
    // The destructor does not run when the constructor throws, so the pipes are closed here. The
    // thread starts last because its first pass polls both of them.
    try {
        start();
    } catch (...) {
        closePipe(donePipe);
        closePipe(unlockPipe);
        throw;
    }
}

httpServer_Runner::~httpServer_Runner() {
    {
        // Set before the byte is written, so the thread woken by it finds the flag. A byte that
        // comes before the thread reaches poll keeps the pipe readable, so the stop isn't missed.
        stackLock hold(stopLock);
        stopRequested = true;
    }
    const ssize_t n = ::write(donePipe[1], &kWakeByte, 1);
    (void)n;
    join();
    std::vector<listenerPtr> gone;
    {
        stackLock hold(listenersLock);
        gone.swap(listeners);
    }
    gone.clear();  // a listener nobody else holds closes its connections here
    closePipe(donePipe);
    closePipe(unlockPipe);
}

bool httpServer_Runner::hasListener(const socketOps::endpoint& endpoint) {
    for (const listenerPtr& l : listeners)
        if (sameEndpoint(l->getEndpoint(), endpoint)) return true;
    return false;
}

void httpServer_Runner::addListener(listenerPtr listener) {
    changeGate change(*this);
    if (hasListener(listener->getEndpoint()))
        throw std::logic_error(
            "void httpServer_Runner::addListener(refPtr<refCountedTimeSlicer<httpServer_SocketListener, trigger> >) -  "
            "Listener for " +
            endpointText(listener->getEndpoint()) + " already exists");
    // If this throws, the listener has not entered the list.
    listener->recreateSocket();
    listeners.push_back(listener);
}

// The socket is closed explicitly, since the application may still hold the listener and so put
// off its destructor. Once erased, the listener and its connections get no more turns.
void httpServer_Runner::removeListener(const socketOps::endpoint& endpoint) {
    changeGate change(*this);
    for (auto it = listeners.begin(); it != listeners.end(); ++it) {
        if (!sameEndpoint((*it)->getEndpoint(), endpoint)) continue;
        (*it)->closeSocket();
        listeners.erase(it);
        return;
    }
    throw std::logic_error("void httpServer_Runner::removeListener(const socketOps::endpoint&) -  Listener for " +
                           endpointText(endpoint) + " does not exist");
}

void httpServer_Runner::removeListener(listenerPtr listener) {
    changeGate change(*this);
    for (auto it = listeners.begin(); it != listeners.end(); ++it) {
        if (!(*it == listener)) continue;
        (*it)->closeSocket();
        listeners.erase(it);
        return;
    }
    throw std::logic_error(
        "void httpServer_Runner::removeListener(refPtr<refCountedTimeSlicer<httpServer_SocketListener, trigger> >) -  "
        "Listener for " +
        endpointText(listener->getEndpoint()) + " does not exist");
}

httpServer_Runner::listenerPtr httpServer_Runner::createListener(const socketOps::endpoint& endpoint,
                                                                 const httpServer_SocketListener::addressList& white,
                                                                 const httpServer_SocketListener::addressList& black) {
    listenerPtr l(new refCountedTimeSlicer<httpServer_SocketListener, trigger>(endpoint, white, black));
    addListener(l);
    return l;
}

bool httpServer_Runner::pass(bool stopping) {
    {
        stackLock hold(listenersLock);
        reads.clear();
        writes.clear();
        if (!stopping) reads.push_back(donePipe[0]);
        reads.push_back(unlockPipe[0]);
        uint64_t wakeAtMs = 0;
        std::vector<size_t> finished;
        for (size_t i = 0; i < listeners.size(); ++i) {
            trigger t;
            try {
                t = runTurn(*listeners[i], httpServer_SocketListener::msgRun, kListenerCallsPerPass);
            } catch (...) {
                t = trigger();  // the states catch their own failures; nothing may end this thread
            }
            if (t.done) finished.push_back(i);
            else gatherWaits(t, reads, writes, wakeAtMs);
        }
        eraseFinished(listeners, finished);
        // In microseconds, -1 meaning no deadline: wakeAtMs 5300 at time 5000 gives 300000, and a
        // deadline already past gives 0.
        long long waitUsec = -1;
        if (wakeAtMs) {
            const uint64_t now = httplib_nowMs();
            waitUsec = wakeAtMs > now ? static_cast<long long>(wakeAtMs - now) * 1000 : 0;
        }
        if (stopping && (waitUsec < 0 || waitUsec > kStopPassUsec)) waitUsec = kStopPassUsec;
        pollWait(reads, writes, waitUsec);
        if (stopping && listeners.empty()) return false;
    }
    // A thread holding the gate makes its change before the next pass.
    stackLock gate(gateLock);
    return true;
}

int httpServer_Runner::run() {
    for (;;) {
        {
            stackLock hold(stopLock);
            if (stopRequested) break;
        }
        pass(false);
    }
    {
        stackLock hold(listenersLock);
        std::vector<size_t> finished;
        for (size_t i = 0; i < listeners.size(); ++i) {
            trigger t;
            try {
                t = listeners[i]->run(httpServer_SocketListener::msgStop);
            } catch (...) {
            }
            if (t.done) finished.push_back(i);
        }
        eraseFinished(listeners, finished);
    }
    const uint64_t start = httplib_nowMs();
    // Cut to whole milliseconds: 2500000 gives 2500, while 999, zero or a negative setting gives
    // 0, and then no stop pass is made.
    const uint64_t limitMs = static_cast<uint64_t>(stopTimeoutUsec > 0 ? stopTimeoutUsec : 0) / 1000;
    while (httplib_nowMs() - start < limitMs)
        if (!pass(true)) break;
    return 0;
}
