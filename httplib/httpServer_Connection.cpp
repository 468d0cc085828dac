/*
 * Serves one accepted socket as a state machine: a msgRun call does one step and returns a trigger
 * that asks for another call, names sockets and a deadline to wait for, or reports the end. A
 * request goes through its request line, headers and body to a handler; then the response is sent
 * and the connection starts over or closes. The states share input and parsePos: bytes before
 * parsePos are consumed, and are erased when the next request begins. step() turns a refusal into
 * an error reply and another exception into a close without one.
 */
#include "httplib/httpServer_Connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "base/fileUtil.h"
#include "base/httpLengths.h"
#include "base/stringUtil.h"
#include "base/urlUtils.h"
#include "httplib/httpServer_SocketListener.h"
#include "httplib/httplibClock.h"
#include "httplib/socketReceive.h"

namespace {

// Thrown as a plain runtime_error, not as a refusal, so the connection closes without a reply.
const char* const kBadRequest = "Badly formed http request";

// A request HTTP/1.1 says must be refused, because a proxy in front could
// read it another way: answered with 400 (or the status it names), then the
// connection closes.
struct refusal : std::runtime_error {
    explicit refusal(const std::string& what, int statusCode = 400) : std::runtime_error(what), status(statusCode) {}
    int status;
};

// While a reply is pending, a pipelining client's next requests are read up
// to this much; the rest waits in the socket.
constexpr size_t kUnansweredInputBytes = 64 * 1024;

// After a 400, what the client still sent is read away, up to this much,
// so that the close does not reset the reply away before it is read.
constexpr size_t kDrainBeforeCloseBytes = 64 * 1024;

// Bytes from 0x80 up do not count as control bytes, so UTF-8 text in a header value passes.
bool isControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

// A control byte may end or split a line for a reader in front.
void refuseControlBytes(const std::string& in, size_t from, size_t to, bool tabAllowed, const char* what) {
    // The range is half open: the byte at to is not looked at. Callers allow a tab in header
    // values and chunk extensions, but not in the request line.
    for (size_t i = from; i < to; ++i) {
        const unsigned char c = static_cast<unsigned char>(in[i]);
        if (isControl(c) && !(tabAllowed && c == '\t')) throw refusal(what);
    }
}

// HTTP-version is "HTTP/" DIGIT "." DIGIT (RFC 9112 section 2.3); only 1.0
// and 1.1 are served, another major version gets 505.
void checkVersion(const std::string& v) {
    // The comparison is exact, case included. "HTTP/2.0" is well formed with another major version
    // and gets 505, while "HTTP/1.2", "http/1.1" and "HTTP/2" get 400.
    if (v == "HTTP/1.0" || v == "HTTP/1.1") return;
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    const bool wellFormed = v.size() == 8 && v.compare(0, 5, "HTTP/") == 0 && digit(v[5]) && v[6] == '.' && digit(v[7]);
    if (wellFormed && v[5] != '1') throw refusal("An HTTP version not supported", 505);
    throw refusal("A request line whose version is not HTTP/1.0 or HTTP/1.1");
}

std::string signatureOf(const char* state) {
    return std::string("trigger httpServer_Connection::") + state + "(const httpServer_Connection::message_t&)";
}

}  // namespace

httpServer_Connection::httpServer_Connection(socketOps::tSOCKET s, httpServer_SocketListener& l,
                                             const socketOps::endpoint& from)
    : socket(s), listener(l), limits(l.getLimits()), peer(from) {
    if (socket == socketOps::cINVALID_SOCKET)
        throw std::logic_error(
            "httpServer_Connection::httpServer_Connection(socketOps::tSOCKET, httpServer_SocketListener&) - Attempt to "
            "set nonblocking on invalid socket");
    // The states share their thread with other connections, so a receive or send must return at
    // once. When the constructor throws, the destructor does not run and the socket stays open for
    // the caller to deal with.
    socketOps::setNonblockTHROW(socket, true);
    waitStartMs = httplib_nowMs();
}

httpServer_Connection::~httpServer_Connection() {
    closeSocket();
    // Gives this connection's bytes back to the listener's total. The listener is held by
    // reference, so it must outlive the connection.
    listener.changeBufferedInput(accountedInput, 0);
}

void httpServer_Connection::closeSocket() {
    // Makes a second call harmless: closedState() closes first and the destructor calls this
    // again. It also covers a socket that was handed to a socket callback.
    if (socket == socketOps::cINVALID_SOCKET) return;
    socketOps::setNonblock(socket, false);
    socketOps::closeSocket(socket);
    socket = socketOps::cINVALID_SOCKET;
}

void httpServer_Connection::accountInput() {
    // Reports the old and the new size, so the listener can adjust its total by the difference.
    // Call this after each change of input's size, or the total drifts.
    listener.changeBufferedInput(accountedInput, input.size());
    accountedInput = input.size();
}

bool httpServer_Connection::bytesWaiting(bool& error, int& errorCode, bool& closed) {
    char probe;
    // MSG_PEEK leaves the byte in the socket for the real receive. A result of 0 means the client
    // closed its side; a would-block error means nothing has come yet and sets no flag.
    const ssize_t n = ::recv(socket, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return true;
    if (n == 0) {
        closed = true;
    } else if (!httplib_wouldBlock(errno)) {
        error = true;
        errorCode = errno;
    }
    return false;
}

void httpServer_Connection::receive(bool& error, int& errorCode, bool& closed) {
    error = closed = false;
    errorCode = 0;
    size_t room = listener.inputRoom(limits.maxBufferedBytes);
    if (room == 0) {
        // Room is asked for once something is known to wait, so a silent connection does not make
        // others give up their input. An end or an error is still reported through the flags.
        if (!bytesWaiting(error, errorCode, closed)) return;
        if (!listener.makeInputRoom(*this, limits.maxBufferedBytes))
            throw std::runtime_error("Closed to keep the connections' unanswered input within its bound");
        room = listener.inputRoom(limits.maxBufferedBytes);
    }
    const bool came = httplib_receive(socket, input, error, errorCode, closed, room);
    // Done before the caller looks at error or closed, so the total is right even when the caller
    // then throws.
    accountInput();
    // The first byte of a request moves its time limit from the idle clock to the request clock;
    // later bytes leave the start time alone.
    if (came && !requestStarted) {
        requestStarted = true;
        requestStartMs = httplib_nowMs();
    }
}

void httpServer_Connection::shed() {
    // Swapping with an empty string frees the buffer, where clear() may keep its capacity.
    // parsePos must return to 0 with it, since it indexes into input.
    std::string().swap(input);
    parsePos = 0;
    accountInput();
    shedDone = true;
}

bool httpServer_Connection::isIdle(uint64_t& sinceMs) const {
    // A connection that has been shed once is not offered as idle again, and neither is one that
    // holds the first byte of a request.
    if (!awaitingRequest || requestStarted || shedDone) return false;
    sinceMs = waitStartMs;
    return true;
}

// A line ends with CR LF only. A CR or a LF alone is refused: a proxy in
// front may end a line there and so read a request this server never sees.
bool httpServer_Connection::findLine(size_t& lineEnd) {
    // For "GET / HTTP/1.1" at parsePos 0 the CR is at 14 and the LF at 15, so lineEnd becomes 14
    // and the caller moves on to 16.
    const size_t lf = input.find('\n', parsePos);
    const size_t cr = input.find('\r', parsePos);
    // Without an LF the length limit still applies, so an endless line cannot grow the buffer. The
    // one extra byte leaves room for a CR whose LF is still to come.
    if (lf == std::string::npos) {
        if (cr != std::string::npos && cr + 1 < input.size()) throw refusal("A CR without its LF");
        // A CR at the very end may still be followed by its LF.
        if (input.size() - parsePos > limits.maxLineBytes + 1) throw std::runtime_error("Line too long");
        return false;
    }
    // The first test keeps lf - 1 from wrapping at 0 and from picking up the last byte of the line
    // before.
    if (lf == parsePos || input[lf - 1] != '\r') throw refusal("A LF without its CR");
    // The first CR has to be the one just before the LF. In "A", CR, "B", CR, LF the first CR is
    // at 1 and lf - 1 is 3, so the line is refused.
    if (cr < lf - 1) throw refusal("A CR without its LF");
    if (lf - 1 - parsePos > limits.maxLineBytes) throw std::runtime_error("Line too long");
    lineEnd = lf - 1;
    return true;
}

// Returns true with lineEnd at the CR, or false when more bytes are needed and the caller should
// wait for the socket. parsePos is not moved; the caller does that after using the line.
bool httpServer_Connection::readLine(size_t& lineEnd) {
    // Read only for a line not yet whole: a pipelining client's input grows
    // by what it sends, not by a receive per request.
    if (findLine(lineEnd)) return true;
    bool error, closed;
    int code;
    receive(error, code, closed);
    if (error) throw std::runtime_error(socketOps::errMsg(code));
    // Tried before closed is looked at, so a last line that arrives together with the client's
    // close still counts.
    if (findLine(lineEnd)) return true;
    if (closed) throw std::runtime_error("Premature end of stream");
    return false;
}

// --- helpers -----------------------------------------------------------------

void httpServer_Connection::go(trigger& t, stateFn next) {
    // The sockets and the deadline gathered so far belong to the state being left, so they are
    // dropped and the new state gets a turn at once.
    changeStateOf(this, next);
    t.runAgain = true;
    t.readSockets.clear();
    t.writeSockets.clear();
    t.wakeAtMs = 0;
}

void httpServer_Connection::waitForSocket(trigger& t) {
    // wakeAtMs is left alone, so a deadline set by checkRequestTime() still wakes the connection
    // when no byte comes.
    t.runAgain = false;
    t.readSockets.push_back(socket);
}

template <class Body>
trigger httpServer_Connection::step(const message_t& m, const char* state, bool prefixed, Body body) {
    trigger t;
    // Messages other than msgRun get an empty trigger and never reach the body. States that need
    // msgEnter or msgLeave handle them before calling this.
    if (m != msgRun) return t;
    try {
        body(t);
    } catch (const refusal& e) {
        // refusal derives from std::runtime_error, so its handler must stand before the one for
        // std::exception, or the client would get no reply.
        errorText = signatureOf(state) + " - " + e.what();
        refuse(t, e.status);
    } catch (const std::exception& e) {
        errorText = prefixed ? signatureOf(state) + " - " + e.what() : std::string(e.what());
        // The body may have added sockets to the trigger before it threw; go() clears them.
        go(t, &httpServer_Connection::errorState);
    } catch (...) {
        errorText = signatureOf(state) + " - Unknown exception";
        go(t, &httpServer_Connection::errorState);
    }
    return t;
}

void httpServer_Connection::checkRequestTime(trigger& t) {
    if (limits.timeLimitMs <= 0) return;
    // A request is timed from its first byte, not its latest one, so a client that trickles bytes
    // gains no time. With a limit of 30000 and a first byte at 5000, the deadline stays 35000.
    const uint64_t since = requestStarted ? requestStartMs : waitStartMs;
    const uint64_t deadline = since + static_cast<uint64_t>(limits.timeLimitMs);
    if (httplib_nowMs() >= deadline)
        throw std::runtime_error(requestStarted ? "Request not complete within the time limit"
                                                : "No request within the time limit");
    t.wakeAtMs = deadline;
}

void httpServer_Connection::storeHeaderLine(size_t lineEnd, std::map<std::string, std::string>& fields) {
    // A line that starts with white space would continue the last one
    // (obs-fold), which a proxy may join or keep apart.
    if (input[parsePos] == ' ' || input[parsePos] == '\t') throw refusal("A folded header line");
    const size_t colon = input.find(':', parsePos);
    if (colon == std::string::npos || colon >= lineEnd) throw std::runtime_error(kBadRequest);
    // The count runs on from the headers into the trailers of a chunked body and goes back to 0
    // with the next request line.
    if (++headerLines > limits.maxHeaderLines) throw std::runtime_error("Too many header lines");
    // White space before the colon among them: one reader trims it, another
    // takes the name for another one.
    if (colon == parsePos) throw refusal("An empty header name");
    for (size_t i = parsePos; i < colon; ++i)
        if (!stringUtil::isTokenChar(static_cast<unsigned char>(input[i])))
            throw refusal("A header name that is not a token");
    refuseControlBytes(input, colon + 1, lineEnd, true, "A control byte in a header value");
    // Names are kept in lower case because lookups such as "host" and "content-length" compare
    // exactly. "Accept:  text/html " is stored as "accept" with the value "text/html".
    const std::string name = stringUtil::toLower(input.substr(parsePos, colon - parsePos));
    const std::string value =
        stringUtil::stripString(input.substr(colon + 1, lineEnd - colon - 1), stringUtil::isSpaceChar, true, true);
    // Two of these would frame or route the request two ways, a trailer
    // beside a header among them.
    if ((name == "transfer-encoding" || name == "host") && (request->hasHeader(name) || fields.count(name)))
        throw refusal("A repeated " + name + " header");
    if (name == "content-length") {
        // Two lengths that differ could frame the body two ways.
        auto seen = fields.find(name);
        // The values are compared as text: 5 given twice passes, but 5 beside 05 fails.
        if (seen != fields.end() && seen->second != value) throw std::runtime_error(kBadRequest);
    }
    // For a name that may repeat, the last value replaces the earlier one.
    fields[name] = value;
    parsePos = lineEnd + 2;
}

void httpServer_Connection::refuse(trigger& t, int status) {
    // Without a request entry there is nowhere to put a reply, so the connection just closes.
    if (!request) return go(t, &httpServer_Connection::errorState);
    request->response = status == 505 ? httpServer_versionNotSupportedResponse() : httpServer_badRequestResponse();
    // After a malformed request the start of the next one is unknown, so the connection must not
    // be used for another. The handler is skipped, because the reply goes straight to
    // sendResponseState().
    closeAfterReply = true;
    go(t, &httpServer_Connection::sendResponseState);
}

void httpServer_Connection::drainInput() {
    char buf[4096];
    // The bound is tested before each read: sixteen full buffers reach 64 KiB, and short reads can
    // pass it by less than one buffer. The socket does not block, so this ends as soon as nothing
    // waits.
    for (size_t taken = 0; taken < kDrainBeforeCloseBytes;) {
        const ssize_t n = ::recv(socket, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) return;
        taken += static_cast<size_t>(n);
    }
}

// --- reading a request ---------------------------------------------------------

trigger httpServer_Connection::initialState(const message_t& m) {
    trigger t;
    t.runAgain = true;
    if (m == msgRun) go(t, &httpServer_Connection::readRequestLineState);
    return t;
}

trigger httpServer_Connection::readRequestLineState(const message_t& m) {
    if (m == msgEnter) {
        // An entry message does not go through step(), so a failure here is remembered and thrown
        // at the next msgRun, where step() can end the connection.
        entryFailed = false;
        try {
            request = refPtr<httpServer_RequestEntry>(new httpServer_RequestEntry);
            request->peerAddress = peer.address;
            request->peerPort = peer.port;
        } catch (...) {
            // Out of memory, say: only this connection ends.
            request = refPtr<httpServer_RequestEntry>();
            entryFailed = true;
        }
        awaitingRequest = true;
        // Bytes after the last request are the start of this one; the room
        // a large request took goes back.
        input.erase(0, parsePos);
        // A small buffer keeps its memory for the next request.
        if (input.capacity() > kUnansweredInputBytes) input.shrink_to_fit();
        parsePos = 0;
        accountInput();
        closeAfterReply = false;
        // Bytes left over from a pipelining client already belong to this request, so it is timed
        // as started and isIdle() does not report it.
        requestStarted = !input.empty();
        waitStartMs = requestStartMs = httplib_nowMs();
        headerLines = 0;
        contentLengthSeen = false;
        contentLength = bodyTotal = 0;
        return trigger();
    }
    if (m == msgLeave) {
        awaitingRequest = false;
        return trigger();
    }
    // A requested close takes effect here, so a request that has got past its request line is
    // answered first. The socket is closed by the destructor.
    if (m == msgRun && closeRequested) {
        trigger t;
        t.done = true;
        return t;
    }
    return step(m, "readRequestLineState", true, [&](trigger& t) {
        // Comes before the first use of request, which is null when the entry could not be made.
        if (entryFailed) throw std::runtime_error("Could not make a request entry");
        checkRequestTime(t);
        size_t e;
        if (!readLine(e)) return waitForSocket(t);
        refuseControlBytes(input, parsePos, e, false, "A control byte in the request line");
        // method SP request-target SP HTTP-version, one blank each side of
        // the target (RFC 9112 section 3).
        httpServer_RequestEntry& r = *request;
        // In "GET /a?x=1 HTTP/1.1" the blanks are at 3 and 10 and e is 19, which gives "GET",
        // "/a?x=1" and "HTTP/1.1". A second blank after the method gives an empty target, and one
        // after the target ends up in the version; both are refused below.
        const size_t sp1 = input.find(' ', parsePos);
        if (sp1 == std::string::npos || sp1 >= e) throw refusal("A request line without a target");
        r.method = input.substr(parsePos, sp1 - parsePos);
        if (r.method.empty()) throw refusal("A request line without a method");
        for (char c : r.method)
            if (!stringUtil::isTokenChar(static_cast<unsigned char>(c))) throw refusal("A method that is not a token");
        const size_t sp2 = input.find(' ', sp1 + 1);
        if (sp2 == std::string::npos || sp2 >= e) throw refusal("A request line without a version");
        r.uri = input.substr(sp1 + 1, sp2 - sp1 - 1);
        r.httpVersion = input.substr(sp2 + 1, e - sp2 - 1);
        parsePos = e + 2;
        if (r.uri.empty()) throw refusal("Badly formed http request. Request URI empty");
        checkVersion(r.httpVersion);
        if (r.uri[0] == '/') {
            r.path = r.uri;
        } else {
            const size_t mark = r.uri.find("://");
            if (mark == std::string::npos)
                throw std::runtime_error("Badly formed http request. Absolute URI missing protocol specifier.");
            if (mark + 3 >= r.uri.size())
                throw std::runtime_error("Badly formed http request. URI has no host after protocol specifier");
            const size_t slash = r.uri.find('/', mark + 3);
            if (slash == std::string::npos) throw std::runtime_error("Badly formed http request. There is no path.");
            r.path = r.uri.substr(slash);
        }
        r.query.clear();
        const size_t q = r.path.find('?');
        // "/a?x=1" is split at 2 into the path "/a" and the query "x=1". "/a?" gives the same path
        // and no query pairs.
        if (q != std::string::npos) {
            if (q == 0) throw std::runtime_error("Badly formed http request. Query starts path");
            if (q + 1 < r.path.size()) {
                urlParts::queryPairs pairs;
                urlUtils::parseQuery(r.path.substr(q + 1), pairs);
                for (const auto& [name, value] : pairs) r.query.emplace_back(name.toStdString(), value.toStdString());
            }
            r.path.resize(q);
        }
        go(t, &httpServer_Connection::readHeaderLineState);
    });
}

trigger httpServer_Connection::readHeaderLineState(const message_t& m) {
    if (m == msgEnter) {
        request->headers.clear();
        return trigger();
    }
    return step(m, "readHeaderLineState", true, [&](trigger& t) {
        checkRequestTime(t);
        size_t e;
        // Takes the lines that are already buffered in one call; readLine() receives again when no
        // whole line is left.
        while (readLine(e)) {
            if (e != parsePos) {
                storeHeaderLine(e, request->headers);
                continue;
            }
            parsePos = e + 2;
            // Checked once the blank line has ended the headers, since Host may come in any
            // position. HTTP/1.0 requests may leave it out.
            if (request->httpVersion == "HTTP/1.1" && !request->hasHeader("host")) throw refusal("No Host header");
            const std::map<std::string, std::string>& h = request->headers;
            auto length = h.find("content-length");
            auto coding = h.find("transfer-encoding");
            if (length != h.end()) {
                // A length beside a transfer coding could frame the body two ways.
                if (coding != h.end() || !httpLengths::parseContentLength(length->second, contentLength))
                    throw std::runtime_error(kBadRequest);
                contentLengthSeen = true;
            }
            // An HTTP/1.0 message with a transfer coding may be framed wrong
            // by whoever passed it on: closed after its response (RFC 9112
            // section 6.1), whatever its Connection header asks.
            if (coding != h.end() && request->httpVersion == "HTTP/1.0") closeAfterReply = true;
            // A request with neither header also goes this way: contentLength is still 0 from the
            // request's start, so readBodyState() finishes at once with an empty body.
            if (coding == h.end() || stringUtil::toLower(coding->second) == "identity")
                go(t, &httpServer_Connection::readBodyState);
            else if (stringUtil::toLower(coding->second) == "chunked")
                go(t, &httpServer_Connection::readBodyChunkedStartState);
            else
                throw std::runtime_error("Unsupported transfer encoding (" + coding->second + ")");
            return;
        }
        waitForSocket(t);
    });
}

trigger httpServer_Connection::readBodyState(const message_t& m) {
    if (m == msgEnter) {
        request->body.clear();
        request->contentLength = contentLength;
        return trigger();
    }
    return step(m, "readBodyState", false, [&](trigger& t) {
        // The announced length is checked before the first receive of this state, so an oversized
        // body is turned down without being collected.
        if (contentLength > limits.maxBodyBytes) throw std::runtime_error("Request body too large");
        // A body that is already buffered whole is taken without a receive and without a look at
        // the clock.
        if (input.size() - parsePos >= contentLength) {
            request->body.assign(input, parsePos, contentLength);
            parsePos += contentLength;
            go(t, &httpServer_Connection::requestCompleteState);
            return;
        }
        checkRequestTime(t);
        bool error, closed;
        int code;
        receive(error, code, closed);
        // Looked at before error and closed, so a client that sends its body and then closes its
        // sending side is not cut off here.
        if (input.size() - parsePos >= contentLength) {
            t.runAgain = true;  // complete now: the next call takes it
            return;
        }
        if (error) throw std::runtime_error(socketOps::errMsg(code));
        if (closed) throw std::runtime_error("Premature socket close");
        waitForSocket(t);
    });
}

trigger httpServer_Connection::readBodyChunkedStartState(const message_t& m) {
    if (m == msgEnter) {
        // Cleared here and not in readBodyChunkedSizeState(), which is entered again after each
        // chunk and would lose the data gathered so far.
        request->body.clear();
        return trigger();
    }
    trigger t;
    if (m == msgRun) go(t, &httpServer_Connection::readBodyChunkedSizeState);
    return t;
}

trigger httpServer_Connection::readBodyChunkedSizeState(const message_t& m) {
    if (m == msgEnter) {
        // During a chunked body this field holds the size of the current chunk, and it ends as 0
        // with the last one. The length of the whole body is that of request->body.
        request->contentLength = 0;
        return trigger();
    }
    return step(m, "readBodyChunkedSizeState", false, [&](trigger& t) {
        checkRequestTime(t);
        size_t e;
        if (!readLine(e)) return waitForSocket(t);
        refuseControlBytes(input, parsePos, e, true, "A control byte in a chunk extension");
        uint64_t size = 0;
        if (!httpLengths::parseChunkSizeLine(input.substr(parsePos, e - parsePos), size))
            throw std::runtime_error(kBadRequest);
        // bodyTotal never exceeds the limit, so the subtraction cannot wrap, while a sum with a
        // huge size could. With a limit of 100 and 60 bytes taken, a chunk of 40 passes and one of
        // 41 fails.
        if (size > limits.maxBodyBytes - bodyTotal) throw std::runtime_error("Request body too large");
        bodyTotal += size;
        request->contentLength = size;
        parsePos = e + 2;
        // A chunk of size 0 ends the data; trailer lines or just a blank line follow.
        go(t, size ? &httpServer_Connection::readBodyChunkedContentState
                   : &httpServer_Connection::readBodyChunkedTrailersState);
    });
}

trigger httpServer_Connection::readBodyChunkedContentState(const message_t& m) {
    return step(m, "readBodyChunkedContentState", false, [&](trigger& t) {
        checkRequestTime(t);
        const uint64_t size = request->contentLength;
        bool error = false, closed = false;
        int code = 0;
        // The two extra bytes are the CR LF after the data. A chunk "hello" of size 5 needs 7
        // bytes, and its line end is checked at parsePos + 5.
        if (input.size() - parsePos < size + 2) receive(error, code, closed);
        // The data first: a client that half-closes after its last chunk is
        // still answered.
        if (input.size() - parsePos >= size + 2) {
            if (input.compare(parsePos + size, 2, "\r\n") != 0) throw std::runtime_error(kBadRequest);
            request->body.append(input, parsePos, size);
            parsePos += size + 2;
            // Back to the size line for the next chunk; the body grows until a size of 0 arrives.
            go(t, &httpServer_Connection::readBodyChunkedSizeState);
            return;
        }
        if (closed) throw std::runtime_error("Premature end of stream");
        if (error) throw std::runtime_error(socketOps::errMsg(code));
        waitForSocket(t);
    });
}

trigger httpServer_Connection::readBodyChunkedTrailersState(const message_t& m) {
    return step(m, "readBodyChunkedTrailersState", true, [&](trigger& t) {
        checkRequestTime(t);
        size_t e;
        while (readLine(e)) {
            if (e == parsePos) {
                parsePos += 2;
                go(t, &httpServer_Connection::requestCompleteState);
                return;
            }
            // Trailers go into a map of their own, so a field sent after the body does not change
            // the headers used to frame the request.
            storeHeaderLine(e, request->trailers);
        }
        waitForSocket(t);
    });
}

// --- answering -------------------------------------------------------------------

bool httpServer_Connection::clientStillThere() {
    // Bytes of a next request are kept, up to a little; past that the
    // socket is no longer read (and no longer watched) until the reply is out.
    const size_t cap = kUnansweredInputBytes;
    if (input.size() - parsePos > cap) return true;
    bool error, closed;
    int code;
    receive(error, code, closed);
    if (closed) throw std::runtime_error("The client left while its request waited");
    if (error) throw std::runtime_error(socketOps::errMsg(code));
    return input.size() - parsePos <= cap;
}

namespace {

// What a client waits for while a callback handler has no answer yet.
constexpr uint64_t kCallbackPollMs = 10;

std::string fileResponse(const httpServer_Handler& h) {
    const uniString::utf8 path(h.content.c_str());  // up to its first zero byte
    try {
        const int64_t size = fileSize(path);
        // A directory or an empty file is answered as not found too.
        if (!isFile(path) || size <= 0) return httpServer_notFoundResponse();
        FILE* f = openFile(path, "rb");
        if (!f) return httpServer_notFoundResponse();
        std::string bytes(static_cast<size_t>(size), '\0');
        const size_t got = std::fread(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
        // Uses the count that was read, not the size asked for earlier, since the file may have
        // become shorter in between.
        return httpServer_okResponse(h.contentType, bytes.data(), got);
    } catch (...) {
        // A failure here becomes a not found reply instead of ending the connection.
        return httpServer_notFoundResponse();
    }
}

}  // namespace

trigger httpServer_Connection::requestCompleteState(const message_t& m) {
    if (m == msgEnter) {
        request->response.clear();
        request->bytesSent = 0;
        return trigger();
    }
    return step(m, "requestCompleteState", true, [&](trigger& t) {
        // No request deadline is set in this state, so the time a handler takes does not count
        // against the client's limit.
        t.runAgain = true;
        // Looked up on every turn: a handler changed meanwhile answers a
        // request that still waits.
        handler = listener.handlerFor(request->path);
        // Once queued the entry is the application's to read.
        if (!request->queued) request->userValue = handler.userValue;
        switch (handler.kind) {
            case handlerQueue: {
                t.runAgain = false;
                // The entry is queued once. Later turns just test the event, with a wait of 0 so
                // that the thread never blocks on the application.
                if (!request->queued) {
                    request->openResponsePipe();
                    request->queued = true;
                    listener.queueRequest(request);
                } else {
                    const int ready = WaitForSingleObject(request->responseEvent, 0);
                    if (ready == -1) throw std::runtime_error("Event object abandonded");
                    if (ready == 1) {
                        char byte;
                        // Takes the wake-up byte out of the pipe that this state was watching.
                        const ssize_t n = ::read(request->responsePipe[0], &byte, 1);
                        (void)n;
                        go(t, &httpServer_Connection::sendResponseState);
                        return;
                    }
                }
                t.readSockets.push_back(request->responsePipe[0]);
                if (clientStillThere()) t.readSockets.push_back(socket);
                return;
            }
            case handlerCallback:
                // A callback that returns false has no answer yet and is called again with the
                // same request, so it must cope with repeated calls.
                if (handler.callback && handler.callback(request)) {
                    go(t, &httpServer_Connection::sendResponseState);
                    return;
                }
                // Asked again at the next pass, at the latest after a short
                // pause: a callback that keeps saying no neither spins the
                // thread nor starves the other connections.
                t.runAgain = false;
                t.wakeAtMs = httplib_nowMs() + kCallbackPollMs;
                return;
            case handlerFile:
                request->response = fileResponse(handler);
                go(t, &httpServer_Connection::sendResponseState);
                return;
            case handlerSocket: {
                const socketOps::tSOCKET given = socket;
                // Ownership passes to the callback, so the member is made invalid first; otherwise
                // closedState() or the destructor would close a socket that is no longer ours.
                socket = socketOps::cINVALID_SOCKET;
                if (handler.socketCallback) handler.socketCallback(request, given);
                else socketOps::closeSocket(given);
                go(t, &httpServer_Connection::closedState);
                return;
            }
            case handlerText:
            default:
                request->response = httpServer_okResponse(handler.contentType, handler.content.data(),
                                                          handler.content.size());
                go(t, &httpServer_Connection::sendResponseState);
                return;
        }
    });
}

void httpServer_Connection::applyKeepAlive(trigger& t) {
    const std::string connection = stringUtil::toLower(request->getHeader("connection"));
    const bool hasConnection = request->hasHeader("connection");
    // Without a Connection header, HTTP/1.0 closes and HTTP/1.1 stays open. An explicit keep-alive
    // holds an HTTP/1.0 connection open as well.
    if (hasConnection && connection == "keep-alive")
        go(t, &httpServer_Connection::readRequestLineState);
    else if (request->httpVersion == "HTTP/1.0")
        go(t, &httpServer_Connection::closedState);
    else if (hasConnection && connection == "close")
        go(t, &httpServer_Connection::closedState);
    else
        go(t, &httpServer_Connection::readRequestLineState);
}

trigger httpServer_Connection::sendResponseState(const message_t& m) {
    if (m == msgEnter) {
        request->bytesSent = 0;
        // The send limit starts afresh here, so time spent reading the request or waiting for the
        // handler is not charged to it.
        lastSendMs = httplib_nowMs();
        return trigger();
    }
    return step(m, "sendResponseState", true, [&](trigger& t) {
        const std::string& out = request->response;
        if (request->bytesSent < out.size()) {
            const size_t rest = out.size() - request->bytesSent;
            const ssize_t n = ::send(socket, out.data() + request->bytesSent, rest, MSG_NOSIGNAL);
            if (n < 0) {
                const int code = socketOps::lastErrorCode();
                if (!httplib_wouldBlock(code)) throw std::runtime_error(socketOps::errMsg(code));
            } else if (static_cast<size_t>(n) > rest) {
                throw std::runtime_error("Impossible socket send() error");
            } else if (n > 0) {
                // send() may take just a part; the next turn goes on from bytesSent. Each byte
                // taken also moves the deadline, so a long response is not cut off while the
                // client keeps reading.
                request->bytesSent += static_cast<uint32_t>(n);
                lastSendMs = httplib_nowMs();
            }
        }
        if (request->bytesSent >= out.size()) {
            // Comes before the client's Connection header, so a refused request cannot keep the
            // connection open by asking for it. An empty response gets here without a send.
            if (closeAfterReply) return go(t, &httpServer_Connection::closedState);
            return applyKeepAlive(t);
        }
        if (limits.timeLimitMs > 0) {
            const uint64_t deadline = lastSendMs + static_cast<uint64_t>(limits.timeLimitMs);
            if (httplib_nowMs() >= deadline) throw std::runtime_error("The client took no response byte within the time limit");
            t.wakeAtMs = deadline;
        }
        t.runAgain = false;
        t.writeSockets.push_back(socket);
    });
}

trigger httpServer_Connection::errorState(const message_t& m) {
    trigger t;
    // step() has already stored the reason in errorText; no reply is sent from here.
    if (m == msgRun) go(t, &httpServer_Connection::closedState);
    return t;
}

trigger httpServer_Connection::closedState(const message_t& m) {
    trigger t;
    if (m != msgRun) return t;
    // Must come before the close, while the socket can still be read. A socket that was given away
    // is invalid by now and is neither drained nor closed.
    if (closeAfterReply && socket != socketOps::cINVALID_SOCKET) drainInput();
    closeSocket();
    t.done = true;
    return t;
}
