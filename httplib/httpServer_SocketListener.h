#pragma once
// One listening endpoint of the server half: its socket, the white and black
// address lists that admit or refuse each accepted peer, the connections it
// accepted (run during its own turn), the handler table by request path and
// the queue of requests handed to the application.

#include <atomic>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "base/repeatedLogLine.h"
#include "base/socketOps.h"
#include "base/sync.h"
#include "httplib/fsm.h"
#include "httplib/httpServer_Connection.h"
#include "httplib/httpServer_Handler.h"
#include "httplib/httpServer_RequestEntry.h"

class httpServer_SocketListener : public fsmMessages {
public:
    using stateFn = trigger (httpServer_SocketListener::*)(const message_t&);
    static stateFn firstState() { return &httpServer_SocketListener::initialState; }
    using addressList = std::list<socketOps::endpoint>;
    using connectionPtr = refPtr<refCountedTimeSlicer<httpServer_Connection, trigger>>;

    // Every list entry must be four dotted pieces, each digits or "*" (the
    // port is ignored); otherwise std::runtime_error "Bad address format in
    // white or black list." and nothing is built. No socket is made here:
    // the runner makes it when the listener is added.
    httpServer_SocketListener(const socketOps::endpoint& endpoint, const addressList& whiteList,
                              const addressList& blackList);
    httpServer_SocketListener(int port, const std::string& address, const addressList& whiteList,
                              const addressList& blackList);
    ~httpServer_SocketListener();

    void createSocket();
    void closeSocket();
    void recreateSocket();
    void setNonblock(bool on);
    void getSocketName(socketOps::endpoint& out);
    const socketOps::endpoint& getEndpoint() const { return endpoint; }

    // Handlers, from any thread.
    void setDefaultQueueHandler(int userValue);
    void setDefaultCallbackHandler(httpServer_Callback callback, int userValue);
    void setDefaultFileHandler(const std::string& contentType, const std::string& filePath);
    void setDefaultTextHandler(const std::string& contentType, const std::string& text);
    void addQueueHandler(const std::string& path, int userValue);
    void addCallbackHandler(const std::string& path, httpServer_Callback callback, int userValue);
    void addFileHandler(const std::string& path, const std::string& contentType, const uniString::utf8& filePath);
    void addTextHandler(const std::string& path, const std::string& contentType, const std::string& text);
    void addSocketHandler(const std::string& path, httpServer_SocketCallback callback, int userValue);
    void removeHandler(const std::string& path);
    void setHandler(const std::string& path, const httpServer_Handler& handler);
    // The handler of the exact path, else the default.
    httpServer_Handler handlerFor(const std::string& path);

    // Read by each connection when it is accepted.
    void setLimits(const httpServer_Limits& limits);
    httpServer_Limits getLimits();
    // Told when a connection is refused or closed to keep within the limits.
    void setNoticeCallback(httpServer_NoticeCallback callback);
    // What the connections hold now; any thread may look.
    size_t bufferedInputBytes() const { return bufferedInput; }
    size_t connectionCount() const { return connectionsHeld; }

    // Requests for the application: it waits on requestEvent (set, not
    // counted: one wake-up may stand for several) and pops until empty.
    void queueRequest(refPtr<httpServer_RequestEntry> request);
    refPtr<httpServer_RequestEntry> popRequest();
    bool requestQueueEmpty();
    event requestEvent{false};

    bool inWhiteList(const socketOps::endpoint& peer);
    bool inBlackList(const socketOps::endpoint& peer);
    void runConnections(std::vector<int>& readSockets, std::vector<int>& writeSockets, uint64_t& wakeAtMs);

    // The byte bound, for connections on the runner thread: the room left
    // under it, each connection's account of what it holds, and closing the
    // newest past it.
    size_t inputRoom(size_t bound) const { return bufferedInput < bound ? bound - bufferedInput : 0; }
    void changeBufferedInput(size_t before, size_t after) { bufferedInput += after - before; }
    // Closes the newest of the connections holding input and the asking one
    // until there is room; false when that closed the asking one.
    bool makeInputRoom(httpServer_Connection& asking, size_t bound);

    const std::string& lastError() const { return errorText; }

    trigger initialState(const message_t& m);
    trigger acceptWaitState(const message_t& m);
    trigger errorState(const message_t& m);
    trigger closingState(const message_t& m);

private:
    void go(trigger& t, stateFn next);
    bool admit(const socketOps::endpoint& peer);
    // Within the connection bounds, closing the connection idle longest
    // when that makes room; false when the peer is to be refused.
    bool roomFor(const socketOps::endpoint& peer);
    enum noticeReason { tooManyConnections, tooManyFromAddress, closedIdle, tooMuchInput, noticeReasons };
    void notice(noticeReason reason, const std::string& text);

    ZYN_namespace::mutex handlerLock;
    std::map<std::string, httpServer_Handler> handlers;
    httpServer_Handler defaultHandler;
    httpServer_Limits limits;  // under handlerLock
    socketOps::endpoint endpoint;
    socketOps::tSOCKET socket = socketOps::cINVALID_SOCKET;
    std::string errorText;
    ZYN_namespace::mutex listLock;
    addressList whiteList;
    addressList blackList;
    ZYN_namespace::mutex requestLock;
    std::deque<refPtr<httpServer_RequestEntry>> requests;
    std::atomic<httpServer_NoticeCallback> noticeCallback{nullptr};
    // The same notice is given at most once a second; the ones in between
    // are counted.
    struct noticeGate {
        repeatedLogLine line{1000000};
    } noticeGates[noticeReasons];
    // Runner thread writes; declared before connections, which give their
    // bytes back as they are destroyed.
    std::atomic<size_t> bufferedInput{0};
    std::atomic<size_t> connectionsHeld{0};
    std::vector<connectionPtr> connections;
};

// Whether a peer's dotted address matches a list entry piece by piece ("*"
// matches any piece). Throws std::runtime_error for an address that isn't
// four dotted pieces.
bool httpServer_addressMatches(const socketOps::endpoint& peer, const socketOps::endpoint& entry);
// The check list entries get when they are given.
bool httpServer_isAddressPattern(const std::string& text);
