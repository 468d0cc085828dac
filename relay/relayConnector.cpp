/*
 * Makes the outgoing connection for a relay: it resolves the host, connects, sends a GET request,
 * reads the response head and then hands the socket to a pump, follows a redirect or gives up the
 * attempt. timeSlice runs the state m_state points to, and each state sets its successor and what
 * to wait for. Most failures are exceptions, which timeSlice catches to close the attempt, count
 * it and let attemptFailed decide what follows. m_initialStreamConfig stays as configured, while
 * m_streamConfig is the working copy that waitForNextAttempt restores from it.
 */
#include "relay/relayConnector.h"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdlib>

#include "base/serviceUtil.h"
#include "base/stringUtil.h"
#include "base/urlUtils.h"
#include "config/serverIdentity.h"
#include "protocols/protocol_tsrn2Source.h"
#include "protocols/responseTemplates.h"
#include "relay/protocol_relay_marovia.h"
#include "relay/relayStarts.h"
#include "server/bandwidth.h"
#include "server/socketIO.h"

using uniString::utf8;

namespace {

utf8 dec(long long v) { return utf8(stringUtil::tos(v)); }

// A blank would split the request line, and a CR or LF would end it and begin a header of its own.
// Bytes from 0x80 up are let through.
bool hasUnsafeByte(const utf8& text) {
    for (uint8_t c : text)
        if (c <= 0x20 || c == 0x7F) return true;
    return false;
}

}  // namespace

// ---------------------------------------------------------------- rules

int relayConnector::statusCode(const utf8& statusLine) {
    // In "HTTP/1.1 200 OK" the first blank leaves "200 OK" and the second cuts out 200. The
    // protocol name is not looked at, so "ICY 200 OK" gives 200 as well. The -1 for a line with
    // too few parts is reported as badly formed by state_DetermineProtocol.
    const size_t first = statusLine.find(' ');
    if (first == utf8::npos) return -1;
    const utf8 rest = stringUtil::stripWhitespace(statusLine.substr(first));
    const size_t second = rest.find(' ');
    if (second == utf8::npos) return -1;
    return rest.substr(0, second).toInt();
}

// The v2 test comes first, since normaliseContentType knows only the rules of the legacy form. A
// response without a content type counts as audio/mpeg.
utf8 relayConnector::streamContentType(const headerMap& headers) {
    if (isV2Response(headers)) return "misc/tessaron";
    const auto type = headers.find("content-type");
    return protocol_relay_marovia::normaliseContentType(type == headers.end() ? utf8() : type->second);
}

// Only "chunked" on its own can be relayed. "gzip, chunked" is refused, because the pump would get
// compressed bytes, and a header of nothing but commas and blanks counts as none.
relayConnector::transferCoding relayConnector::transferCodingOf(const headerMap& headers) {
    const auto it = headers.find("transfer-encoding");
    if (it == headers.end()) return transferCoding::none;
    std::vector<utf8> codings;
    for (const utf8& c : stringUtil::tokenize(it->second, ',')) {
        const utf8 coding = stringUtil::toLower(stringUtil::stripWhitespace(c));
        if (!coding.empty()) codings.push_back(coding);
    }
    if (codings.empty()) return transferCoding::none;
    return codings.size() == 1 && codings[0] == "chunked" ? transferCoding::chunked : transferCoding::refused;
}

// The content type alone is not enough: the server header must name the protocol too. Header names
// are lower case by now, but the values are compared exactly as they were sent.
bool relayConnector::isV2Response(const headerMap& headers) {
    const auto type = headers.find("content-type");
    const auto server = headers.find("server");
    return type != headers.end() && type->second == "misc/tessaron" && server != headers.end() &&
           server->second.find("Tessaron/2.1") != utf8::npos;
}

// An empty location gives empty text with refused false, so the caller can tell it from one that
// holds a forbidden byte.
utf8 relayConnector::resolveLocation(const utf8& location, const config::urlObj& working, bool& refused) {
    refused = hasUnsafeByte(location);
    if (refused || location.empty()) return utf8();
    if (location.find("://") != utf8::npos) return location;
    const utf8 origin = "http://" + working.server + ":" + dec(working.port);
    if (location[0] == '/') return origin + location;
    // Relative to the directory of the working path.
    const utf8& path = working.path.empty() ? utf8("/") : working.path;
    // The query goes first, since a slash inside it would be taken for the end of the directory.
    // For "/live/a?x=/b" bare is "/live/a", the part kept is "/live/", and the location "c"
    // becomes "/live/c" on the same server.
    const size_t query = path.find('?');
    const utf8 bare = query == utf8::npos ? path : path.substr(0, query);
    const size_t slash = bare.rfind('/');
    return origin + bare.substr(0, slash == utf8::npos ? 0 : slash + 1) + location;
}

// Reads the digits right after key, so "/stream/12/" with the key "/stream/" gives 12. 0 stands
// for no number, which means that a stream 0 cannot be told from none.
size_t relayConnector::streamNumberIn(const utf8& text, const char* key) {
    const size_t at = text.find(key);
    if (at == utf8::npos) return 0;
    size_t n = 0;
    for (size_t i = at + std::string(key).size(); i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        n = n * 10 + (text[i] - '0');
        // Stops long before n can overflow, however many digits follow.
        if (n > 1000000000) return 0;
    }
    return n;
}

// True when the source sends the asker to the index page of the very stream that was asked for, as
// "/index.html?sid=2" for "/stream/2". Without the test for 0, two texts that both lack a number
// would match.
bool relayConnector::isIndexPageRedirect(const utf8& location, const utf8& path) {
    const size_t asked = streamNumberIn(location, "/index.html?sid=");
    return asked != 0 && asked == streamNumberIn(path, "/stream/");
}

// Path and host go in as they are, so neither may hold a line break; resolveLocation checks the
// location of a redirect for that. "icy-metadata:1" asks a legacy source for titles within the
// audio, and the empty line at the end closes the head.
utf8 relayConnector::requestText(const utf8& path, const utf8& host, const utf8& userAgent) {
    return "GET " + path + " " + "HTTP/1.1\r\n" + "Host:" + host + "\r\n" + "User-Agent:" + userAgent + "\r\n" +
           "Tessaron transport type:TCP\r\n" + "Accept:*/*\r\n" + "icy-metadata:1\r\n" + "\r\n";
}

// Port 8000, path "/" and stream 1 on host "h" give the tag followed by "h:8000 sid=1] ". The bare
// path is left out as it says nothing.
utf8 relayConnector::makeLogPrefix(const char* tag, const utf8& host, int port, const utf8& path, size_t streamID) {
    return utf8(tag) + host + ":" + dec(port) + (path == "/" ? utf8() : path) + " sid=" +
           dec(static_cast<long long>(streamID)) + "] ";
}

// A limit of 0 means no limit, and a negative one is reached at once. With a limit of 3 the third
// counted failure reaches it.
bool relayConnector::retryLimitReached(int retries, int limit) { return limit != 0 && (limit < 0 || limit <= retries); }

// At least one second, so that a setting of 0 cannot make the connector try without a pause.
int relayConnector::reconnectWait() { return std::max(1, gOptions.relayreconnecttime()); }

// ---------------------------------------------------------------- object

relayConnector::relayConnector(const config::streamConfig& stream, relayPresence::kind kind, const char* tag)
    : m_streamConfig(stream),
      m_initialStreamConfig(stream),
      m_state(&relayConnector::state_Initial),
      m_tag(tag),
      m_presence(stream.streamID, kind) {}

relayConnector::~relayConnector() { closeAttempt(); }

bool relayConnector::debugOn() const { return gOptions.relaydebug(); }

// Logging must not throw: an exception from here would reach timeSlice and count as a failed
// attempt.
void relayConnector::logLine(ZYN_logger::message (*make)(const utf8&), const utf8& text) const {
    try {
        gLogger.log(make(text));
    } catch (...) {
    }
}

void relayConnector::debugLog(const utf8& text) const {
    if (debugOn()) logLine(ZYN_logger::makeDebugMessage, text);
}

// Throws and so never returns. Callers rely on this and put no return or break after it.
void relayConnector::fail(const utf8& text) { throwRuntimeError(m_logPrefix + text); }

// Every key of a stream's lines names its ID, and a removed stream's ID is
// forgotten with the rest of its options.
bool relayConnector::streamConfigured() const { return gOptions.streamid_set(m_streamConfig.streamID); }

void relayConnector::logAborting(const char* what) const {
    logLine(ZYN_logger::makeLogMessage, m_logPrefix + "Aborting trying to " + (m_retryCount > 0 ? "re-" : "") +
                                            "connect to the source " + what);
}

// These are copies: when redirect changes the working URL, they and the log prefix keep the old
// target until this runs again.
void relayConnector::takeTarget() {
    const config::urlObj& t = target();
    m_srcHost = t.server;
    m_srcPort = t.port;
    m_srcPath = t.path.empty() ? utf8("/") : t.path;
    m_logPrefix = makeLogPrefix(m_tag, m_srcHost, m_srcPort, m_srcPath, m_streamConfig.streamID);
}

// Gives up all that belongs to one connection, whether it failed, was redirected or is ended by
// the destructor. The headers and the status line stay until state_SendGreeting clears them.
void relayConnector::closeAttempt() {
    m_endpoint.reset();
    socketOps::closeTCPSocket(m_socket);
    m_lookup.reset();
    m_connectPending = false;
    m_in.clear();
}

// One limit covers both connecting and reading the response head, since m_attemptStart is set only
// once for each connection.
int relayConnector::headLimit() const {
    const int idle = gOptions.getStreamAutoDumpTime(m_streamConfig.streamID);
    return idle > 0 ? idle : defaultHeadLimitSeconds;
}

// With a limit of 30, 10 seconds after the start gives 20, and 40 seconds after gives 1. The lower
// bound avoids an empty wait, leaving the states to test for the end themselves; the upper one
// covers a wall clock that was set back.
int relayConnector::secondsLeft(time_t now) const {
    const long long left = static_cast<long long>(m_attemptStart) + headLimit() - now;
    return static_cast<int>(std::clamp<long long>(left, 1, headLimit()));
}

// The stop test comes before the retry wait, so a connector that has become needless ends without
// sitting the wait out.
runnable::timeSliceResult relayConnector::timeSlice() {
    if (stopBeforeSlice()) return timeSliceResult::finished();
    if (m_retryWait) {
        // Measured on the monotonic clock to the millisecond: whole seconds
        // of the wall clock could let an attempt follow a failure at once.
        const long long waitMs = reconnectWait() * 1000LL;
        const long long passedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now() - m_failedAt)
                                       .count();
        if (passedMs < waitMs) {
            timeSliceResult r;
            const long long left = waitMs - passedMs;
            // 1500 ms left become 1 second and 500000 microseconds. A wake-up before the time is
            // up thus only waits for the rest.
            r.timeout(static_cast<int>(left / 1000), static_cast<int>(left % 1000) * 1000);
            return r;
        }
    }
    try {
        return (this->*m_state)();
    } catch (const std::exception& ex) {
        // The socket and the look-up are given back first, so nothing of the failed attempt is
        // left over during the wait.
        closeAttempt();
        ++m_retryCount;
        return attemptFailed(ex.what());
    }
}

// Takes back what belongs to a single attempt, so the next one starts from the configured URL and
// not from where a redirect led. m_retryCount is kept because it counts across attempts. timeSlice
// measures the wait from m_failedAt.
runnable::timeSliceResult relayConnector::waitForNextAttempt() {
    m_retryWait = true;
    m_freshAttempt = true;
    m_state = &relayConnector::state_Initial;
    m_redirectCount = 0;
    m_afterRedirect = false;
    m_fixedUp = false;
    m_userInfoNoted = false;
    m_streamConfig = m_initialStreamConfig;
    m_lastFailure = ::time(nullptr);
    m_failedAt = std::chrono::steady_clock::now();
    timeSliceResult r;
    r.timeout(reconnectWait());
    return r;
}

// ---------------------------------------------------------------- states

runnable::timeSliceResult relayConnector::state_ResolveServer() {
    debugLog(m_logPrefix + "state_ResolveServer");
    const std::string host = m_srcHost.toStdString();
    if (host.empty()) {
        targetFailed();
        fail("Could not resolve host address");
    }
    timeSliceResult r;
    // An address in dotted form needs no look-up and goes straight on to connecting.
    if (hostResolver::isDottedIPv4(host)) {
        m_srcAddress = host;
        m_state = &relayConnector::state_Connect;
        r.runAgain();
        return r;
    }
    m_lookup = hostResolver::start(host);
    m_lookupStart = std::chrono::steady_clock::now();
    m_state = &relayConnector::state_ResolveWait;
    // The descriptor wakes this task when the look-up ends, so no thread blocks here; the timeout
    // covers a look-up that does not end.
    r.read(m_lookup->descriptor());
    r.timeout(resolveTimeoutSeconds);
    return r;
}

runnable::timeSliceResult relayConnector::state_ResolveWait() {
    timeSliceResult r;
    if (m_lookup->done()) {
        m_srcAddress = m_lookup->address();
        // Both texts are taken before reset gives up the look-up, as they are needed after it.
        const std::string why = m_lookup->error();
        const std::string failure = hostResolver::failureText(*m_lookup, "");
        m_lookup.reset();
        if (m_srcAddress.empty()) {
            debugLog(m_logPrefix + "Look-up failed: " + protocol_tsrn2Source::forLog(utf8(why)));
            targetFailed();
            fail(failure);
        }
        m_state = &relayConnector::state_Connect;
        r.runAgain();
        return r;
    }
    // Counted from the start of the look-up, so a wake-up without a result does not extend the
    // limit. 2300 ms left become 2 seconds and 300000 microseconds.
    const long long leftMs = resolveTimeoutSeconds * 1000LL -
                             std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - m_lookupStart)
                                 .count();
    if (leftMs <= 0) {
        m_lookup.reset();  // gives its descriptor back and, unless others wait for the name, leaves the queue
        targetFailed();
        fail("Could not resolve host address");
    }
    r.read(m_lookup->descriptor());
    r.timeout(static_cast<int>(leftMs / 1000), static_cast<int>(leftMs % 1000) * 1000);
    return r;
}

runnable::timeSliceResult relayConnector::state_Connect() {
    debugLog(m_logPrefix + "state_Connect");
    timeSliceResult r;
    // Asked before a socket exists, so stopping here leaves nothing to close.
    if (stopBeforeConnect(r)) return r;
    // Cleared only now, so stopBeforeConnect still finds the mark that redirect has set.
    m_afterRedirect = false;
    // Noted once an attempt: redirects lead through this state again, and only waitForNextAttempt
    // clears the mark.
    if (!m_userInfoNoted && urlUtils::withoutUserInfo(target().url) != target().url) {
        m_userInfoNoted = true;
        logLine(ZYN_logger::makeWarnMessage, m_logPrefix + "The user name and password of the URL are not sent");
    }
    m_socket = socketOps::createTCPSocketTHROW();
    socketOps::setNonblock(m_socket, true);
    // On a non-blocking socket EINPROGRESS is the normal answer, and after EINTR the connect also
    // goes on in the background. state_ConnectWait finds out how both end.
    if (socketOps::connect(m_socket, m_srcAddress, m_srcPort) != 0 && errno != EINPROGRESS && errno != EINTR) {
        // Saved at once, since targetFailed may make calls that change errno.
        const int err = errno;
        targetFailed();
        fail(utf8(socketOps::errMsg(err)));
    }
    // The limit starts here, so the time for the look-up is not charged to it, and each connection
    // after a redirect gets the full limit again.
    m_attemptStart = ::time(nullptr);
    m_lastActivity = monotonicMicroseconds();
    m_state = &relayConnector::state_ConnectWait;
    r.runAgain();
    return r;
}

runnable::timeSliceResult relayConnector::state_ConnectWait() {
    debugLog(m_logPrefix + "state_ConnectWait");
    const time_t now = ::time(nullptr);
    if (now - m_attemptStart >= headLimit()) {
        m_connectPending = false;
        targetFailed();
        fail("Connection timeout");
    }
    std::string error;
    const int st = socketOps::nonBlockConnectFinished(m_socket, error);
    timeSliceResult r;
    // 2 is connected, 1 is still under way and 0 is failed, with the reason in error.
    switch (st) {
        case 2:
            m_connectPending = false;
            // Both ends are known once connected, and before our request
            // can reach the peer (which may be this server).
            m_endpoint.take(m_socket);
            m_lastActivity = monotonicMicroseconds();
            m_state = &relayConnector::state_SendGreeting;
            r.runAgain();
            return r;
        case 1:
            m_connectPending = true;
            // A connect that ends makes the socket writable, and one that fails may make it
            // readable as well, so either event leads to another check.
            r.read(m_socket);
            r.write(m_socket);
            r.timeout(secondsLeft(now));
            return r;
        case 0:
            m_connectPending = false;
            targetFailed();
            // fail throws, so this case does not run on into the default.
            fail(utf8(error));
        default:
            m_connectPending = false;
            targetFailed();
            fail("Unknown non-blocking connect state.");
    }
}

runnable::timeSliceResult relayConnector::state_SendGreeting() {
    debugLog(m_logPrefix + "state_SendGreeting");
    // After a redirect these still hold the previous response, and an old location or transfer
    // coding must not mix with the new head.
    m_headers.clear();
    m_statusLine.clear();
    m_headLines = 0;
    m_in.clear();
    m_request = requestText(m_srcPath, m_srcHost, userAgent()).toStdString();
    debugLog(m_logPrefix + "Sending request [" + "\n" + protocol_tsrn2Source::forLog(utf8(m_request)) + "]");
    // m_outData points into m_request, which must therefore stay unchanged until state_SendBuffer
    // has sent it all.
    m_outData = m_request.data();
    m_outRemaining = static_cast<unsigned int>(m_request.size());
    bandwidth::add(bandwidth::RELAY_MISC_RECV, m_request.size());
    m_lastActivity = monotonicMicroseconds();
    m_state = &relayConnector::state_SendBuffer;
    timeSliceResult r;
    r.write(m_socket);
    r.timeout(secondsLeft(::time(nullptr)));
    return r;
}

runnable::timeSliceResult relayConnector::state_SendBuffer() {
    const long long left = sendDataBuffer(m_socket, m_outData, m_outRemaining, m_lastActivity, m_logPrefix);
    timeSliceResult r;
    if (left == 0) {
        m_state = &relayConnector::state_GetHeaders;
        r.runAgain();
        return r;
    }
    r.write(m_socket);
    // The nearer limit wins: with 5000000 microseconds left for sending but 3 seconds left for the
    // attempt, the wait is 3000000.
    r.timeoutAfter(std::min(left, secondsLeft(::time(nullptr)) * 1000000LL));
    return r;
}

runnable::timeSliceResult relayConnector::state_GetHeaders() {
    m_state = &relayConnector::state_ReadHead;
    m_lastActivity = monotonicMicroseconds();
    timeSliceResult r;
    r.read(m_socket);
    r.timeout(secondsLeft(::time(nullptr)));
    return r;
}

// Handles every whole line in m_in, then reads more, until the head is complete or the socket has
// nothing to give. The state stays the same between waits, so the part of a line read so far has
// to stay in m_in.
runnable::timeSliceResult relayConnector::state_ReadHead() {
    const size_t lineLimit = gOptions.maxheaderlinesize();
    const bool socketDebug = gOptions.microserverdebug();
    for (;;) {
        // Every whole line already read.
        size_t start = 0;
        for (;;) {
            const auto nl = std::find(m_in.begin() + static_cast<long>(start), m_in.end(), '\n');
            if (nl == m_in.end()) break;
            const size_t end = static_cast<size_t>(nl - m_in.begin()) + 1;
            // The length includes the line feed.
            if (end - start > lineLimit)
                fail("Protocol header line is too large - exceeds " + dec(static_cast<long long>(lineLimit)) +
                     " bytes");
            const utf8 line(m_in.data() + start, end - start);
            start = end;
            if (analyzeLine(line)) {
                // Only the head is removed. What follows the empty line already belongs to the
                // stream, and handOff gives it to the pump as pending bytes.
                m_in.erase(m_in.begin(), m_in.begin() + static_cast<long>(start));
                m_state = &relayConnector::state_DetermineProtocol;
                timeSliceResult r;
                r.runAgain();
                return r;
            }
        }
        m_in.erase(m_in.begin(), m_in.begin() + static_cast<long>(start));
        // A line without an end fails as soon as it is too long. This keeps m_in at no more than
        // lineLimit plus one headReadSize.
        if (m_in.size() > lineLimit)
            fail("Protocol header line is too large - exceeds " + dec(static_cast<long long>(lineLimit)) + " bytes");

        const time_t now = ::time(nullptr);
        // Tested on each pass, so a source that sends its head in small pieces cannot stretch the
        // limit.
        if (now - m_attemptStart >= headLimit()) fail("Timeout waiting for the response head");
        const size_t have = m_in.size();
        m_in.resize(have + headReadSize);
        const ssize_t n = ::recv(m_socket, m_in.data() + have, headReadSize, 0);
        // Saved before the resize below, which might change errno.
        const int err = errno;
        m_in.resize(have + (n > 0 ? static_cast<size_t>(n) : 0));
        if (n > 0) {
            m_lastActivity = monotonicMicroseconds();
            continue;
        }
        // Without socket debugging the text is empty, but the exception still ends the attempt and
        // counts as a failure.
        if (n == 0)
            throwRuntimeError(socketDebug ? m_logPrefix + "Remote socket closed while waiting for data." : utf8());
        if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) {
            timeSliceResult r;
            r.read(m_socket);
            r.timeout(secondsLeft(now));
            return r;
        }
        throwRuntimeError(socketDebug ? m_logPrefix + "Socket error while waiting for data. " + socketErrorString(err)
                                      : utf8());
    }
}

// Returns true at the empty line that ends the head. The first line with text becomes the status
// line and is not counted. If an empty line comes first, m_statusLine stays empty, and
// state_DetermineProtocol rejects the response.
bool relayConnector::analyzeLine(const utf8& raw) {
    // Every line counts, a repeated name too, so a head cannot go on for ever.
    if (m_headLines >= gOptions.maxheaderlinecount()) fail("Max HTTP header lines exceeded");
    const utf8 line = stringUtil::stripWhitespace(raw);
    if (line.empty()) return true;
    if (m_statusLine.empty()) {
        m_statusLine = line;
        return false;
    }
    ++m_headLines;
    const size_t colon = line.find(':');
    // A line without a colon and one that starts with it both end up with an empty key and are
    // rejected.
    const utf8 key = colon == utf8::npos ? utf8() : stringUtil::stripWhitespace(line.substr(0, colon));
    if (key.empty())
        fail("Connection rejected. Bad HTTP header string [" + protocol_tsrn2Source::forLog(line) + "]");
    const utf8 name = stringUtil::toLower(key);
    const utf8 value = stringUtil::stripWhitespace(line.substr(colon + 1));
    // Codings are a list that may come in several lines; the last alone
    // could hide one the body was sent with.
    const auto coding = name == "transfer-encoding" ? m_headers.find(name) : m_headers.end();
    // "chunked" followed by a second line "gzip" becomes "chunked, gzip", which transferCodingOf
    // refuses. For other names the last line wins.
    if (coding != m_headers.end())
        coding->second = coding->second + ", " + value;
    else
        m_headers[name] = value;
    return false;
}

runnable::timeSliceResult relayConnector::state_DetermineProtocol() {
    debugLog(m_logPrefix + "state_DetermineProtocol");
    if (m_statusLine.empty()) fail("Empty greeting response");
    const int code = statusCode(m_statusLine);
    const utf8 shown = protocol_tsrn2Source::forLog(m_statusLine);
    if (code < 0) fail("Badly formed response line [" + shown + "]");
    if (code == 200) return handOff();
    if (code >= 300 && code <= 399) return redirect();
    targetFailed();
    // A 204 is reported as an unsupported code, a 404 as an error of the source.
    return sourceRefused((code < 400 ? "Unsupported HTTP response code [" : "Source responded with error [") + shown +
                         "]");
}

// Chooses the next URL, stores it in the working copy and starts over at state_Initial. working is
// a reference, so assigning to it changes what target() gives from then on.
runnable::timeSliceResult relayConnector::redirect() {
    const auto it = m_headers.find("location");
    const utf8 location = it == m_headers.end() ? utf8() : it->second;
    config::urlObj& working = target();
    utf8 next;
    // Once an attempt: the fixed-up URL already ends in its slash, and the
    // stored setting is never touched, so no URL grows attempt by attempt.
    const bool fixUp = !m_fixedUp && isIndexPageRedirect(location, working.path);
    // A location may carry a user name and password as well.
    const utf8 shownLocation = protocol_tsrn2Source::forLog(urlUtils::withoutUserInfo(location));
    if (fixUp)
        logLine(ZYN_logger::makeWarnMessage, m_logPrefix + "Received an invalid redirect to `" + shownLocation +
                                                 "' - trying " + urlUtils::withoutUserInfo(working.url) + "/");
    else
        logLine(ZYN_logger::makeWarnMessage, m_logPrefix + "Received redirect to " + shownLocation);
    // The fix-up counts too: a source that answers the fixed-up URL with the
    // same redirect would otherwise be asked again for ever.
    if (++m_redirectCount > gOptions.maxhttpredirects()) {
        targetFailed();
        return sourceRefused("Max redirects exceeded");
    }
    if (fixUp) {
        // "/stream/2" is asked for again as "/stream/2/", and the redirect's own location is not
        // followed.
        next = working.url + "/";
        m_fixedUp = true;
    } else {
        bool refused = false;
        // A relative location needs the URL that was just asked for, so it is resolved before
        // working is overwritten.
        next = resolveLocation(location, working, refused);
        if (refused) fail("Redirect location refused [" + shownLocation + "]");
    }
    working = config::urlObj(next);
    m_afterRedirect = true;
    // The old connection goes, along with any body bytes of the redirect still in m_in.
    // m_redirectCount and m_fixedUp stay, since they cover the whole attempt.
    closeAttempt();
    m_state = &relayConnector::state_Initial;
    timeSliceResult r;
    r.runAgain();
    return r;
}

// All checks come before the socket changes hands: a refusal thrown here leaves it with the
// connector, and timeSlice closes it.
runnable::timeSliceResult relayConnector::handOff() {
    if (debugOn()) {
        utf8 lines;
        for (const auto& [k, v] : m_headers) lines += k + ": " + v + "\n";
        debugLog(m_logPrefix + "Received headers [" + "\n" + protocol_tsrn2Source::forLog(lines) + "]");
    }
    // The stream would be served from this server's own pages' origin: a
    // page (or a script) must never pass for one. Any other type relays, and
    // reaches listeners as application/octet-stream unless it is a stream's.
    const utf8 type = streamContentType(m_headers);
    if (responseTemplates::isPageContentType(type.toStdString())) {
        targetFailed();
        fail("Connection rejected. Content type [" + protocol_tsrn2Source::forLog(type) +
             "] is not an audio or video stream");
    }
    const transferCoding coding = transferCodingOf(m_headers);
    if (coding == transferCoding::refused) {
        targetFailed();
        fail("Connection rejected. Transfer-Encoding [" + protocol_tsrn2Source::forLog(m_headers["transfer-encoding"]) +
             "] is not supported");
    }
    relayHandOff h;
    h.chunked = coding == transferCoding::chunked;
    h.socket = m_socket;
    // The pump's hand-off owns the socket from here on. Were the number kept, closeAttempt in the
    // destructor would close the connection the pump is using.
    m_socket = socketOps::cINVALID_SOCKET;
    // The pump gets the configuration as it was set, without the changes a redirect made, while
    // host, address, port and path name the server that really answered.
    h.stream = m_initialStreamConfig;
    h.host = m_srcHost;
    h.address = utf8(m_srcAddress);
    h.port = m_srcPort;
    h.path = m_srcPath == "/" ? utf8() : m_srcPath;
    h.headers = m_headers;
    h.lost = lostSourceForPump();
    // These bytes arrived with the head. Without them the pump would start in the middle of the
    // stream, with the metadata count or the frames out of step.
    h.pending.swap(m_in);
    h.endpoint = std::move(m_endpoint);
    relayStarts::pump(std::move(h));
    return timeSliceResult::finished();
}
