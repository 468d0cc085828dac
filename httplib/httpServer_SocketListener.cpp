/*
 * Owns a listening socket and the connections accepted from it, as a state machine that the runner
 * drives. A run first serves the open connections, then accepts at most one peer, which has to
 * pass the address lists and the connection limits before it is read from. When listening fails,
 * the open connections are still served while the socket is made anew; a stop ends accepting and
 * waits for the connections to finish. Handlers, limits and queued requests are exchanged with
 * application threads under short locks, whereas the connection vector has none and belongs to the
 * thread running the states.
 */
#include "httplib/httpServer_SocketListener.h"

#include <sys/socket.h>

#include <stdexcept>

#include "base/stringUtil.h"
#include "httplib/httplibClock.h"

namespace {

const char* const kBadListEntry = "Bad address format in white or black list.";

// A re-creation of the listening socket that failed is tried again this soon.
constexpr uint64_t kRecreateRetryMs = 500;

// Calls of a connection's states in one turn of its listener: a few requests
// of a pipelining client, then the others get theirs.
constexpr int kConnectionCallsPerTurn = 16;

// Four pieces between dots, none empty.
bool fourPieces(const std::string& text, std::vector<std::string>& pieces) {
    pieces.clear();
    size_t from = 0;
    for (;;) {
        const size_t dot = text.find('.', from);
        pieces.push_back(text.substr(from, dot == std::string::npos ? std::string::npos : dot - from));
        // An empty piece fails at once: "1..2.3" at its second piece, "10.0.0." at its last.
        // "1.2.3.4.5" gets through the loop and fails on the count.
        if (pieces.back().empty()) return false;
        if (dot == std::string::npos) break;
        from = dot + 1;
    }
    return pieces.size() == 4;
}

void checkList(const httpServer_SocketListener::addressList& list) {
    for (const socketOps::endpoint& e : list)
        if (!httpServer_isAddressPattern(e.address)) throw std::runtime_error(kBadListEntry);
}

}  // namespace

// A star counts only as a whole piece: "10.0.*.*" passes, "10.0.1*.7" does not.
bool httpServer_isAddressPattern(const std::string& text) {
    std::vector<std::string> pieces;
    if (!fourPieces(text, pieces)) return false;
    for (const std::string& p : pieces)
        if (p != "*" && (p.size() > 3 || p.find_first_not_of("0123456789") != std::string::npos)) return false;
    return true;
}

bool httpServer_addressMatches(const socketOps::endpoint& peer, const socketOps::endpoint& entry) {
    std::vector<std::string> mine, theirs;
    if (!fourPieces(peer.address, mine))
        throw std::runtime_error("Bad address format being tested against white or black list.");
    if (!fourPieces(entry.address, theirs)) throw std::runtime_error(kBadListEntry);
    for (size_t i = 0; i < 4; ++i)
        if (theirs[i] != "*" && theirs[i] != mine[i]) return false;
    return true;
}

httpServer_SocketListener::httpServer_SocketListener(const socketOps::endpoint& ep, const addressList& white,
                                                     const addressList& black)
    : endpoint(ep), whiteList(white), blackList(black) {
    // A bad entry throws while there is no socket yet, so nothing has to be released.
    checkList(whiteList);
    checkList(blackList);
    // Until the application says otherwise, an unknown path is not found:
    // a file handler naming no file answers with the not-found response.
    defaultHandler.kind = handlerFile;
}

httpServer_SocketListener::httpServer_SocketListener(int port, const std::string& address, const addressList& white,
                                                     const addressList& black)
    : httpServer_SocketListener(socketOps::endpoint(address, port), white, black) {}

httpServer_SocketListener::~httpServer_SocketListener() {
    closeSocket();
    for (connectionPtr& c : connections) c->closeSocket();
}

// --- sockets -----------------------------------------------------------------

void httpServer_SocketListener::createSocket() {
    if (socket != socketOps::cINVALID_SOCKET)
        throw std::logic_error("void httpServer_SocketListener::createSocket() -  socket already exists");
    try {
        socket = socketOps::createTCPSocketTHROW();
        // Has to come before bind. Without it, connections of an earlier listener lingering in
        // TIME_WAIT could keep this one from binding to the same port.
        const int on = 1;
        if (::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
            throw std::runtime_error(
                "void httpServer_SocketListener::createSocket() -  could not set socket address reuse becase " +
                socketOps::errMsg(socketOps::lastErrorCode()));
        socketOps::bindTHROW(socket, endpoint);
        socketOps::listenTHROW(socket, 10);
        // acceptWaitState tries to accept on every run, whether or not a peer is pending; a
        // blocking socket would hold up the runner thread there, and all connections with it.
        setNonblock(true);
    } catch (...) {
        // Does nothing if no socket was made. Otherwise it leaves the member invalid, so that a
        // later createSocket isn't turned away by the check above.
        closeSocket();
        throw;
    }
}

void httpServer_SocketListener::closeSocket() {
    if (socket == socketOps::cINVALID_SOCKET) return;
    socketOps::setNonblock(socket, false);
    socketOps::closeSocket(socket);
    socket = socketOps::cINVALID_SOCKET;
}

void httpServer_SocketListener::recreateSocket() {
    closeSocket();
    createSocket();
}

void httpServer_SocketListener::setNonblock(bool on) {
    if (socket == socketOps::cINVALID_SOCKET)
        throw std::logic_error("httpServer_SocketListener::setNonblock() - Attempt to set nonblocking on invalid socket");
    socketOps::setNonblockTHROW(socket, on);
}

void httpServer_SocketListener::getSocketName(socketOps::endpoint& out) { socketOps::getSockNameTHROW(socket, out); }

// --- handlers ----------------------------------------------------------------

namespace {

// Sets every field of a fresh handler, so a replaced entry leaves no callback or content of its
// former kind behind.
httpServer_Handler makeHandler(int kind, httpServer_Callback cb, httpServer_SocketCallback scb,
                               const std::string& contentType, const std::string& content, int userValue) {
    httpServer_Handler h;
    h.kind = kind;
    h.callback = cb;
    h.socketCallback = scb;
    h.contentType = contentType;
    h.content = content;
    h.userValue = userValue;
    return h;
}

}  // namespace

void httpServer_SocketListener::setDefaultQueueHandler(int userValue) {
    stackLock hold(handlerLock);
    defaultHandler = makeHandler(handlerQueue, nullptr, nullptr, "", "", userValue);
}

void httpServer_SocketListener::setDefaultCallbackHandler(httpServer_Callback callback, int userValue) {
    stackLock hold(handlerLock);
    defaultHandler = makeHandler(handlerCallback, callback, nullptr, "", "", userValue);
}

void httpServer_SocketListener::setDefaultFileHandler(const std::string& contentType, const std::string& filePath) {
    stackLock hold(handlerLock);
    defaultHandler = makeHandler(handlerFile, nullptr, nullptr, contentType, filePath, 0);
}

void httpServer_SocketListener::setDefaultTextHandler(const std::string& contentType, const std::string& text) {
    stackLock hold(handlerLock);
    defaultHandler = makeHandler(handlerText, nullptr, nullptr, contentType, text, 0);
}

void httpServer_SocketListener::addQueueHandler(const std::string& path, int userValue) {
    setHandler(path, makeHandler(handlerQueue, nullptr, nullptr, "", "", userValue));
}

void httpServer_SocketListener::addCallbackHandler(const std::string& path, httpServer_Callback callback, int userValue) {
    setHandler(path, makeHandler(handlerCallback, callback, nullptr, "", "", userValue));
}

void httpServer_SocketListener::addFileHandler(const std::string& path, const std::string& contentType,
                                               const uniString::utf8& filePath) {
    setHandler(path, makeHandler(handlerFile, nullptr, nullptr, contentType, filePath.toStdString(), 0));
}

void httpServer_SocketListener::addTextHandler(const std::string& path, const std::string& contentType,
                                               const std::string& text) {
    setHandler(path, makeHandler(handlerText, nullptr, nullptr, contentType, text, 0));
}

void httpServer_SocketListener::addSocketHandler(const std::string& path, httpServer_SocketCallback callback,
                                                 int userValue) {
    setHandler(path, makeHandler(handlerSocket, nullptr, callback, "", "", userValue));
}

// The path then falls to the default handler. Removing a path that has no entry is no error.
void httpServer_SocketListener::removeHandler(const std::string& path) {
    stackLock hold(handlerLock);
    handlers.erase(path);
}

void httpServer_SocketListener::setHandler(const std::string& path, const httpServer_Handler& handler) {
    stackLock hold(handlerLock);
    handlers[path] = handler;
}

// Looks for exactly this path, with no prefix search. The result is a copy, so the lock is free
// again before the handler is used and the application can replace the entry meanwhile.
httpServer_Handler httpServer_SocketListener::handlerFor(const std::string& path) {
    stackLock hold(handlerLock);
    auto it = handlers.find(path);
    return it == handlers.end() ? defaultHandler : it->second;
}

void httpServer_SocketListener::setLimits(const httpServer_Limits& l) {
    stackLock hold(handlerLock);
    limits = l;
}

httpServer_Limits httpServer_SocketListener::getLimits() {
    stackLock hold(handlerLock);
    return limits;
}

void httpServer_SocketListener::setNoticeCallback(httpServer_NoticeCallback callback) { noticeCallback = callback; }

void httpServer_SocketListener::notice(noticeReason reason, const std::string& text) {
    const httpServer_NoticeCallback tell = noticeCallback;
    if (!tell) return;
    uint64_t untold = 0;
    if (!noticeGates[reason].line.take(untold)) return;
    std::string line = text;
    if (untold)
        line += " (" + stringUtil::tos(static_cast<unsigned long long>(untold)) + " more like it since the last notice)";
    tell(line);
}

// --- the application's queue -------------------------------------------------

void httpServer_SocketListener::queueRequest(refPtr<httpServer_RequestEntry> request) {
    // The request is in the queue before the event is set, so a thread woken by it has something
    // to find.
    stackLock hold(requestLock);
    requests.push_back(request);
    requestEvent.set();
}

// Oldest first; a null pointer when nothing waits. It leaves requestEvent as it is.
refPtr<httpServer_RequestEntry> httpServer_SocketListener::popRequest() {
    refPtr<httpServer_RequestEntry> r;
    stackLock hold(requestLock);
    if (!requests.empty()) {
        r = requests.front();
        requests.pop_front();
    }
    return r;
}

// True only for the moment: another thread may pop the last request before the caller does, so the
// result of popRequest still needs its null check.
bool httpServer_SocketListener::requestQueueEmpty() {
    stackLock hold(requestLock);
    return requests.empty();
}

// --- admission and connections -------------------------------------------------

bool httpServer_SocketListener::inWhiteList(const socketOps::endpoint& peer) {
    stackLock hold(listLock);
    for (const socketOps::endpoint& e : whiteList)
        if (httpServer_addressMatches(peer, e)) return true;
    return false;
}

bool httpServer_SocketListener::inBlackList(const socketOps::endpoint& peer) {
    stackLock hold(listLock);
    for (const socketOps::endpoint& e : blackList)
        if (httpServer_addressMatches(peer, e)) return true;
    return false;
}

bool httpServer_SocketListener::admit(const socketOps::endpoint& peer) {
    try {
        return inWhiteList(peer) || !inBlackList(peer);
    } catch (const std::exception& e) {
        // The entries were checked when given, so only an odd peer address
        // gets here: that peer is refused, the listener goes on.
        errorText = e.what();
        return false;
    }
}

// Gives the connections their turns and adds what the unfinished ones wait for to the caller's
// lists and deadline. Finished ones are noted by index and erased after the loop, since erasing
// inside it would shift those still to come.
void httpServer_SocketListener::runConnections(std::vector<int>& reads, std::vector<int>& writes, uint64_t& wakeAtMs) {
    std::vector<size_t> finished;
    for (size_t i = 0; i < connections.size(); ++i) {
        trigger t;
        if (connections[i]->isShed()) t.done = true;  // closed to make room for another's input
        else t = runTurn(*connections[i], msgRun, kConnectionCallsPerTurn);
        if (t.done) finished.push_back(i);
        else gatherWaits(t, reads, writes, wakeAtMs);
    }
    eraseFinished(connections, finished);
    connectionsHeld = connections.size();
}

// Counts anew for each peer, leaving out connections already shed. The address's share is tested
// before the total, so a peer over its share never costs another its place: with the default
// limits an address holding 128 is refused even if only 200 are open. With 1024 open, the idle
// connection with the smallest start time makes way.
bool httpServer_SocketListener::roomFor(const socketOps::endpoint& peer) {
    const httpServer_Limits l = getLimits();
    size_t open = 0, fromPeer = 0;
    size_t idlest = connections.size();
    uint64_t idlestSince = 0;
    for (size_t i = 0; i < connections.size(); ++i) {
        const httpServer_Connection& c = *connections[i];
        if (c.isShed()) continue;  // gone at the next turn
        ++open;
        if (c.peerAddress() == peer.address) ++fromPeer;
        uint64_t since;
        if (c.isIdle(since) && (idlest == connections.size() || since < idlestSince)) {
            idlest = i;
            idlestSince = since;
        }
    }
    const std::string many = stringUtil::tos(static_cast<unsigned long long>(l.maxConnections));
    if (fromPeer >= l.maxConnectionsPerAddress) {
        notice(tooManyFromAddress, "Refused a connection from " + peer.address + ": it holds its share of " +
                                       stringUtil::tos(static_cast<unsigned long long>(l.maxConnectionsPerAddress)) +
                                       " connections");
        return false;
    }
    if (open < l.maxConnections) return true;
    // A connection that waits for nothing costs the others their place; one
    // in the middle of a request is left to finish it.
    if (idlest == connections.size()) {
        notice(tooManyConnections, "Refused a connection from " + peer.address + ": " + many + " connections are open");
        return false;
    }
    notice(closedIdle, "Closed the connection idle longest, from " + connections[idlest]->peerAddress() +
                           ", for one from " + peer.address + ": " + many + " connections are open");
    // Erasing is possible here because acceptWaitState calls this after runConnections has ended
    // its loop over the vector.
    connections.erase(connections.begin() + static_cast<long>(idlest));
    connectionsHeld = connections.size();
    return true;
}

// Reached from a connection's turn, inside the loop of runConnections, so a connection is only
// shed here and stays in the vector until that loop finds it. With A, B and C accepted in that
// order and B asking, C goes first if it holds input; if that isn't enough, B sheds itself, even
// when it holds nothing yet, and gets false. A, the oldest, keeps its input.
bool httpServer_SocketListener::makeInputRoom(httpServer_Connection& asking, size_t bound) {
    // Newest first: the connections that came first keep what they have.
    for (auto it = connections.rbegin(); it != connections.rend() && inputRoom(bound) == 0; ++it) {
        httpServer_Connection& c = **it;
        if (&c != &asking && (c.isShed() || !c.holdsInput())) continue;
        notice(tooMuchInput, "Closed a connection from " + c.peerAddress() + ": the connections hold " +
                                 stringUtil::tos(static_cast<unsigned long long>(bufferedInput.load())) +
                                 " bytes of unanswered input");
        c.shed();
        if (&c == &asking) return false;
    }
    return inputRoom(bound) > 0;
}

// --- states --------------------------------------------------------------------

void httpServer_SocketListener::go(trigger& t, stateFn next) {
    changeStateOf(this, next);
    t.runAgain = true;
}

trigger httpServer_SocketListener::initialState(const message_t& m) {
    trigger t;
    t.runAgain = true;
    if (m == msgRun) go(t, &httpServer_SocketListener::acceptWaitState);
    return t;
}

trigger httpServer_SocketListener::acceptWaitState(const message_t& m) {
    trigger t;
    t.runAgain = true;
    if (m == msgStop) {
        go(t, &httpServer_SocketListener::closingState);
        return t;
    }
    if (m != msgRun) return t;
    t.runAgain = false;
    try {
        // Comes before accepting, so that connections which have ended give back their places
        // before roomFor counts.
        runConnections(t.readSockets, t.writeSockets, t.wakeAtMs);
        socketOps::endpoint peer;
        const socketOps::tSOCKET s = socketOps::acceptTHROW(socket, peer, true);
        if (s == socketOps::cACCEPT_OUT_OF_DESCRIPTORS) {
            // Nothing can be accepted until a descriptor is free: look again
            // soon rather than spin on the still-ready listening socket.
            const uint64_t retry = httplib_nowMs() + kRecreateRetryMs;
            // The earlier deadline wins, with 0 standing for none: at time 10000 the retry is
            // 10500, and a connection's 10200 would stay.
            if (!t.wakeAtMs || retry < t.wakeAtMs) t.wakeAtMs = retry;
            return t;
        }
        if (s >= 0) {
            // Admission before any read: a refused peer is closed unread.
            if (!admit(peer) || !roomFor(peer)) {
                socketOps::closeSocket(s);
            } else {
                try {
                    connections.push_back(
                        connectionPtr(new refCountedTimeSlicer<httpServer_Connection, trigger>(s, *this, peer)));
                    connectionsHeld = connections.size();
                    // Another call gives the new connection its first turn. Its socket is not in
                    // the lists gathered above, so waiting on those would not notice its bytes.
                    t.runAgain = true;
                } catch (...) {
                    socketOps::closeSocket(s);
                    throw;
                }
            }
        }
        // Also after a refusal: if more peers are pending, the socket is ready and poll returns at
        // once.
        t.readSockets.push_back(socket);
    } catch (const std::exception& e) {
        errorText = e.what();
        go(t, &httpServer_SocketListener::errorState);
    } catch (...) {
        errorText =
            "trigger httpServer_SocketListener::acceptWaitState(const httpServer_SocketListener::message_t&) -  - Unknown "
            "exception";
        go(t, &httpServer_SocketListener::errorState);
    }
    return t;
}

trigger httpServer_SocketListener::errorState(const message_t& m) {
    trigger t;
    t.runAgain = true;
    if (m == msgEnter) {
        // Only the listening socket goes; the accepted connections have their own and carry on.
        closeSocket();
        return t;
    }
    if (m == msgStop) {
        go(t, &httpServer_SocketListener::closingState);
        return t;
    }
    if (m != msgRun) return t;
    t.runAgain = false;
    runConnections(t.readSockets, t.writeSockets, t.wakeAtMs);
    try {
        // Tried on each run, including one brought on by a connection. The deadline below makes
        // sure of a try after 500 ms when nothing else wakes the thread.
        recreateSocket();
        go(t, &httpServer_SocketListener::acceptWaitState);
        return t;
    } catch (const std::exception& e) {
        errorText = e.what();
    } catch (...) {
        errorText = "Unknown exception";
    }
    const uint64_t retry = httplib_nowMs() + kRecreateRetryMs;
    if (!t.wakeAtMs || retry < t.wakeAtMs) t.wakeAtMs = retry;
    return t;
}

trigger httpServer_SocketListener::closingState(const message_t& m) {
    trigger t;
    t.runAgain = true;
    if (m == msgEnter) {
        // Telling them once is enough: this state accepts nobody, so no connection can join later.
        for (connectionPtr& c : connections) c->requestClose();
        return t;
    }
    if (m != msgRun) return t;
    t.runAgain = false;
    runConnections(t.readSockets, t.writeSockets, t.wakeAtMs);
    // Done only when the last connection has gone, at which the runner drops the listener. How
    // long that may take is bounded by the runner's stop limit, not here.
    if (connections.empty()) t.done = true;
    return t;
}
