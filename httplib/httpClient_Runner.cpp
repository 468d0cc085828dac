/*
 * Drives a set of client connections from one thread: a pass gives each connection up to five
 * calls, gathers the sockets they wait for, drops the finished ones and then polls. The pass holds
 * connectionsLock throughout, the poll included, so a caller that changes the list takes gateLock
 * first and then connectionsLock; the thread has to get through the gate before its next pass. The
 * thread never holds both locks at once, so that order cannot cross with its own. Requests left on
 * a removed connection get their error callback after the locks are released.
 */
#include "httplib/httpClient_Runner.h"

#include <stdexcept>

#include "base/stringUtil.h"
#include "httplib/pollWait.h"

namespace {

// Set by run() on its own thread, so comparing it with this tells that thread apart from a
// caller's thread and from another runner's.
thread_local const httpClient_Runner* tl_currentRunner = nullptr;

// An idle connection asks to run again; this bounds its calls per pass.
constexpr int kCallsPerPass = 5;

}  // namespace

httpClient_Runner::httpClient_Runner(const httpClient_RunnerTiming& timing)
    : maxWaitUsec(timing.maxWaitUsec),
      minWaitUsec(timing.minWaitUsec),
      waitStepUsec(timing.waitStepUsec),
      currentWaitUsec(timing.minWaitUsec) {
    // Comes last because the new thread reads the fields at once.
    start();
}

httpClient_Runner::~httpClient_Runner() {
    {
        stackLock hold(stopLock);
        stopRequested = true;
    }
    // run() looks at the flag at the start of a pass, so this waits for the current pass to end.
    // After it no pass touches the list.
    join();
    std::deque<refPtr<httpClient_Connection::httpClient_RequestState>> orphans;
    {
        stackLock gate(gateLock);
        stackLock hold(connectionsLock);
        for (connectionPtr& c : connections) {
            auto left = c->detach();
            orphans.insert(orphans.end(), left.begin(), left.end());
        }
        connections.clear();
    }
    tellRemoved(orphans);
}

void httpClient_Runner::tellRemoved(std::deque<refPtr<httpClient_Connection::httpClient_RequestState>>& orphans) {
    for (auto& rs : orphans) rs->callError("Connection removed");
    orphans.clear();
}

httpClient_Runner::connectionPtr httpClient_Runner::createConnection(const httpClient_Endpoint& endpoint) {
    connectionPtr c(new refCountedTimeSlicer<httpClient_Connection, trigger>(endpoint));
    addConnection(c);
    return c;
}

void httpClient_Runner::addConnection(connectionPtr connection) {
    stackLock gate(gateLock);
    stackLock hold(connectionsLock);
    for (const connectionPtr& c : connections)
        if (c == connection) throw std::logic_error("httpClient_Runner::addConnection() - the connection is already held");
    // The list changes after attach() has returned, so a connection that attach() turns down by
    // throwing is not held here.
    connection->resetSocket();
    connection->attach(this);
    connections.push_back(connection);
}

void httpClient_Runner::removeConnection(connectionPtr connection) {
    std::deque<refPtr<httpClient_Connection::httpClient_RequestState>> orphans;
    {
        stackLock gate(gateLock);
        stackLock hold(connectionsLock);
        auto it = connections.begin();
        while (it != connections.end() && !(*it == connection)) ++it;
        if (it == connections.end())
            throw std::logic_error(
                "void httpClient_Runner::removeConnection(refPtr<refCountedTimeSlicer<httpClient_Connection, trigger> >)"
                " Connection for " +
                connection->getEndpoint().address + ":" + stringUtil::tos(connection->getEndpoint().port) +
                " does not exist");
        connection->closeSocket();
        orphans = connection->detach();
        connections.erase(it);
    }
    tellRemoved(orphans);
}

bool httpClient_Runner::onOwnThread() const { return tl_currentRunner == this; }

int httpClient_Runner::run() {
    tl_currentRunner = this;
    std::vector<int> reads, writes;
    std::vector<size_t> finished;
    for (;;) {
        {
            stackLock hold(stopLock);
            if (stopRequested) return 0;
        }
        {
            stackLock hold(connectionsLock);
            reads.clear();
            writes.clear();
            finished.clear();
            for (size_t i = 0; i < connections.size(); ++i) {
                for (int call = 0; call < kCallsPerPass; ++call) {
                    trigger t;
                    try {
                        t = connections[i]->run(httpClient_Connection::msgRun);
                    } catch (...) {
                        // The states catch their own failures and callbacks
                        // are guarded; nothing may end this thread.
                        t = trigger();
                    }
                    if (t.done) {
                        // Indices are collected in rising order and erased after the loop, so i
                        // stays valid during it.
                        finished.push_back(i);
                        break;
                    }
                    if (t.runAgain) continue;
                    reads.insert(reads.end(), t.readSockets.begin(), t.readSockets.end());
                    writes.insert(writes.end(), t.writeSockets.begin(), t.writeSockets.end());
                    break;
                }
            }
            eraseFinished(connections, finished);
            const int ready = pollWait(reads, writes, currentWaitUsec);
            // With the default timing, passes without a ready socket wait 100, 200, 300 and so on
            // up to 1000 microseconds, reached after nine of them. A nonzero result puts the next
            // wait back to 100.
            currentWaitUsec = ready != 0 ? minWaitUsec : std::min(currentWaitUsec + waitStepUsec, maxWaitUsec);
        }
        // A caller holding the gate makes its change before the next pass.
        stackLock gate(gateLock);
    }
}
