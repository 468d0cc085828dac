/*
 * Carries queued requests, one at a time and in order, over a single nonblocking socket, as a
 * state machine. Any thread may queue a record under requestLock; the runner steps the front
 * record through connecting, sending, status line, headers and body, then calls its callbacks,
 * pops it and goes back to idle. The reading states share the record's input buffer and its
 * parsePos, so bytes that came early stay there for the next state. Whatever a network state
 * throws ends in errorState, which drops the socket and either leaves the record in front for
 * another attempt or reports the error and pops it.
 */
#include "httplib/httpClient_Connection.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "base/httpLengths.h"
#include "base/stringUtil.h"
#include "httplib/httpClient_Runner.h"
#include "httplib/httplibClock.h"
#include "httplib/socketReceive.h"

namespace {

// Thrown as runtime_error inside a state's body; networkStep hands the text to errorState, which
// passes it to the request's callbacks.
const char* const kTooLarge = "Response too large";
const char* const kBadResponse = "Badly formed server response";
const char* const kPremature = "Premature end of stream";
const char* const kTooManyInterim = "Too many interim replies";

// A limit of zero or less means no limit. The comparison is strict: with a start at 1000 and a
// limit of 500, 1500 is still in time and 1501 is late.
bool timedOut(uint64_t startMs, int timeoutMs) {
    return timeoutMs > 0 && httplib_nowMs() - startMs > static_cast<uint64_t>(timeoutMs);
}

// Whether a comma-separated header value names the token, case-blind.
bool hasToken(const std::string& value, const std::string& token) {
    // Only the pieces are lowered, so the token must be given in lower case: "Keep-Alive, Upgrade"
    // matches "keep-alive" at its first piece.
    for (const std::string& piece : stringUtil::tokenize(value, ',')) {
        if (stringUtil::toLower(stringUtil::stripWhitespace(piece)) == token) return true;
    }
    return false;
}

// The map tells spellings apart, so "Connection" and "connection" can both be in it; the loop goes
// on past a header without the token instead of stopping at the first name that fits. The name
// must be given in lower case too.
bool anyHeaderHasToken(const std::map<std::string, std::string>& headers, const std::string& name,
                       const std::string& token) {
    for (const auto& [n, v] : headers)
        if (stringUtil::toLower(n) == name && hasToken(v, token)) return true;
    return false;
}

// The interim replies before a final one may take together what one head
// may; a server still sending them past that is not going to answer.
uint64_t interimBound(const httpClient_Request& r) {
    // Both factors are widened before the multiplication, so the product isn't cut to the width of
    // the fields. A limit of 8192 bytes a line and 100 lines gives 819200; a line count of zero or
    // less is taken as 1.
    return static_cast<uint64_t>(r.maxLineBytes) * static_cast<uint64_t>(r.maxHeaderLines > 0 ? r.maxHeaderLines : 1);
}

// A status line into the reply: version, a three-digit code, the reason.
void takeStatusLine(httpClient_RequestResponseEntry& reply, const std::string& line) {
    // Both spaces must be there, though the reason after the second may be empty: "HTTP/1.1 204 "
    // gives code 204 and an empty text. The digits are checked before stoi, which therefore can
    // neither throw nor take a sign. The reply is written to only after the checks have passed.
    const size_t sp1 = line.find(' ');
    if (sp1 == std::string::npos) throw std::runtime_error(kBadResponse);
    const size_t sp2 = line.find(' ', sp1 + 1);
    if (sp2 == std::string::npos) throw std::runtime_error(kBadResponse);
    const std::string code = line.substr(sp1 + 1, sp2 - sp1 - 1);
    if (code.size() != 3 || code.find_first_not_of("0123456789") != std::string::npos)
        throw std::runtime_error(kBadResponse);
    reply.httpVersion = line.substr(0, sp1);
    reply.statusCode = std::stoi(code);
    reply.statusText = line.substr(sp2 + 1);
}

// What a reply head fills starts empty, for each head read.
void startHead(httpClient_Connection::httpClient_RequestState& rs) {
    // The status line is already in the reply when this runs, so version, code and reason are left
    // alone here.
    rs.response->headers.clear();
    rs.headerLines = 0;
    rs.contentLengthSeen = false;
    rs.contentLength = 0;
    rs.readToClose = rs.bytesAfterBody = false;
}

// A callback exception is recorded, never passed on: the runner thread goes
// on and the request ends.
template <class Call>
void guarded(httpClient_Connection::httpClient_RequestState& rs, Call call) {
    // Enter handlers run inside the noexcept changeState, where an exception from a callback would
    // end the process. The flag set here is what networkStep and errorState look at later, and
    // nothing in these states clears it, so one failed callback rules out a further attempt.
    try {
        call();
    } catch (const std::exception& e) {
        rs.callbackFailed = true;
        rs.callbackFailure = std::string("Callback failed: ") + e.what();
    } catch (...) {
        rs.callbackFailed = true;
        rs.callbackFailure = "Callback failed";
    }
}

}  // namespace

// The result points into the map and holds only until that entry goes. If several spellings of the
// name are stored, the first in the map's order wins, and upper case sorts before lower case
// there.
const std::string* httpClient_findHeader(const std::map<std::string, std::string>& headers, const std::string& name) {
    const std::string wanted = stringUtil::toLower(name);
    for (const auto& [n, v] : headers)
        if (stringUtil::toLower(n) == wanted) return &v;
    return nullptr;
}

// --- callbacks -------------------------------------------------------------

void httpClient_Connection::httpClient_RequestState::callError(const std::string& text) {
    if (onError) guarded(*this, [&] { onError(request, text, userData); });
}

// A throw from onProgress doesn't stop the state that reported the progress; the next networkStep
// finds callbackFailed set and fails the request.
void httpClient_Connection::httpClient_RequestState::callProgress(const std::string& text) {
    if (onProgress) guarded(*this, [&] { onProgress(request, text, userData); });
}

void httpClient_Connection::httpClient_RequestState::callResponse() {
    if (onResponse) guarded(*this, [&] { onResponse(request, response, userData); });
}

// No callback means go on. A callback that throws also gives false, and networkStep tells it from
// a plain refusal by callbackFailed.
bool httpClient_Connection::httpClient_RequestState::callContinue() {
    bool go = true;
    if (onContinue) guarded(*this, [&] { go = onContinue(request, userData); });
    return go && !callbackFailed;
}

// The user data is the raw record pointer that makeSynchronousRecord set; the state that makes the
// call holds a counted reference to the record meanwhile. Kind 2 marks a reply, against 0 for
// progress and 1 for an error in postText.
void httpClient_postResponse(refPtr<httpClient_Request>, refPtr<httpClient_RequestResponseEntry>, void* userData) {
    auto* rs = static_cast<httpClient_Connection::httpClient_RequestState*>(userData);
    rs->response->kind = 2;
    rs->request->pushResponse(rs->response);
}

// Builds a new entry for each text, since one request can post many progress texts before its
// reply, and the record's own response is still being filled.
static void postText(void* userData, int kind, const std::string& text) {
    auto* rs = static_cast<httpClient_Connection::httpClient_RequestState*>(userData);
    refPtr<httpClient_RequestResponseEntry> e(new httpClient_RequestResponseEntry);
    e->kind = kind;
    e->statusText = text;
    rs->request->pushResponse(e);
}

void httpClient_postError(refPtr<httpClient_Request>, const std::string& text, void* userData) { postText(userData, 1, text); }
void httpClient_postProgress(refPtr<httpClient_Request>, const std::string& text, void* userData) {
    postText(userData, 0, text);
}
bool httpClient_defaultContinue(refPtr<httpClient_Request>, void*) { return true; }

// --- construction, sockets, queue -----------------------------------------

httpClient_Connection::httpClient_Connection(const httpClient_Endpoint& ep) : endpoint(ep) {
    // If setNonblock throws, the destructor won't run, because the object was never fully built;
    // the socket has to be closed here or it would leak.
    createSocket();
    try {
        setNonblock(true);
    } catch (...) {
        closeSocket();
        throw;
    }
}

httpClient_Connection::~httpClient_Connection() { closeSocket(); }

void httpClient_Connection::setNonblock(bool on) {
    if (socket == socketOps::cINVALID_SOCKET)
        throw std::logic_error("httpClient_Connection::setNonblock() - Attempt to set nonblocking on invalid socket");
    socketOps::setNonblockTHROW(socket, on);
}

void httpClient_Connection::createSocket() {
    if (socket != socketOps::cINVALID_SOCKET)
        throw std::logic_error("httpClient_Connection::createSocket() - Attempt to create a socket when one already exists");
    socket = socketOps::createTCPSocketTHROW();
}

// Can be called again at no cost: the handle is set to invalid after the close, so a second call
// closes nothing, and a descriptor number the system has since given to someone else is left
// alone.
void httpClient_Connection::closeSocket() {
    if (socket != socketOps::cINVALID_SOCKET) {
        socketOps::setNonblock(socket, false);
        socketOps::closeSocket(socket);
        socket = socketOps::cINVALID_SOCKET;
    }
    connected = false;
}

// Never lets an exception out, because errorState calls it from its enter handler, where none may
// escape. If no new socket can be had, the object is left with an invalid one and connected false,
// and the next reset tries again.
void httpClient_Connection::resetSocket() {
    closeSocket();
    try {
        createSocket();
        setNonblock(true);
    } catch (...) {
        closeSocket();
    }
}

void httpClient_Connection::receive(std::string& input, bool& error, int& errorCode, bool& closed) {
    httplib_receive(socket, input, error, errorCode, closed);
}

// Returns a counted reference, so the record outlives the lock even if detach empties the queue
// while a state is still working on it. Callers must expect null.
refPtr<httpClient_Connection::httpClient_RequestState> httpClient_Connection::frontRequest() {
    stackLock hold(requestLock);
    return requests.empty() ? refPtr<httpClient_RequestState>() : requests.front();
}

// The order of the two locals matters: they are destroyed in reverse, so the lock goes first.
// Swapped, the record's destructor would run under requestLock. An empty queue is no error, as
// detach may have taken it.
void httpClient_Connection::popRequest() {
    refPtr<httpClient_RequestState> gone;  // released after the unlock
    stackLock hold(requestLock);
    if (!requests.empty()) {
        gone = requests.front();
        requests.pop_front();
    }
}

// The callback runs with requestLock already released, so it may itself queue another request on
// this connection.
void httpClient_Connection::notifyProgress(const std::string& text) {
    refPtr<httpClient_RequestState> rs = frontRequest();
    if (rs) rs->callProgress(text);
}

void httpClient_Connection::attach(const httpClient_Runner* runner) {
    stackLock hold(requestLock);
    owner = runner;
}

// Owner and queue change under one lock, so a queueForPerform on another thread either gets its
// record into the returned list or finds no owner and throws. The caller takes over the unfinished
// records; a state that runs later finds no front request and resets the socket.
std::deque<refPtr<httpClient_Connection::httpClient_RequestState>> httpClient_Connection::detach() {
    stackLock hold(requestLock);
    owner = nullptr;
    std::deque<refPtr<httpClient_RequestState>> out;
    out.swap(requests);
    return out;
}

// --- queueing ----------------------------------------------------------------

namespace {

// The signatures start the error texts of makeRecord, so the caller sees which overload refused
// the request; the digit is that overload's number of parameters.
const char* const kQueueSig6 =
    "refPtr<httpClient_Request> httpClient_Connection::queueRequest(refPtr<httpClient_Request>, void "
    "(*)(refPtr<httpClient_Request>, refPtr<httpClient_RequestResponseEntry>, void*), void "
    "(*)(refPtr<httpClient_Request>, const std::string&, void*), void (*)(refPtr<httpClient_Request>, const "
    "std::string&, void*), bool (*)(refPtr<httpClient_Request>, void*), void*)";
const char* const kQueueSig5 =
    "refPtr<httpClient_Request> httpClient_Connection::queueRequest(refPtr<httpClient_Request>, void "
    "(*)(refPtr<httpClient_Request>, refPtr<httpClient_RequestResponseEntry>, void*), void "
    "(*)(refPtr<httpClient_Request>, const std::string&, void*), void (*)(refPtr<httpClient_Request>, const "
    "std::string&, void*), void*)";
const char* const kQueueSig1 = "refPtr<httpClient_Request> httpClient_Connection::queueRequest(refPtr<httpClient_Request>)";

}  // namespace

// Checks the request against the connection and builds its record.
static refPtr<httpClient_Connection::httpClient_RequestState> makeRecord(const httpClient_Endpoint& endpoint,
                                                                        const refPtr<httpClient_Request>& request,
                                                                        const char* signature) {
    // These checks throw on the queueing thread, before anything is in the queue.
    if (request->url.host.toStdString() != endpoint.hostName)
        throw std::runtime_error(std::string(signature) + " - IP host in request does not match connection object");
    // The port is compared as a number, so "080" fits 80. An empty port text reads as 0 and fits
    // only an endpoint whose port is 0.
    if (std::strtol(request->url.port.c_str(), nullptr, 10) != endpoint.port)
        throw std::runtime_error(std::string(signature) + " - IP port in request does not match connection object");
    refPtr<httpClient_Connection::httpClient_RequestState> rs(new httpClient_Connection::httpClient_RequestState);
    // The attempt limit and timeout are copied, so changing them on the request later has no
    // effect on this record. The size limits and the method are read from the request while the
    // reply comes in, so they have to stay put until it is done.
    rs->attemptLimit = request->attemptLimit;
    rs->timeoutMs = request->timeoutMs;
    rs->response = refPtr<httpClient_RequestResponseEntry>(new httpClient_RequestResponseEntry);
    rs->request = request;
    return rs;
}

// Takes a record whether or not a runner holds the connection; queueForPerform is the one that
// insists on an owner.
void httpClient_Connection::enqueue(const refPtr<httpClient_RequestState>& rs) {
    stackLock hold(requestLock);
    requests.push_back(rs);
    requestSignal.signal();
}

// The record with its callbacks, checked against the connection.
static refPtr<httpClient_Connection::httpClient_RequestState> makeRecord(
    const httpClient_Endpoint& endpoint, const refPtr<httpClient_Request>& request, const char* signature,
    httpClient_ResponseCallback onResponse, httpClient_TextCallback onError, httpClient_TextCallback onProgress,
    httpClient_ContinueCallback onContinue, void* userData) {
    refPtr<httpClient_Connection::httpClient_RequestState> rs = makeRecord(endpoint, request, signature);
    rs->onResponse = onResponse;
    rs->onError = onError;
    rs->onProgress = onProgress;
    rs->onContinue = onContinue;
    rs->userData = userData;
    return rs;
}

refPtr<httpClient_Request> httpClient_Connection::queueRequest(refPtr<httpClient_Request> request,
                                                               httpClient_ResponseCallback onResponse,
                                                               httpClient_TextCallback onError,
                                                               httpClient_TextCallback onProgress,
                                                               httpClient_ContinueCallback onContinue, void* userData) {
    // makeRecord runs to its end before enqueue takes the lock, so a request that doesn't fit
    // leaves the queue as it was.
    enqueue(makeRecord(endpoint, request, kQueueSig6, onResponse, onError, onProgress, onContinue, userData));
    return request;
}

refPtr<httpClient_Request> httpClient_Connection::queueRequest(refPtr<httpClient_Request> request,
                                                               httpClient_ResponseCallback onResponse,
                                                               httpClient_TextCallback onError,
                                                               httpClient_TextCallback onProgress, void* userData) {
    enqueue(makeRecord(endpoint, request, kQueueSig5, onResponse, onError, onProgress, httpClient_defaultContinue,
                       userData));
    return request;
}

// The synchronous calls' callbacks: their user data is the record itself.
static refPtr<httpClient_Connection::httpClient_RequestState> makeSynchronousRecord(
    const httpClient_Endpoint& endpoint, const refPtr<httpClient_Request>& request) {
    // The user data can't be given yet, since the record it must point to is only made by this
    // call; it is filled in below, before the record is queued and a callback could read it.
    refPtr<httpClient_Connection::httpClient_RequestState> rs =
        makeRecord(endpoint, request, kQueueSig1, httpClient_postResponse, httpClient_postError, httpClient_postProgress,
                   httpClient_defaultContinue, nullptr);
    // A plain pointer on purpose: a counted reference from the record to itself would never let it
    // go.
    rs->userData = rs.get();
    return rs;
}

refPtr<httpClient_Request> httpClient_Connection::queueRequest(refPtr<httpClient_Request> request) {
    enqueue(makeSynchronousRecord(endpoint, request));
    return request;
}

// The owner checks and the push share one hold of the lock. If they were apart, detach could run
// in between and the record would land in a queue that no runner serves, with the caller waiting
// for its answer.
void httpClient_Connection::queueForPerform(refPtr<httpClient_Request> request) {
    refPtr<httpClient_RequestState> rs = makeSynchronousRecord(endpoint, request);
    stackLock hold(requestLock);
    if (!owner) throw std::logic_error("httpClient_Request::perform() - the connection is held by no runner");
    // perform waits for entries that the runner thread has to produce, so on that thread it would
    // wait for itself.
    if (owner->onOwnThread())
        throw std::logic_error("httpClient_Request::perform() - called on the runner thread, which would never answer");
    requests.push_back(rs);
    requestSignal.signal();
}

// --- state helpers -----------------------------------------------------------

void httpClient_Connection::go(trigger& t, stateFn next) {
    // The old state's leave handler and the new one's enter handler have both run by the time this
    // returns, inside the handler that called it. The caller should return soon after, as the
    // record's fields may already be set up for the next state; runAgain makes runTurn call that
    // state at once.
    changeStateOf(this, next);
    t.runAgain = true;
}

// The text must be stored before go, because errorState reads it in its enter handler, which runs
// during that call.
void httpClient_Connection::fail(trigger& t, const std::string& text) {
    errorText = text;
    go(t, &httpClient_Connection::errorState);
}

// The frame around each network state's body. Leave and enter messages do nothing here; on a run
// it asks the continue callback, checks the time, receives at most once and only then calls the
// body, whose exceptions all become errorState. The sockets it lists matter only if the state
// stays as it is: after a change runAgain is set, and runTurn calls on or replaces the trigger.
template <class Body>
trigger httpClient_Connection::networkStep(const message_t& m, const char* signature, const char* timeoutText,
                                           bool reads, bool writes, Body body) {
    trigger t;
    if (m != msgRun) return t;
    if (reads) t.readSockets.push_back(socket);
    if (writes) t.writeSockets.push_back(socket);
    refPtr<httpClient_RequestState> rs = frontRequest();
    if (!rs) {  // its requests were taken away (the connection was removed)
        // The socket may be in the middle of a reply; kept open, the rest of that reply would be
        // read as the answer to the next request.
        resetSocket();
        go(t, &httpClient_Connection::idleState);
        return t;
    }
    try {
        // Cleared at each step, so that only a failure of this step can forbid a further attempt.
        finalFailure = false;
        const bool goOn = rs->callContinue();
        if (rs->callbackFailed) {
            finalFailure = true;
            throw std::runtime_error(rs->callbackFailure);
        }
        if (!goOn) throw std::runtime_error("User abort");
        // Looked at before the receive, so bytes that arrive after the limit no longer save the
        // request. A null text means the state has no time limit.
        if (timeoutText && timedOut(rs->startMs, rs->timeoutMs)) throw std::runtime_error(timeoutText);
        io f;
        if (reads) receive(rs->input, f.error, f.errorCode, f.closed);
        body(*rs, t, f);
    } catch (const std::exception& e) {
        fail(t, e.what());
    } catch (...) {
        fail(t, std::string(signature) + " - Unknown exception");
    }
    return t;
}

// Takes one line ending in CR LF from parsePos on and steps past it; without a full line it
// returns false and moves nothing. With maxLineBytes 10, a line of 10 bytes passes and one of 11
// throws. An unfinished line may hold 11 bytes, the last perhaps a CR, and throws at 12, so a
// server that never ends its line can't grow the buffer without end.
bool httpClient_Connection::takeLine(httpClient_RequestState& rs, std::string& line) {
    const size_t end = rs.input.find("\r\n", rs.parsePos);
    if (end == std::string::npos) {
        // A CR at the very end may still be followed by its LF.
        if (rs.input.size() - rs.parsePos > rs.request->maxLineBytes + 1) throw std::runtime_error(kTooLarge);
        return false;
    }
    if (end - rs.parsePos > rs.request->maxLineBytes) throw std::runtime_error(kTooLarge);
    line.assign(rs.input, rs.parsePos, end - rs.parsePos);
    rs.parsePos = end + 2;
    return true;
}

// Stores one header or trailer field, trimmed on both sides. A field with the same spelling
// replaces the earlier one. headerLines isn't reset between head and trailers, so they share one
// limit: with 100 allowed, 90 header lines leave room for 10 trailers.
void httpClient_Connection::storeHeaderLine(httpClient_RequestState& rs, const std::string& line, bool inHead) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) throw std::runtime_error(kBadResponse);
    if (++rs.headerLines > rs.request->maxHeaderLines) throw std::runtime_error(kTooLarge);
    const std::string name = stringUtil::stripString(line.substr(0, colon), stringUtil::isSpaceChar, true, true);
    const std::string value = stringUtil::stripString(line.substr(colon + 1), stringUtil::isSpaceChar, true, true);
    // Only a length in the head frames the body; one in a trailer comes after the body has been
    // read and is stored as an ordinary field.
    if (inHead && stringUtil::toLower(name) == "content-length") {
        uint64_t length = 0;
        if (!httpLengths::parseContentLength(value, length)) throw std::runtime_error(kBadResponse);
        // A repeated length is fine if it agrees, such as 5 and 5. With 5 and 6 nobody could say
        // where the body ends, so the reply is refused. The check also catches repeats in another
        // spelling, which the map would keep apart.
        if (rs.contentLengthSeen && length != rs.contentLength) throw std::runtime_error(kBadResponse);
        rs.contentLengthSeen = true;
        rs.contentLength = length;
    }
    rs.response->headers[name] = value;
}

// A server may close an idle kept connection just as the next request goes out. That case gets one
// new socket without counting as an attempt, if no byte of an answer has come; sawInterim is asked
// as well because interim replies are erased from input. Only GET and HEAD qualify, since another
// method might be carried out twice. On true the state has already changed and the caller must
// return.
bool httpClient_Connection::retryOnFreshSocket(httpClient_RequestState& rs, trigger& t) {
    if (!rs.reusedSocket || rs.staleRetried || !rs.input.empty() || rs.sawInterim) return false;
    const std::string& method = rs.request->method;
    if (method != "GET" && method != "HEAD") return false;
    rs.staleRetried = true;
    resetSocket();
    go(t, &httpClient_Connection::establishConnectionState);
    return true;
}

bool httpClient_Connection::keptSocketStillClean() {
    char probe;
    // Peeking leaves a waiting byte in the socket, and MSG_DONTWAIT keeps this call from blocking.
    // A closed connection gives 0 and a stray byte 1, so both count as unusable.
    const ssize_t n = ::recv(socket, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    // Nothing to read is the only good answer: a close, an error or bytes
    // nobody asked for all mean the socket can't carry another reply.
    return n < 0 && httplib_wouldBlock(errno);
}

bool httpClient_Connection::replyKeepsSocket(const httpClient_RequestState& rs) const {
    const auto& h = rs.response->headers;
    // A body read to the close has used the connection up. Bytes after the body have already been
    // moved from the socket into input, so the next reply could no longer be read from its start.
    if (rs.readToClose || rs.bytesAfterBody) return false;
    if (rs.response->statusCode == 101) return false;  // the server would go on in another protocol
    if (anyHeaderHasToken(h, "connection", "close")) return false;
    // HTTP/1.0 closes after each reply unless the server says keep-alive; HTTP/1.1 keeps the
    // connection unless it says close.
    if (rs.response->httpVersion == "HTTP/1.0" && !anyHeaderHasToken(h, "connection", "keep-alive")) return false;
    return true;
}

// --- states ------------------------------------------------------------------

trigger httpClient_Connection::initialState(const message_t& m) {
    trigger t;
    t.runAgain = true;
    if (m == msgRun) go(t, &httpClient_Connection::idleState);
    return t;
}

trigger httpClient_Connection::idleState(const message_t& m) {
    trigger t;
    t.runAgain = true;
    if (m != msgRun) return t;
    bool queued;
    {
        // The lock must end with this block: go runs the next state's enter handler, which takes
        // requestLock itself through frontRequest.
        stackLock hold(requestLock);
        queued = !requests.empty();
    }
    if (queued) go(t, &httpClient_Connection::establishConnectionState);
    return t;
}

// Either takes over the socket kept from the last reply or starts a new connect. Each run leaves
// the state, by a change or by a throw, so it needs no time limit of its own; the start time set
// on entry is the one waitingForConnectionState is measured by.
trigger httpClient_Connection::establishConnectionState(const message_t& m) {
    if (m == msgEnter) {
        refPtr<httpClient_RequestState> rs = frontRequest();
        if (rs) {
            rs->startMs = httplib_nowMs();
            rs->reusedSocket = false;
        }
    }
    trigger t = networkStep(
        m, "trigger httpClient_Connection::establishConnectionState(const httpClient_Connection::message_t&)", nullptr,
        false, false, [&](httpClient_RequestState& rs, trigger& t, io&) {
            t.runAgain = true;
            // Before a byte is sent, so a bad header never reaches the wire.
            rs.requestText = rs.request->formatRequest();
            if (connected && keptSocketStillClean()) {
                rs.reusedSocket = true;
                go(t, &httpClient_Connection::sendRequestState);
                return;
            }
            // The kept socket failed the probe, and a socket that was connected once can't be used
            // for a new connect.
            if (connected) resetSocket();
            notifyProgress("Connecting");
            if (socketOps::connect(socket, endpoint.address, endpoint.port) == 0) {
                connected = true;
                go(t, &httpClient_Connection::sendRequestState);
                return;
            }
            // Read right after the connect, before another system call can overwrite the error
            // code.
            const int code = socketOps::lastErrorCode();
            // A nonblocking connect normally answers that it is in progress; that is no failure,
            // and the next state waits for the outcome.
            if (code == EAGAIN || code == EINPROGRESS) {
                go(t, &httpClient_Connection::waitingForConnectionState);
                return;
            }
            throw std::runtime_error(socketOps::errMsg(code));
        });
    return t;
}

trigger httpClient_Connection::waitingForConnectionState(const message_t& m) {
    return networkStep(m, "trigger httpClient_Connection::waitingForConnectionState(const httpClient_Connection::message_t&)",
                       "Connect timeout", false, false, [&](httpClient_RequestState&, trigger& t, io&) {
                           std::string why;
                           switch (socketOps::nonBlockConnectFinished(socket, why)) {
                               case 2:
                                   connected = true;
                                   go(t, &httpClient_Connection::sendRequestState);
                                   return;
                               case 1:
                                   // Waits for the socket to become writable, which is how the
                                   // system reports the end of a nonblocking connect. It is listed
                                   // only while the connect is still pending.
                                   t.writeSockets.push_back(socket);
                                   return;
                               default:
                                   throw std::runtime_error(why);
                           }
                       });
}

trigger httpClient_Connection::sendRequestState(const message_t& m) {
    if (m == msgEnter) {
        refPtr<httpClient_RequestState> rs = frontRequest();
        if (rs) {
            // The clock starts anew here and isn't touched again until the reply is complete. A
            // timeout of 5000 ms thus allows up to 5 s for the connect and another 5 s for sending
            // and the whole reply together.
            rs->startMs = httplib_nowMs();
            rs->bytesSent = 0;
            // Must be false before the status line is read, or readStatusLineState would keep the
            // bytes of an earlier attempt.
            rs->sawInterim = false;
            rs->interimBytes = 0;
        }
        notifyProgress("Sending request");
    }
    return networkStep(m, "trigger httpClient_Connection::sendRequestState(const httpClient_Connection::message_t&)",
                       "Timeout", false, true, [&](httpClient_RequestState& rs, trigger& t, io&) {
                           if (rs.bytesSent < rs.requestText.size()) {
                               const size_t rest = rs.requestText.size() - rs.bytesSent;
                               // One send a step, from where the last one stopped: if 600 of 1000
                               // bytes went out, the next turn offers the remaining 400. Without
                               // MSG_NOSIGNAL, a connection closed by the server would raise
                               // SIGPIPE, which ends the process by default, instead of returning
                               // EPIPE.
                               const ssize_t n = ::send(socket, rs.requestText.data() + rs.bytesSent, rest, MSG_NOSIGNAL);
                               if (n < 0) {
                                   const int code = errno;
                                   if (httplib_wouldBlock(code)) return;
                                   if ((code == EPIPE || code == ECONNRESET) && retryOnFreshSocket(rs, t)) return;
                                   throw std::runtime_error(socketOps::errMsg(code));
                               }
                               if (static_cast<size_t>(n) > rest) throw std::runtime_error("Impossible socket send() error");
                               rs.bytesSent += static_cast<size_t>(n);
                           }
                           if (rs.bytesSent == rs.requestText.size()) go(t, &httpClient_Connection::readStatusLineState);
                       });
}

trigger httpClient_Connection::readStatusLineState(const message_t& m) {
    if (m == msgEnter) {
        refPtr<httpClient_RequestState> rs = frontRequest();
        // After a 1xx the next status line may be in input already.
        if (rs && !rs->sawInterim) {
            // Drops what an earlier attempt received; parsePos has to go back with it, as it is an
            // offset into this text.
            rs->input.clear();
            rs->parsePos = 0;
        }
        notifyProgress("Reading response status");
    }
    return networkStep(
        m, "trigger httpClient_Connection::readStatusLineState(const httpClient_Connection::message_t&)", "Timeout",
        true, false, [&](httpClient_RequestState& rs, trigger& t, io& f) {
            if (f.error) {
                if (f.errorCode == ECONNRESET && retryOnFreshSocket(rs, t)) return;
                throw std::runtime_error(socketOps::errMsg(f.errorCode));
            }
            std::string line;
            // The line is tried before the close is looked at, since one receive can bring both
            // the last bytes and the end of the stream.
            if (!takeLine(rs, line)) {
                if (f.closed) {
                    // A close before any byte of the answer, on a reused socket, is the usual sign
                    // that the server had already given the connection up.
                    if (retryOnFreshSocket(rs, t)) return;
                    throw std::runtime_error(kPremature);
                }
                return;
            }
            takeStatusLine(*rs.response, line);
            go(t, &httpClient_Connection::readHeaderLineState);
        });
}

trigger httpClient_Connection::readHeaderLineState(const message_t& m) {
    if (m == msgEnter) {
        refPtr<httpClient_RequestState> rs = frontRequest();
        if (rs) startHead(*rs);
        notifyProgress("Reading response headers");
    }
    return networkStep(
        m, "trigger httpClient_Connection::readHeaderLineState(const httpClient_Connection::message_t&)", "Timeout",
        true, false, [&](httpClient_RequestState& rs, trigger& t, io& f) {
            if (f.error) throw std::runtime_error(socketOps::errMsg(f.errorCode));
            std::string line;
            // Takes all the lines that are already there, so a head that arrived whole is done in
            // one turn. An unfinished line stays in input for the next one.
            while (takeLine(rs, line)) {
                if (!line.empty()) {
                    storeHeaderLine(rs, line, true);
                    continue;
                }
                const int code = rs.response->statusCode;
                // 101 is left out because it is itself the last HTTP reply on the connection.
                if (code >= 100 && code < 200 && code != 101) {
                    // An interim reply (100 Continue, 103 Early Hints, ...):
                    // the final one follows it. What it took goes, and every
                    // one already received is taken in this turn, so one
                    // receive a turn never brings more than the turn takes.
                    rs.interimBytes += rs.parsePos;
                    // At this point input starts at the interim reply's status line, so parsePos
                    // is its full size, blank line included: "HTTP/1.1 100 Continue" with its two
                    // line ends adds 25.
                    if (rs.interimBytes > interimBound(*rs.request)) throw std::runtime_error(kTooManyInterim);
                    rs.input.erase(0, rs.parsePos);
                    rs.parsePos = 0;
                    rs.sawInterim = true;
                    // No further status line yet. readStatusLineState waits for it and, as
                    // sawInterim is set, keeps the part that may already be in input.
                    if (!takeLine(rs, line)) {
                        go(t, &httpClient_Connection::readStatusLineState);
                        return;
                    }
                    takeStatusLine(*rs.response, line);
                    // The state doesn't change here, so no enter message comes; without this call
                    // the interim reply's headers would mix with those of the final one.
                    startHead(rs);
                    continue;
                }
                // A 101 was not asked for (no Upgrade is ever sent): it is
                // the reply, and what follows is not HTTP.
                if (rs.request->method == "HEAD" || code == 101 || code == 204 || code == 304) {
                    rs.response->body.clear();  // these replies never carry a body
                    go(t, &httpClient_Connection::requestCompleteState);
                    return;
                }
                // Transfer-Encoding goes before Content-Length: a chunked body never looks at the
                // stored length. The whole value is compared, so a list such as "gzip, chunked" is
                // refused, because nothing here could undo the gzip.
                const std::string* te = httpClient_findHeader(rs.response->headers, "Transfer-Encoding");
                if (!te || stringUtil::toLower(*te) == "identity") {
                    go(t, &httpClient_Connection::readBodyState);
                } else if (stringUtil::toLower(*te) == "chunked") {
                    go(t, &httpClient_Connection::readBodyChunkedState);
                } else {
                    throw std::runtime_error("Unsupported transfer encoding (" + *te + ")");
                }
                return;
            }
            if (f.closed) throw std::runtime_error(kPremature);
        });
}

// Reads a body that is either as long as Content-Length says or, without one, goes on until the
// server closes. It gathers in input and is copied to the reply once complete.
trigger httpClient_Connection::readBodyState(const message_t& m) {
    if (m == msgEnter) {
        refPtr<httpClient_RequestState> rs = frontRequest();
        if (rs) {
            rs->response->body.clear();
            rs->lengthKnown = rs->contentLengthSeen;
            rs->remaining = rs->contentLength;
        }
        notifyProgress("Reading response body (identity encoding)");
    }
    return networkStep(
        m, "trigger httpClient_Connection::readBodyState(const httpClient_Connection::message_t&)", "Timeout", true,
        false, [&](httpClient_RequestState& rs, trigger& t, io& f) {
            const uint64_t have = rs.input.size() - rs.parsePos;
            const uint64_t limit = rs.request->maxBodyBytes;
            if (rs.lengthKnown) {
                // The announced length is judged before its bytes arrive, so a body over the limit
                // fails at once.
                if (rs.remaining > limit) throw std::runtime_error(kTooLarge);
                // Comes before the checks for error and close, because a complete body stays valid
                // even if the connection ended with it. With a length of 5 and 7 bytes there, the
                // body gets 5 and the other 2 mark the socket as not to be reused. A length of 0
                // completes at once.
                if (have >= rs.remaining) {
                    rs.response->body.assign(rs.input, rs.parsePos, rs.remaining);
                    rs.bytesAfterBody = have > rs.remaining;
                    go(t, &httpClient_Connection::requestCompleteState);
                    return;
                }
                if (f.error) throw std::runtime_error(socketOps::errMsg(f.errorCode));
                if (f.closed) throw std::runtime_error(kPremature);
                return;
            }
            if (have > limit) throw std::runtime_error(kTooLarge);
            // A reset is no end of the body: bytes may be missing.
            if (f.error) throw std::runtime_error(socketOps::errMsg(f.errorCode));
            // Without a length, the close is the only end mark, so it means success here and not a
            // cut-off reply.
            if (f.closed) {
                rs.response->body.assign(rs.input, rs.parsePos, std::string::npos);
                rs.readToClose = true;
                go(t, &httpClient_Connection::requestCompleteState);
            }
        });
}

// Here lengthKnown says that a chunk's size line has been read and its data is awaited, with the
// size in remaining. Both live in the record, so a chunk can arrive over many turns.
trigger httpClient_Connection::readBodyChunkedState(const message_t& m) {
    if (m == msgEnter) {
        refPtr<httpClient_RequestState> rs = frontRequest();
        if (rs) {
            rs->response->body.clear();
            rs->lengthKnown = false;
            // Consumed chunks stay in input, so the distance from here to parsePos is all that the
            // chunked body has taken so far, framing included.
            rs->chunkedStart = rs->parsePos;
        }
        notifyProgress("Reading response body (chunked encoding)");
    }
    trigger t = networkStep(
        m, "trigger httpClient_Connection::readBodyChunkedState(const httpClient_Connection::message_t&)", "Timeout",
        true, false, [&](httpClient_RequestState& rs, trigger& t, io& f) {
            // Only looked at when the bytes in hand don't suffice, so whole chunks received before
            // the end are still taken.
            const bool ended = f.closed || f.error;  // a failed receive ends the stream here
            std::string& body = rs.response->body;
            for (;;) {
                if (!rs.lengthKnown) {
                    std::string line;
                    if (!takeLine(rs, line)) {
                        if (ended) throw std::runtime_error(kPremature);
                        return;
                    }
                    uint64_t size = 0;
                    if (!httpLengths::parseChunkSizeLine(line, size)) throw std::runtime_error(kBadResponse);
                    // The framing counts too: one-byte chunks would
                    // otherwise hold six bytes for every byte of body.
                    const uint64_t limit = rs.request->maxBodyBytes;
                    // The first test keeps limit - size from wrapping below zero. With a limit of
                    // 100 and a chunk of 50, the earlier chunks and this size line may have taken
                    // 50 bytes at most.
                    if (size > limit || rs.parsePos - rs.chunkedStart > limit - size)
                        throw std::runtime_error(kTooLarge);
                    // A chunk of size 0 ends the body; only trailers and a blank line follow.
                    if (size == 0) {
                        go(t, &httpClient_Connection::entityTrailersState);
                        return;
                    }
                    rs.remaining = size;
                    rs.lengthKnown = true;
                }
                const uint64_t have = rs.input.size() - rs.parsePos;
                // Waits for the data and the CR LF behind it: a chunk of 5 needs 7 bytes, and 6
                // are not enough. The first test keeps the subtraction from wrapping.
                if (have < rs.remaining || have - rs.remaining < 2) {
                    if (ended) throw std::runtime_error(kPremature);
                    return;
                }
                // Anything but a line end here means that size and data disagree, and the next
                // size line would be read from the wrong place.
                if (rs.input.compare(rs.parsePos + rs.remaining, 2, "\r\n") != 0) throw std::runtime_error(kBadResponse);
                body.append(rs.input, rs.parsePos, rs.remaining);
                rs.parsePos += rs.remaining + 2;
                rs.lengthKnown = false;
            }
        });
    return t;
}

// Goes on at the parsePos the last chunk left. The first line is often empty already, which means
// no trailers; those that do come are put among the reply's headers.
trigger httpClient_Connection::entityTrailersState(const message_t& m) {
    return networkStep(
        m, "trigger httpClient_Connection::entityTrailersState(const httpClient_Connection::message_t&)", "Timeout",
        true, false, [&](httpClient_RequestState& rs, trigger& t, io& f) {
            if (f.error) throw std::runtime_error(socketOps::errMsg(f.errorCode));
            std::string line;
            while (takeLine(rs, line)) {
                if (line.empty()) {
                    // The reply ends at this blank line, so anything beyond it was not asked for
                    // and the socket is not reused.
                    rs.bytesAfterBody = rs.parsePos < rs.input.size();
                    go(t, &httpClient_Connection::requestCompleteState);
                    return;
                }
                storeHeaderLine(rs, line, false);
            }
            if (f.closed) throw std::runtime_error(kPremature);
        });
}

// The callback runs while the record is still at the front, and the pop comes last. If the socket
// is kept, connected stays true and the next request tries it first. A throw from onResponse is
// only recorded, and the request ends all the same.
trigger httpClient_Connection::requestCompleteState(const message_t& m) {
    trigger t;
    t.runAgain = true;
    if (m != msgRun) return t;
    refPtr<httpClient_RequestState> rs = frontRequest();
    if (rs) {
        rs->callResponse();
        if (!replyKeepsSocket(*rs)) resetSocket();
    }
    popRequest();
    go(t, &httpClient_Connection::idleState);
    return t;
}

// Does its work on entry, so the outcome is settled before fail returns; the run after it only
// moves on to idle.
trigger httpClient_Connection::errorState(const message_t& m) {
    trigger t;
    t.runAgain = true;
    if (m == msgEnter) {
        // Comes first because the old socket may still hold the rest of a failed reply, which a
        // new attempt must not read.
        resetSocket();
        refPtr<httpClient_RequestState> rs = frontRequest();
        if (!rs) return t;
        rs->errorText = errorText;
        ++rs->attempts;
        // The failure just met is already counted: with a limit of 3 the first and second lead to
        // another attempt and the third is reported. A limit of 1 or less means no second try.
        bool again = rs->attempts < rs->attemptLimit && !finalFailure && !rs->callbackFailed;
        if (again) {
            rs->callProgress(errorText);
            // The progress callback may have thrown just now, and then the request ends instead of
            // being tried again.
            again = !rs->callbackFailed;
        }
        if (!again) {
            rs->callError(rs->callbackFailed ? rs->callbackFailure : errorText);
            popRequest();
        } else {
            // The record stays at the front, so idleState starts it again before those queued
            // behind it, and the new attempt may again use its one change to a fresh socket.
            rs->staleRetried = false;
        }
        finalFailure = false;
        return t;
    }
    if (m == msgRun) go(t, &httpClient_Connection::idleState);
    return t;
}
