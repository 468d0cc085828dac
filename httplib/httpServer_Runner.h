#pragma once
// The one thread of the server half. It gives every listener (and through
// it every connection) a turn per pass and then waits with poll() on their
// sockets and on its two wake-up pipes, at most until the nearest deadline
// a state asked for. Application threads add and remove listeners while it
// runs; the destructor stops it in order.

#include <list>
#include <vector>

#include "base/socketOps.h"
#include "base/sync.h"
#include "base/thread.h"
#include "httplib/fsm.h"
#include "httplib/httpServer_SocketListener.h"

class httpServer_Runner : public Tthread<vthread_stub> {
public:
    using listenerPtr = refPtr<refCountedTimeSlicer<httpServer_SocketListener, trigger>>;

    // stopTimeoutUsec bounds the stop phase, in which listeners finish the
    // requests their connections are in.
    explicit httpServer_Runner(const int& stopTimeoutUsec);
    // Once it has returned, no state and no handler runs again.
    ~httpServer_Runner() override;

    // std::logic_error when a listener of the same endpoint (address text and
    // port) is there; the socket errors of making its listening socket pass on.
    void addListener(listenerPtr listener);
    // Closes the listening socket before it returns; std::logic_error when
    // there is no such listener.
    void removeListener(const socketOps::endpoint& endpoint);
    void removeListener(listenerPtr listener);
    // The address lists are checked here (std::runtime_error "Bad address
    // format in white or black list."), before anything listens.
    listenerPtr createListener(const socketOps::endpoint& endpoint, const httpServer_SocketListener::addressList& whiteList,
                               const httpServer_SocketListener::addressList& blackList);
    bool hasListener(const socketOps::endpoint& endpoint);

    int run() override;

private:
    // Writes the wake-up byte and takes both locks; the destructor of the
    // holder reads the byte back and lets go.
    class changeGate;
    // One pass: every listener's turn, then the wait. False once stopping
    // and no listener is left.
    bool pass(bool stopping);

    int donePipe[2] = {-1, -1};
    int unlockPipe[2] = {-1, -1};
    ZYN_namespace::mutex stopLock;
    bool stopRequested = false;
    ZYN_namespace::mutex listenersLock;  // held by the thread for a whole pass, its wait included
    ZYN_namespace::mutex gateLock;       // taken by a changing thread before listenersLock
    std::vector<listenerPtr> listeners;
    int stopTimeoutUsec;
    std::vector<int> reads;   // the pass's lists, runner thread only
    std::vector<int> writes;
};
