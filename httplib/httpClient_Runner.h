#pragma once
// The thread that drives client connections: every connection gets its turns
// in every pass, then the thread waits on their sockets with poll() for a
// wait that grows while nothing happens and drops back as soon as a socket
// is ready.

#include <vector>

#include "base/sync.h"
#include "base/thread.h"
#include "httplib/fsm.h"
#include "httplib/httpClient_Connection.h"

struct httpClient_RunnerTiming {
    int maxWaitUsec = 1000;
    int minWaitUsec = 100;
    int waitStepUsec = 100;
};

class httpClient_Runner : public Tthread<vthread_stub> {
public:
    using connectionPtr = refPtr<refCountedTimeSlicer<httpClient_Connection, trigger>>;

    explicit httpClient_Runner(const httpClient_RunnerTiming& timing);
    // Stops and joins the thread; requests still queued on its connections
    // get onError "Connection removed" before it returns.
    ~httpClient_Runner() override;

    connectionPtr createConnection(const httpClient_Endpoint& endpoint);
    // std::logic_error when another runner already holds the connection.
    void addConnection(connectionPtr connection);
    // Requests still queued get onError "Connection removed" (on the calling
    // thread) before it returns; after that no callback of the connection runs.
    void removeConnection(connectionPtr connection);

    // True on the runner's own thread, where a synchronous call can't wait.
    bool onOwnThread() const;

    int run() override;

private:
    static void tellRemoved(std::deque<refPtr<httpClient_Connection::httpClient_RequestState>>& orphans);

    ZYN_namespace::mutex stopLock;
    bool stopRequested = false;
    int maxWaitUsec;
    int minWaitUsec;
    int waitStepUsec;
    int currentWaitUsec;
    std::vector<connectionPtr> connections;
    ZYN_namespace::mutex connectionsLock;  // held by the thread for a whole pass
    ZYN_namespace::mutex gateLock;         // held by callers around a change of connections
};
