/*
 * Sends queued HTTP requests one at a time: timeSlice runs the function m_state points at, which
 * does some non-blocking work, picks the next state and says what to wait for. A request passes
 * from Idle through BuildRequest, a lookup and connect if no cached socket fits, Send, the header
 * lines and the body to ResponseComplete, which hands the reply to gotResponse. Failures are
 * thrown and become a timed wait and another attempt, until the request is given up. The request
 * stays at the front of the queue, guarded by queueLock, until it is answered or dropped.
 */
#include "directory/webClient.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "base/httpLengths.h"
#include "base/logSafe.h"
#include "base/logger.h"
#include "base/monotonicClock.h"
#include "base/serviceUtil.h"
#include "base/stringUtil.h"
#include "base/urlUtils.h"
#include "config/config.h"
#include "config/serverIdentity.h"
#include "server/socketIO.h"

using uniString::utf8;

namespace {

// The value is never looked at; any byte makes the pipe readable.
constexpr uint8_t wakeByte = 0x13;
// Why a request the subclass no longer wants is given up.
const char* const notWantedText = "Its server is no longer the one configured.";
constexpr size_t receiveChunk = 32768;
// One attempt, from the connect to the last body byte, gets this many time
// limits, so a server that drips a byte at a time cannot hold the client.
constexpr int attemptLimits = 4;
// The fields that carry directory keys; debug dumps never show their values.
const char* const secretFields[] = {"k", "authhash"};

time_t now() { return ::time(nullptr); }

// A wait of the shared socket helpers in this client's whole seconds.
int wholeSeconds(long long microseconds) { return static_cast<int>(secondsRoundedUp(microseconds)); }

utf8 dec(long long v) { return utf8(stringUtil::tos(v)); }

void logDebug(const utf8& text) {
    if (gOptions.webclientdebug()) gLogger.log(ZYN_logger::makeDebugMessage(text));
}

bool isSecretField(const utf8& name) {
    for (const char* f : secretFields)
        if (name == f) return true;
    return false;
}

// Header values the client writes itself: a CR or LF in a configured host or
// a forwarded-for text must not add lines to the request.
utf8 headerSafe(const utf8& text) {
    // Every control character goes, tabs included, while bytes from 0x80 up stay: "a\r\nb" becomes
    // "ab".
    utf8 out;
    out.reserve(text.size());
    for (uint8_t c : text)
        if (c >= 0x20 && c != 0x7F) out.push_back(c);
    return out;
}

void appendText(std::vector<uint8_t>& buffer, const utf8& text) { buffer.insert(buffer.end(), text.begin(), text.end()); }

// A comma-separated header value holds the token (any case).
bool hasToken(const utf8& value, const char* token) {
    // Whole items are compared, so "close, TE" holds "close" but "closed" does not.
    for (const utf8& piece : stringUtil::tokenize(value, ','))
        if (stringUtil::equalsIgnoreCase(stringUtil::stripWhitespace(piece), utf8(token))) return true;
    return false;
}

// A field with an empty value is written as its name alone, without "=". A masked secret shows
// "=***" even when empty, so a dump does not tell whether it was set.
utf8 form(const webClient::fieldMap& fields, bool masked) {
    utf8 out;
    for (const auto& [name, value] : fields) {
        if (!out.empty()) out += "&";
        out += urlUtils::urlEncode(name.toStdString());
        if (masked && isSecretField(name)) out += "=***";
        else if (!value.empty()) out += "=" + urlUtils::urlEncode(value.toStdString());
    }
    return out;
}

// A raw body takes precedence: when a POST has one, its form fields are not sent at all.
bool isFormPost(const webClient::requestRecord& r) { return r.method == webClient::POST && r.body.empty(); }

}  // namespace

// ---------------------------------------------------------------- records

void webClient::throwRetry(const utf8& text) { throw retry_exception(text); }

utf8 webClient::encodeForm(const fieldMap& fields) { return form(fields, false); }

// The key of connectionCache, such as "host:80". The same host on two ports has two connections.
utf8 webClient::serverKey(const utf8& host, int port) { return host + ":" + dec(port); }

utf8 webClient::requestURL(const requestRecord& request) {
    return logSafe("http://" + request.host + ":" + dec(request.port) + request.path);
}

// The body plus, for each header kept, its name, its value and 2 bytes. The status line, trailers
// and chunk framing are left out.
uint64_t webClient::countedReplySize(const responseRecord& reply) {
    uint64_t total = reply.body.size();
    for (const auto& [name, value] : reply.headers) total += name.size() + value.size() + 2;
    return total;
}

utf8 webClient::headersToString(const fieldMap& headers) {
    utf8 out = "headers=[\n";
    for (const auto& [name, value] : headers) out += "    " + name + " : " + value + "\n";
    out += "]\n";
    return out;
}

namespace {

// The request head and body; masked replaces the secret values for a dump.
std::vector<uint8_t> buildRequest(const webClient::requestRecord& r, bool masked) {
    const bool post = r.method == webClient::POST;
    utf8 line = post ? "POST " : "GET ";
    line += headerSafe(r.path.empty() ? utf8("/") : r.path);
    if (!post && !r.formFields.empty()) line += "?" + form(r.formFields, masked);
    line += " HTTP/1.1\r\n";

    // The body is built before the head because the head states its length. A GET has none; its
    // fields went into the query above.
    std::vector<uint8_t> body;
    if (post) {
        if (!r.body.empty()) body = r.body;
        else appendText(body, webClient::encodeForm(r.formFields));
    }

    std::vector<uint8_t> out;
    appendText(out, line);
    utf8 host = "Host:" + headerSafe(r.host);
    if (r.port != 80) host += ":" + dec(r.port);
    appendText(out, host + "\r\n");
    appendText(out, "User-Agent:" + headerSafe(gServerIdent) + " \r\n");
    if (!r.forwardedFor.empty()) appendText(out, "X-Forwarded-For:" + headerSafe(r.forwardedFor) + " \r\n");
    if (r.keepAlive) appendText(out, "Connection:Keep-Alive\r\n");
    appendText(out, "Accept:*/*\r\n");
    if (isFormPost(r)) appendText(out, "Content-Type:application/x-www-form-urlencoded\r\n");
    else if (!r.contentType.empty()) appendText(out, "Content-Type:" + headerSafe(r.contentType) + "\r\n");
    // Taken from the real body even in a masked dump, so the length shown there can differ from
    // the text below it.
    appendText(out, "Content-Length:" + dec(static_cast<long long>(body.size())) + "\r\n\r\n");
    if (masked) {
        const utf8 shown = isFormPost(r) ? form(r.formFields, true)
                                         : webClient::maskAuthhashElements(utf8(body.begin(), body.end()));
        appendText(out, shown);
    } else {
        out.insert(out.end(), body.begin(), body.end());
    }
    return out;
}

}  // namespace

std::vector<uint8_t> webClient::formatRequest(const requestRecord& request) { return buildRequest(request, false); }

utf8 webClient::maskedRequestText(const requestRecord& request) {
    const std::vector<uint8_t> text = buildRequest(request, true);
    return utf8(text.begin(), text.end());
}

// "<authhash>abc</authhash>" becomes "<authhash>***</authhash>". The search runs on a lower-case
// copy and its positions are used in the original, so both must have the same length.
utf8 webClient::maskAuthhashElements(const utf8& text) {
    const std::string& s = text.toStdString();
    const std::string lower = stringUtil::toLower(s);
    std::string out;
    size_t from = 0;
    for (;;) {
        size_t open = lower.find("<authhash", from);
        if (open == std::string::npos) break;
        const size_t nameEnd = open + 9;
        // "<authhashes>" is another element.
        if (nameEnd < lower.size() && lower[nameEnd] != '>' && lower[nameEnd] != '/' && !isspace(static_cast<unsigned char>(lower[nameEnd]))) {
            out.append(s, from, nameEnd - from);
            from = nameEnd;
            continue;
        }
        const size_t tagEnd = lower.find('>', nameEnd);
        if (tagEnd == std::string::npos) break;
        out.append(s, from, tagEnd + 1 - from);
        from = tagEnd + 1;
        // "<authhash/>" has no content, so there is nothing to mask and no closing tag to look
        // for.
        if (lower[tagEnd - 1] == '/') continue;  // empty element
        const size_t close = lower.find("</authhash", from);
        out += "***";
        // Without a closing tag everything to the end of the text is masked, so a truncated body
        // does not show its key.
        from = close == std::string::npos ? s.size() : close;
    }
    out.append(s, from, std::string::npos);
    return utf8(std::move(out));
}

// ---------------------------------------------------------------- object

webClient::webClient(const utf8& logPrefix) : m_state(&webClient::state_Idle), m_logPrefix(logPrefix) {
    // Neither end blocks, so wakeLocked and drainWakeByte cannot stall while queueLock is held.
    if (::pipe2(wakePipe, O_NONBLOCK | O_CLOEXEC) != 0)
        throwRuntimeError(std::string("[MICROSERVER] Could not create signal pipe [Increase the open files (ulimit -n) limit]"));
    const int t = gOptions.yptimeout();
    if (t <= 0)
        gLogger.log(ZYN_logger::makeWarnMessage(m_logPrefix + "yptimeout of " + dec(t) +
                                                " gives no time limit; 30 seconds are used instead."));
}

webClient::~webClient() {
    // A socket still connecting is in no cache entry; the cached ones are
    // closed (and logged) below.
    auto it = connectionCache.find(serverKey(currentHost, currentPort));
    if (it == connectionCache.end() || it->second != currentSocket) socketOps::closeTCPSocket(currentSocket);
    closeAllConnections();
    for (int& fd : wakePipe)
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
}

void webClient::gotResponse(const requestRecord&, const responseRecord& reply) {
    if (!gOptions.webclientdebug()) return;
    const utf8 body = maskAuthhashElements(utf8(reply.body.begin(), reply.body.end()));
    logDebug(m_logPrefix + "code=" + dec(reply.statusCode) + " reason=" + logSafe(reply.reason) + "\n" +
             logSafeLines(headersToString(reply.headers)) + "body=[\n" + logSafeLines(body) + "\n]");
}

// Called under queueLock just before the request is formatted, so a change an override makes to
// the record goes out with this attempt.
void webClient::hook5(requestRecord&) {}

// One request can lead here more than once: after each failed attempt that is not a plain retry,
// and again when it is given up, by then with givenUp set.
void webClient::gotFailure(requestRecord&) {}

// Asked without queueLock, before a request is built and while the client waits for a lookup or a
// retry. False drops the request.
bool webClient::isStillWanted(const requestRecord&) { return true; }

// queueLock must be held. The flag keeps at most one byte in the pipe however many requests are
// added before the client runs.
void webClient::wakeLocked() {
    if (signalled) return;
    [[maybe_unused]] ssize_t n = ::write(wakePipe[1], &wakeByte, 1);
    signalled = true;
}

bool webClient::queueRequest(const requestRecord& request) {
    stackLock hold(queueLock);
    // A full queue refuses the new request and keeps the old ones; the caller learns of it from
    // the false result.
    if (requestQueue.size() >= maxQueuedRequests) return false;
    requestQueue.push_back(request);
    wakeLocked();
    return true;
}

// Adds nothing to the queue. It ends the wait of state_ResolveWait or state_Wait, which then ask
// isStillWanted again.
void webClient::recheckFront() {
    stackLock hold(queueLock);
    wakeLocked();
}

// The pointer is used after the lock is released. That works because adding at the back does not
// move the front element, and the front is removed only by this client's own states.
webClient::requestRecord* webClient::frontRequest() {
    stackLock hold(queueLock);
    return requestQueue.empty() ? nullptr : &requestQueue.front();
}

bool webClient::droppedUnwantedFront() {
    {
        stackLock hold(queueLock);
        // Drained before the check: a wake that comes in between writes a new byte and causes
        // another look, so it is not lost.
        drainWakeByte();
    }
    const requestRecord* front = frontRequest();
    if (!front || isStillWanted(*front)) return false;
    m_lookup.reset();
    giveUpFront(notWantedText);
    // BuildRequest then takes the next request, or goes idle when there is none.
    m_state = &webClient::state_BuildRequest;
    return true;
}

int webClient::queueLength() {
    stackLock hold(queueLock);
    return static_cast<int>(requestQueue.size());
}

int webClient::timeLimit() {
    const int t = gOptions.yptimeout();
    return t > 0 ? t : 30;
}

// The stamps are whole seconds, so "T seconds or more since the stamp" may
// be a moment after a second starts; T + 1 of them is always more than T.
int webClient::stampedLimit() { return timeLimit() + 1; }

// ---------------------------------------------------------------- connections

bool webClient::selectServer(const utf8& host, int port) {
    // Set even when no connection is cached, as the lookup and connect states work from these two.
    currentHost = host;
    currentPort = port;
    auto it = connectionCache.find(serverKey(host, port));
    if (it == connectionCache.end()) {
        currentSocket = socketOps::cINVALID_SOCKET;
        return false;
    }
    currentSocket = it->second;
    return true;
}

void webClient::cacheConnection(const utf8& host, int port, socketOps::tSOCKET s) {
    const utf8 key = serverKey(host, port);
    auto it = connectionCache.find(key);
    // A different socket kept for the same server is closed first, or its descriptor would leak.
    if (it != connectionCache.end() && it->second != s) socketOps::closeTCPSocket(it->second);
    connectionCache[key] = s;
}

void webClient::uncacheConnection(const utf8& host, int port) {
    auto it = connectionCache.find(serverKey(host, port));
    if (it == connectionCache.end()) return;
    socketOps::closeTCPSocket(it->second);
    connectionCache.erase(it);
}

void webClient::closeConnection() {
    // Bytes left over belong to this connection and must not be read as the start of a reply on
    // the next one.
    m_received.clear();
    if (currentSocket == socketOps::cINVALID_SOCKET) return;
    auto it = connectionCache.find(serverKey(currentHost, currentPort));
    // A cached socket is closed through its cache entry, so the entry cannot outlive it and lead
    // to a second close.
    if (it != connectionCache.end() && it->second == currentSocket) {
        uncacheConnection(currentHost, currentPort);
        currentSocket = socketOps::cINVALID_SOCKET;
    } else {
        socketOps::closeTCPSocket(currentSocket);
    }
}

void webClient::closeAllConnections() {
    for (auto& [key, s] : connectionCache) {
        gLogger.log(ZYN_logger::makeLogMessage(m_logPrefix + "Cleaning up socket at " + logSafe(key)));
        socketOps::closeTCPSocket(s);
    }
    connectionCache.clear();
}

// ---------------------------------------------------------------- time limits

int webClient::waitSeconds(time_t since, int limit) {
    // The shorter of the wait's own rest and the attempt's rest, but at least 1. With a limit of
    // 31 begun 10 seconds ago, 21 are left; if the attempt has 5 left, the result is 5.
    const long long left = static_cast<long long>(limit) + since - now();
    return static_cast<int>(std::max<long long>(1, std::min<long long>(left, attemptSecondsLeft())));
}

// With a time limit of 30 an attempt gets 120 seconds in all. A start time of 0 means no attempt
// is running and gives one plain limit. When the time is used up this throws, so some callers use
// it just as a check.
int webClient::attemptSecondsLeft() {
    if (attemptStartTime == 0) return timeLimit();
    const int bound = attemptLimits * timeLimit();
    const time_t t = now();
    if (t < attemptStartTime) attemptStartTime = t;  // the clock went back
    const long long left = static_cast<long long>(bound) - (t - attemptStartTime);
    if (left <= 0) throwRetry(m_logPrefix + "Request not complete after " + dec(bound) + " seconds");
    return static_cast<int>(left);
}

// ---------------------------------------------------------------- sending

void webClient::drainWakeByte() {
    // queueLock must be held, since the flag and the byte in the pipe have to change together.
    if (!signalled) return;
    uint8_t b;
    [[maybe_unused]] ssize_t n = ::read(wakePipe[0], &b, 1);
    signalled = false;
}

runnable::timeSliceResult webClient::state_Idle() {
    timeSliceResult r;
    stackLock hold(queueLock);
    // Draining and testing the queue happen under the lock queueRequest also takes, so a request
    // cannot slip in between and leave the client asleep.
    drainWakeByte();
    if (requestQueue.empty()) {
        r.read(wakePipe[0]);
        return r;
    }
    m_state = &webClient::state_BuildRequest;
    r.runAgain();
    return r;
}

namespace {

// A cached connection the server may have closed while it sat idle: a
// readable idle socket is either closed or holds bytes nobody asked for.
bool idleConnectionUsable(socketOps::tSOCKET s) {
    uint8_t b;
    // The byte is only peeked at. 0 means closed and 1 means unexpected data; a healthy idle
    // connection has nothing to read and fails with EAGAIN.
    const ssize_t n = ::recv(s, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace

// Runs twice for a request that needs a new connection: first it finds no cached socket and starts
// the lookup or connect, then state_ConnectWait caches the socket and comes back here to send.
runnable::timeSliceResult webClient::state_BuildRequest() {
    timeSliceResult r;
    r.runAgain();
    bool wanted = true;
    // Asked before the lock is taken, so the subclass's code does not run under queueLock.
    if (const requestRecord* front = frontRequest()) wanted = isStillWanted(*front);
    utf8 giveUp;
    {
        stackLock hold(queueLock);
        if (requestQueue.empty()) {
            drainWakeByte();
            m_state = &webClient::state_Idle;
            return r;
        }
        requestRecord& front = requestQueue.front();
        if (!wanted) {
            giveUp = notWantedText;
        } else if (front.retryCount >= gOptions.ypmaxretries()) {
            // With ypmaxretries at 3, attempts are made at counts 0, 1 and 2; after the third
            // failure the count is 3 and the request is dropped.
            giveUp = "Retries exceeded.";
        } else if (!selectServer(front.host, front.port)) {
            // The last address is reused only for the host it was looked up for; the front request
            // may have changed since.
            const bool sameAddress = m_retrySameAddress && !resolvedAddress.empty() && resolvedHost == front.host;
            m_state = sameAddress ? &webClient::state_CreateSocket : &webClient::state_ResolveServer;
            m_retrySameAddress = false;
            m_justConnected = false;
            return r;
        } else if (!m_justConnected && !idleConnectionUsable(currentSocket)) {
            // Closed while idle: not this request's failure.
            logDebug(m_logPrefix + "Cached connection to " + logSafe(serverKey(front.host, front.port)) +
                     " was closed; connecting anew");
            // This also removes the cache entry, so the next run finds no connection and opens
            // one, at the known address and without counting a retry.
            closeConnection();
            m_retrySameAddress = true;
            return r;
        } else {
            // Send and GetLine use this to tell a connection that died while idle from a real
            // failure.
            m_onReusedConnection = !m_justConnected;
            m_justConnected = false;
            stateStartTime = now();
            // For a new connection state_Connect has already started the attempt's time, so
            // connecting counts towards it; a reused one starts here.
            if (attemptStartTime == 0) attemptStartTime = stateStartTime;
            sendBuffer.clear();
            hook5(front);
            sendBuffer = formatRequest(front);
            if (gOptions.webclientdebug()) logDebug("toRequest " + logSafeLines(maskedRequestText(front)));
            // Points into sendBuffer, which must stay unchanged until state_Send has sent the last
            // byte.
            sendPosition = reinterpret_cast<const char*>(sendBuffer.data());
            sendRemaining = static_cast<unsigned int>(sendBuffer.size());
            m_state = &webClient::state_Send;
            m_nextState = &webClient::state_ResponseStart;
            return r;
        }
    }
    // Called after the block above has released queueLock, because giveUpFront takes it itself.
    // The state stays the same, so the next request is looked at right away.
    giveUpFront(giveUp);
    return r;
}

runnable::timeSliceResult webClient::state_ResolveServer() {
    timeSliceResult r;
    r.runAgain();
    const std::string host = currentHost.toStdString();
    // A dotted address needs no lookup and goes straight to the connect.
    if (hostResolver::isDottedIPv4(host)) {
        resolvedAddress = host;
        resolvedHost = currentHost;
        m_state = &webClient::state_CreateSocket;
        return r;
    }
    m_lookup = hostResolver::start(host);
    stateStartTime = now();
    m_state = &webClient::state_ResolveWait;
    return r;
}

runnable::timeSliceResult webClient::state_ResolveWait() {
    timeSliceResult r;
    if (droppedUnwantedFront()) {
        r.runAgain();
        return r;
    }
    if (m_lookup->done()) {
        const std::string address = m_lookup->address();
        const std::string why = hostResolver::failureText(*m_lookup, logSafe(currentHost).toStdString());
        m_lookup.reset();
        // An address beginning with "0." names no usable host and counts as a failed lookup. The
        // error is not a retry_exception, so the next attempt looks the name up again.
        if (address.empty() || address.rfind("0.", 0) == 0) throwRuntimeError(m_logPrefix + why);
        resolvedAddress = address;
        resolvedHost = currentHost;
        m_state = &webClient::state_CreateSocket;
        r.runAgain();
        return r;
    }
    const int limit = stampedLimit();
    const time_t t = now();
    // After the clock was set back the elapsed time would be negative and the wait too long, so it
    // starts over.
    if (t < stateStartTime) stateStartTime = t;
    if (t - stateStartTime >= limit) {
        m_lookup.reset();  // gives its descriptor back and, unless others wait for the name, leaves the queue
        throwRuntimeError(m_logPrefix + "Could not resolve host address " + logSafe(currentHost));
    }
    r.read(m_lookup->descriptor());
    // The wake pipe is watched too, so a request no longer wanted can be dropped before the lookup
    // ends.
    r.read(wakePipe[0]);
    r.timeout(static_cast<int>(std::max<long long>(1, limit + stateStartTime - t)));
    return r;
}

runnable::timeSliceResult webClient::state_CreateSocket() {
    timeSliceResult r;
    // Until state_ConnectWait caches it, this socket is known only through currentSocket.
    currentSocket = socketOps::createTCPSocketTHROW();
    socketOps::setNonblockTHROW(currentSocket, true);
    m_state = &webClient::state_Connect;
    r.runAgain();
    return r;
}

runnable::timeSliceResult webClient::state_Connect() {
    timeSliceResult r;
    logDebug(m_logPrefix + "Connecting to " + logSafe(currentHost));
    stateStartTime = now();
    // Starts the attempt's total time here, so a slow lookup does not use it up.
    attemptStartTime = stateStartTime;
    if (socketOps::connect(currentSocket, resolvedAddress, currentPort) != 0) {
        const int err = socketOps::lastErrorCode();
        // A non-blocking connect normally reports EINPROGRESS, and an interrupted one goes on in
        // the background. These codes lead to the wait; any other is a failure.
        if (err != EINPROGRESS && err != EINTR && err != EALREADY) throwRuntimeError(m_logPrefix + socketOps::errMsg(err));
    }
    m_state = &webClient::state_ConnectWait;
    r.runAgain();
    return r;
}

runnable::timeSliceResult webClient::state_ConnectWait() {
    timeSliceResult r;
    const int limit = timeLimit();
    const time_t t = now();
    if (t < stateStartTime) stateStartTime = t;
    // More than the limit in whole seconds is the same moment as stampedLimit elsewhere: with 30,
    // the attempt fails at 31, which the timeout below waits for.
    if (t - stateStartTime > limit) throwRuntimeError(m_logPrefix + "Connect timeout");
    std::string error;
    switch (socketOps::nonBlockConnectFinished(currentSocket, error)) {
        // Still connecting. The cases below are 2 for connected and 0 for failed, with the reason
        // in error.
        case 1:
            r.read(currentSocket);
            r.write(currentSocket);
            r.timeout(static_cast<int>(std::max<long long>(1, limit + 1 + stateStartTime - t)));
            return r;
        case 2:
            stateStartTime = t;
            // BuildRequest finds the socket through the cache, so it must be entered before going
            // back there.
            cacheConnection(currentHost, currentPort, currentSocket);
            m_justConnected = true;
            m_state = &webClient::state_BuildRequest;
            r.runAgain();
            return r;
        case 0:
            throwRuntimeError(m_logPrefix + error);
        default:
            throwRuntimeError(m_logPrefix + "Unknown non-blocking connect state.");
    }
}

runnable::timeSliceResult webClient::state_Send() {
    timeSliceResult r;
    long long left;
    try {
        // Called for its exception: it ends an attempt whose total time is over, even while bytes
        // still trickle out.
        attemptSecondsLeft();
        // The shared helpers count on the monotonic clock; this client's
        // limits stay whole seconds of its own stamps, one over the limit.
        long long last = monotonicMomentOf(stateStartTime);
        const unsigned int before = sendRemaining;
        left = socketOps::sendDataTimed(currentSocket, sendPosition, sendRemaining, last, m_logPrefix,
                                        stampedLimit(), gOptions.microserverdebug());
        // Only progress moves the stamp, so a server that accepts nothing runs into the limit.
        if (sendRemaining != before) stateStartTime = now();
    } catch (const retry_exception&) {
        throw;
    } catch (const std::exception& e) {
        // On a reused connection the server has probably closed it while idle, so timeSlice may
        // send again at once instead of counting a failure.
        if (m_onReusedConnection) throw staleConnection(e.what());
        throwRetry(e.what());
    }
    if (sendRemaining == 0) {
        {
            stackLock hold(queueLock);
            // From here on the server may have acted on the request, which matters to one marked
            // notResentOnceSent.
            if (!requestQueue.empty()) requestQueue.front().sent = true;
        }
        sendBuffer.clear();
        m_state = m_nextState;
        r.runAgain();
        return r;
    }
    r.write(currentSocket);
    // Wakes at whichever limit comes first, the one for progress or the one for the whole attempt.
    r.timeout(std::min(wholeSeconds(left), attemptSecondsLeft()));
    return r;
}

// ---------------------------------------------------------------- the reply

runnable::timeSliceResult webClient::state_ResponseStart() {
    timeSliceResult r;
    // Clears what the last reply left behind. The status code of 0 tells state_AnalyzeHeaders that
    // the next line is the status line.
    response = responseRecord();
    lineBuffer.clear();
    m_headerLines = 0;
    m_trailerLines = 0;
    m_keepConnection = false;
    m_state = &webClient::state_GetLine;
    m_nextState = &webClient::state_AnalyzeHeaders;
    r.runAgain();
    return r;
}

// Reads one line for whichever state m_nextState names: status and header lines, chunk sizes,
// chunk ends and trailers. The state before it must clear lineBuffer, and a partial line stays
// there between calls.
runnable::timeSliceResult webClient::state_GetLine() {
    timeSliceResult r;
    attemptSecondsLeft();
    lineReadFailure why = lineReadFailure::none;
    long long left;
    try {
        long long last = monotonicMomentOf(stateStartTime);
        const size_t before = lineBuffer.size();
        left = readHeaderLineTimed(currentSocket, m_received, lineBuffer, last, m_logPrefix, stampedLimit(), &why);
        if (lineBuffer.size() != before) stateStartTime = now();
    } catch (const std::exception& e) {
        // Stale only if the connection broke before any byte of the reply came. After the first
        // byte the server has begun to answer, so it is an ordinary failure, and so is a timeout.
        const bool nothingRead = response.statusCode == 0 && lineBuffer.empty();
        if (m_onReusedConnection && nothingRead && (why == lineReadFailure::closed || why == lineReadFailure::socketError))
            throw staleConnection(e.what());
        throwRetry(e.what());
    }
    if (left == 0) {
        m_state = m_nextState;
        r.runAgain();
        return r;
    }
    r.read(currentSocket);
    r.timeout(std::min(wholeSeconds(left), attemptSecondsLeft()));
    return r;
}

runnable::timeSliceResult webClient::state_AnalyzeHeaders() {
    timeSliceResult r;
    stateStartTime = now();
    utf8 t = stringUtil::stripWhitespace(lineBuffer);
    const size_t maxLines = gOptions.maxheaderlinecount();
    if (response.statusCode == 0) {
        const utf8 bad = m_logPrefix + "Badly formed HTTP response [" + logSafe(lineBuffer) + "]";
        // "HTTP/1.1 200 OK" splits into the version "HTTP/1.1", the code 200 and the reason "OK".
        size_t sp = t.find(' ');
        if (sp == utf8::npos) throwRuntimeError(bad);
        const utf8 version = t.substr(0, sp);
        t = stringUtil::stripWhitespace(t.substr(sp));
        sp = t.find(' ');
        if (sp == utf8::npos) throwRuntimeError(bad);
        response.statusCode = t.substr(0, sp).toInt();
        response.reason = stringUtil::stripWhitespace(t.substr(sp));
        m_replyVersion = version;
        // A code of 0 is refused because it stands for "status line not read yet"; the next header
        // would be parsed as one.
        if (response.statusCode == 0) throwRuntimeError(bad);
        stackLock hold(queueLock);
        if (!requestQueue.empty()) requestQueue.front().lastStatusCode = response.statusCode;
    } else if (!t.empty()) {
        const size_t colon = t.find(':');
        if (colon == utf8::npos)
            throwRuntimeError(m_logPrefix + "Badly formed HTTP header line [" + logSafe(lineBuffer) + "]");
        // Every line counts, a repeated name too, so no reply can send
        // headers for ever.
        if (m_headerLines > maxLines)
            throwRuntimeError(m_logPrefix + "Badly formed HTTP response. Max header lines exceeded.");
        ++m_headerLines;
        const utf8 name = stringUtil::stripWhitespace(t.substr(0, colon));
        if (name.empty()) throwRuntimeError(m_logPrefix + "Bad HTTP header string [" + logSafe(lineBuffer) + "]");
        // Names are kept in lower case, so lookups need one spelling. When a name is repeated the
        // last value wins.
        response.headers[stringUtil::toLower(name)] = stringUtil::stripWhitespace(t.substr(colon + 1));
    } else {
        // headersComplete reads the front request and a redirect rewrites it, so the lock is held
        // throughout.
        stackLock hold(queueLock);
        headersComplete();
        r.runAgain();
        return r;
    }
    lineBuffer.clear();
    m_state = &webClient::state_GetLine;
    m_nextState = &webClient::state_AnalyzeHeaders;
    r.runAgain();
    return r;
}

// Called at the blank line after the headers, with queueLock held. A 200 goes on to the body, a
// 3xx sends the request elsewhere, and any other status is thrown as a failed attempt, its body
// unread.
void webClient::headersComplete() {
    if (requestQueue.empty()) throwRuntimeError(m_logPrefix + "Reply without a request");
    requestRecord& front = requestQueue.front();
    if (gOptions.webclientdebug()) logDebug(m_logPrefix + logSafeLines(headersToString(response.headers)));
    const int status = response.statusCode;
    if (status == 200) {
        redirectCount = 0;
        const auto& h = response.headers;
        auto te = h.find("transfer-encoding");
        const bool chunked = te != h.end() && stringUtil::toLower(te->second).find("chunked") != utf8::npos;
        auto cl = h.find("content-length");
        // -1 stands for no declared length. For a chunked body each chunk header sets the real
        // count, and chunked wins over a Content-Length.
        bodyRemaining = -1;
        if (!chunked && cl != h.end()) {
            uint64_t length = 0;
            // A length over the limit is refused before a single byte of the body is read.
            if (!httpLengths::parseContentLength(cl->second.toStdString(), length) || length > m_maxBodySize)
                throwRuntimeError(m_logPrefix + "Bad content length [" + logSafe(cl->second) + "]");
            bodyRemaining = static_cast<int64_t>(length);
        }
        response.untilClose = !chunked && cl == h.end();
        // Kept only after a reply whose end was declared, from a server that
        // keeps connections: HTTP/1.1 unless it says close, 1.0 only when it
        // says keep-alive.
        auto conn = h.find("connection");
        const utf8 connection = conn == h.end() ? utf8() : conn->second;
        if (m_replyVersion == "HTTP/1.1") m_keepConnection = !hasToken(connection, "close");
        else if (m_replyVersion == "HTTP/1.0") m_keepConnection = hasToken(connection, "keep-alive") && !hasToken(connection, "close");
        else m_keepConnection = false;
        if (response.untilClose || !front.keepAlive) m_keepConnection = false;
        if (chunked) {
            lineBuffer.clear();
            m_state = &webClient::state_GetLine;
            m_nextState = &webClient::state_GetChunkHeader;
        } else {
            m_state = &webClient::state_GetBody;
        }
        return;
    }
    if (status >= 300 && status <= 399) {
        followRedirect(front);
        return;
    }
    redirectCount = 0;
    if (status >= 400 && status <= 499)
        throwRuntimeError(m_logPrefix + "Request [" + requestURL(front) + "] returned error " + dec(status) + " " +
                          logSafe(response.reason));
    throwRuntimeError(m_logPrefix + "Request [" + requestURL(front) + "] generated unknown HTTP response code (" +
                      dec(status) + ") " + logSafe(response.reason));
}

// Rewrites the front request in place and goes back to idle, so it is sent anew to the other
// address. This does not raise its retry count; redirectCount limits the chain instead.
void webClient::followRedirect(requestRecord& front) {
    const utf8 location = response.headers["location"];
    gLogger.log(ZYN_logger::makeWarnMessage(m_logPrefix + "Received redirect to " + logSafe(location)));
    // With a limit of 5 the fifth redirect in a row is followed and the sixth fails.
    if (++redirectCount > gOptions.maxhttpredirects()) throwRuntimeError(m_logPrefix + "Max redirects exceeded.");

    const utf8 parseError = m_logPrefix + " Parse error in url (" + logSafe(location) + ")";
    // Blanks and control characters would end up in the request line, so they are refused here.
    for (uint8_t c : location)
        if (c <= 0x20 || c == 0x7F) throwRuntimeError(parseError);
    const utf8 scheme = "http://";
    if (location.size() < scheme.size() || !stringUtil::equalsIgnoreCase(location.substr(0, scheme.size()), scheme))
        throwRuntimeError(parseError);
    const utf8 rest = location.substr(scheme.size());
    const size_t slash = rest.find('/');
    const utf8 authority = rest.substr(0, slash);
    utf8 path = slash == utf8::npos ? utf8("/") : rest.substr(slash);
    const size_t colon = authority.find(':');
    const utf8 host = authority.substr(0, colon);
    int port = 80;
    if (colon != utf8::npos) {
        const utf8 digits = authority.substr(colon + 1);
        uint64_t value = 0;
        if (!httpLengths::parseContentLength(digits.toStdString(), value) || value < 1 || value > 65535)
            throwRuntimeError(parseError);
        port = static_cast<int>(value);
    }
    if (host.empty()) throwRuntimeError(parseError);

    // Fields and bodies may carry directory keys: they go to no other host.
    const bool carriesData = !front.formFields.empty() || !front.body.empty();
    // Only the host is compared, so a request with data may follow a redirect to another port or
    // path of the same host.
    if (carriesData && !stringUtil::equalsIgnoreCase(host, front.host))
        throwRuntimeError(m_logPrefix + "Redirect to another host not followed (" + logSafe(location) + ")");

    front.host = host;
    front.port = port;
    front.path = path;
    front.sent = false;  // the redirecting server did not act on it
    // The body of the redirect is not read, so its connection is of no use.
    closeConnection();
    attemptStartTime = 0;
    m_state = &webClient::state_Idle;
}

// True when the body or chunk is complete; false when the socket has no more for now, with r set
// to wait. bodyRemaining counts down to 0, or stays -1 for a body that runs until the server
// closes.
bool webClient::receiveBody(timeSliceResult& r, bool chunk) {
    const int limit = stampedLimit();
    const time_t t = now();
    if (t < stateStartTime) stateStartTime = t;
    if (t - stateStartTime >= limit)
        throwRetry(m_logPrefix + "Timeout waiting for data (" + dec(t) + " " + dec(stateStartTime) + " [" +
                   dec(t - stateStartTime) + "] )");
    attemptSecondsLeft();
    uint8_t buffer[receiveChunk];
    while (bodyRemaining != 0) {
        // Never asks for more than is declared, so the bytes of the next chunk line are not taken
        // into the body.
        const size_t want =
            bodyRemaining > 0 ? static_cast<size_t>(std::min<int64_t>(bodyRemaining, receiveChunk)) : receiveChunk;
        const ssize_t n = m_received.receive(currentSocket, buffer, want);
        if (n > 0) {
            // Checked before the bytes are added, so the stored body never exceeds the limit even
            // when no length was declared.
            if (response.body.size() + static_cast<size_t>(n) > m_maxBodySize)
                throwRuntimeError(m_logPrefix + "Reply body larger than " +
                                  dec(static_cast<long long>(m_maxBodySize)) + " bytes");
            response.body.insert(response.body.end(), buffer, buffer + n);
            if (bodyRemaining > 0) bodyRemaining -= n;
            stateStartTime = now();
            continue;
        }
        if (n == 0) {
            // Only a body that runs until close may end here; anything
            // else was cut short.
            if (!chunk && bodyRemaining < 0) {
                bodyRemaining = 0;
                return true;
            }
            throwRetry(m_logPrefix + "Remote socket closed while waiting for stream data.");
        }
        // Saved at once, as later calls could overwrite errno.
        const int err = errno;
        if (err == EINTR) continue;
        if (err == EAGAIN || err == EWOULDBLOCK) {
            r.read(currentSocket);
            r.timeout(waitSeconds(stateStartTime, limit));
            return false;
        }
        throwRetry(m_logPrefix + "Socket error while waiting for stream data. " + socketErrorString(err));
    }
    return true;
}

runnable::timeSliceResult webClient::state_GetBody() {
    timeSliceResult r;
    if (!receiveBody(r, false)) return r;
    m_state = &webClient::state_ResponseComplete;
    r.runAgain();
    return r;
}

// The size line is hexadecimal: "1A" announces 26 bytes. The limit is tested by subtracting the
// body so far, which cannot go below zero because receiveBody keeps the body within the limit,
// whereas adding a huge size could overflow.
runnable::timeSliceResult webClient::state_GetChunkHeader() {
    timeSliceResult r;
    stateStartTime = now();
    const utf8 line = stringUtil::stripWhitespace(lineBuffer);
    uint64_t size = 0;
    if (!httpLengths::parseChunkSizeLine(line.toStdString(), size))
        throwRetry(m_logPrefix + "Bad content length in body chunk " + logSafe(line));
    // Nothing is reserved for a chunk: its size is only what the server says.
    if (size > m_maxBodySize - response.body.size())
        throwRetry(m_logPrefix + "Bad content length in body chunk " + dec(static_cast<long long>(size)));
    bodyRemaining = static_cast<int64_t>(size);
    if (size != 0) {
        m_state = &webClient::state_GetChunkBody;
    } else {
        // A chunk of size 0 ends the body; trailer lines may follow up to a blank line.
        lineBuffer.clear();
        m_state = &webClient::state_GetLine;
        m_nextState = &webClient::state_GetTrailer;
    }
    r.runAgain();
    return r;
}

runnable::timeSliceResult webClient::state_GetChunkBody() {
    timeSliceResult r;
    if (!receiveBody(r, true)) return r;
    lineBuffer.clear();
    m_state = &webClient::state_GetLine;
    m_nextState = &webClient::state_GetChunkTerminator;
    r.runAgain();
    return r;
}

runnable::timeSliceResult webClient::state_GetChunkTerminator() {
    timeSliceResult r;
    // A chunk's data is followed by an empty line. Anything else means the stated size did not
    // match the data, and later sizes could not be relied on.
    if (!stringUtil::stripWhitespace(lineBuffer).empty()) throwRetry(m_logPrefix + "Chunk terminator was not empty.");
    lineBuffer.clear();
    m_state = &webClient::state_GetLine;
    m_nextState = &webClient::state_GetChunkHeader;
    stateStartTime = now();
    r.runAgain();
    return r;
}

// Comes back through state_GetLine for each trailer until a blank line completes the reply.
// Trailers are kept apart from the headers.
runnable::timeSliceResult webClient::state_GetTrailer() {
    timeSliceResult r;
    r.runAgain();
    const utf8 t = stringUtil::stripWhitespace(lineBuffer);
    if (t.empty()) {
        m_state = &webClient::state_ResponseComplete;
        return r;
    }
    const size_t colon = t.find(':');
    if (colon == utf8::npos)
        throwRuntimeError(m_logPrefix + "Badly formed HTTP trailer line [" + logSafe(lineBuffer) + "]");
    if (m_trailerLines > gOptions.maxheaderlinecount())
        throwRuntimeError(m_logPrefix + "Badly formed HTTP response. Max trailer lines exceeded.");
    ++m_trailerLines;
    const utf8 name = stringUtil::stripWhitespace(t.substr(0, colon));
    const utf8 value = stringUtil::stripWhitespace(t.substr(colon + 1));
    if (name.empty() || value.empty())
        throwRuntimeError(m_logPrefix + "Bad HTTP trailer string [" + logSafe(lineBuffer) + "]");
    response.trailers[stringUtil::toLower(name)] = value;
    lineBuffer.clear();
    m_state = &webClient::state_GetLine;
    m_nextState = &webClient::state_GetTrailer;
    return r;
}

runnable::timeSliceResult webClient::state_ResponseComplete() {
    timeSliceResult r;
    requestRecord copy;
    {
        stackLock hold(queueLock);
        if (requestQueue.empty()) throwRuntimeError(m_logPrefix + "Reply without a request");
        // The reply is handed over with a copy and without queueLock, so gotResponse may queue
        // further requests.
        copy = requestQueue.front();
    }
    gotResponse(copy, response);
    {
        stackLock hold(queueLock);
        // Removed only after gotResponse has returned: if that throws, the request is still queued
        // and the attempt counts as failed.
        requestQueue.pop_front();
    }
    attemptStartTime = 0;
    m_state = &webClient::state_Idle;
    // Bytes past the reply were never asked for; a cached connection that
    // held them would not be used again either.
    if (!m_keepConnection || !m_received.empty()) closeConnection();
    r.runAgain();
    return r;
}

// ---------------------------------------------------------------- failures

runnable::timeSliceResult webClient::timeSlice() {
    // What a state throws decides what follows. A stale connection is normally replaced at once
    // and uncounted; a retry_exception counts and keeps the address; other standard exceptions
    // count, bring a new lookup and are reported to gotFailure.
    try {
        return (this->*m_state)();
    } catch (const staleConnection& e) {
        // Not counted and not waited for: the server had closed the idle
        // connection, the request itself never reached it. A request that
        // must not go twice and was sent whole cannot be sure of that.
        bool mayResend = true;
        {
            stackLock hold(queueLock);
            if (!requestQueue.empty()) {
                const requestRecord& front = requestQueue.front();
                mayResend = !(front.notResentOnceSent && front.sent);
            }
        }
        // Such a request takes the ordinary failure path, where failedAttempt sees the same two
        // flags and gives it up.
        if (!mayResend) return failedAttempt(e.what(), true);
        logDebug(m_logPrefix + "Connection to " + logSafe(serverKey(currentHost, currentPort)) +
                 " was closed by the server; sending again on a new one");
        closeConnection();
        m_onReusedConnection = false;
        m_retrySameAddress = true;
        // The new connection gets the full time again, not what the dead one left over.
        attemptStartTime = 0;
        {
            stackLock hold(queueLock);
            if (!requestQueue.empty()) requestQueue.front().sent = false;
        }
        m_state = &webClient::state_BuildRequest;
        timeSliceResult r;
        r.runAgain();
        return r;
    } catch (const retry_exception& e) {
        return failedAttempt(e.what(), true);
    } catch (const std::exception& e) {
        return failedAttempt(e.what(), false);
    } catch (...) {
        gLogger.log(ZYN_logger::makeErrorMessage(m_logPrefix + "Fatal error. Cannot recover."));
        throw;
    }
}

// Counts the failure, closes the connection and sets up a wait of one time limit, 30 seconds if
// yptimeout is 30, before BuildRequest decides whether to try again.
runnable::timeSliceResult webClient::failedAttempt(const std::string& text, bool retry) {
    bool queued = false;
    bool giveUpNow = false;
    {
        stackLock hold(queueLock);
        if (!requestQueue.empty()) {
            requestRecord& front = requestQueue.front();
            ++front.retryCount;
            queued = true;
            // Noted under the lock and acted on at the end, since giveUpFront takes queueLock
            // itself.
            giveUpNow = front.notResentOnceSent && front.sent;
        }
    }
    // After a failure part of a reply may still be on its way, so the connection cannot serve
    // another request.
    closeConnection();
    m_lookup.reset();
    attemptStartTime = 0;
    m_onReusedConnection = false;
    m_justConnected = false;
    // Every attempt, whatever failed, goes back through BuildRequest, where
    // the retry limit is applied. A broken read or send keeps the address.
    m_retrySameAddress = retry;
    m_state = &webClient::state_Wait;
    m_nextState = &webClient::state_BuildRequest;
    m_waitSeconds = std::max(1, timeLimit());
    m_waitUntil = std::chrono::steady_clock::now() + std::chrono::seconds(m_waitSeconds);

    const utf8 n = dec(m_waitSeconds);
    // Texts thrown by this client mostly carry the prefix already; it is added only where missing.
    const bool hasPrefix = text.find(m_logPrefix.toStdString()) != std::string::npos;
    const utf8 head = (hasPrefix ? utf8() : m_logPrefix) + text;
    if (retry) {
        gLogger.log(ZYN_logger::makeWarnMessage(head + (text.empty() ? "" : " ") + "Retrying in " + n + " seconds."));
    } else {
        gLogger.log(ZYN_logger::makeErrorMessage(head + " Restarting in " + n + " seconds."));
        if (queued) gotFailure(requestQueue.front());
    }
    // Removes the request now, but the wait set above still applies, to whatever is next in the
    // queue.
    if (giveUpNow) giveUpFront("Not sent again.");

    timeSliceResult r;
    r.timeout(m_waitSeconds);
    r.read(wakePipe[0]);  // state_Wait drains it
    return r;
}

// Must be called without queueLock. The front is marked, reported and then removed in separate
// steps, so gotFailure runs without the lock and while the record still exists.
void webClient::giveUpFront(const utf8& why) {
    requestRecord* front = nullptr;
    {
        stackLock hold(queueLock);
        if (requestQueue.empty()) return;
        front = &requestQueue.front();
        front->givenUp = true;
    }
    gLogger.log(ZYN_logger::makeErrorMessage(m_logPrefix + "Request [" + requestURL(*front) + "] failed. " + why));
    gotFailure(*front);
    {
        stackLock hold(queueLock);
        requestQueue.pop_front();
    }
    closeConnection();
    attemptStartTime = 0;
}

runnable::timeSliceResult webClient::state_Wait() {
    timeSliceResult r;
    // A shutdown ends the client here instead of after the rest of the wait.
    if (getShutdownRequest() != 0) {
        r.done();
        return r;
    }
    if (droppedUnwantedFront()) {
        r.runAgain();
        return r;
    }
    // A steady clock: a wall clock set back cannot stretch the wait, and the
    // wait is never shorter than it says.
    const auto left = m_waitUntil - std::chrono::steady_clock::now();
    if (left > std::chrono::steady_clock::duration::zero()) {
        // The extra microsecond makes up for the fraction the cast drops, so the client does not
        // wake too early: 2.5 seconds become 2 and 500001.
        const long long us = std::chrono::duration_cast<std::chrono::microseconds>(left).count() + 1;
        r.timeout(static_cast<int>(us / 1000000), static_cast<int>(us % 1000000));
        // A wake cuts this sleep short, but the state returns to waiting for the rest unless the
        // front request is no longer wanted.
        r.read(wakePipe[0]);
        return r;
    }
    m_state = m_nextState;
    r.runAgain();
    return r;
}
