/*
 * Reads header lines, packets and counted data from non-blocking sockets in steps that a caller
 * repeats until they return 0. Each such step checks the idle limit once, uses up the connection's
 * socketInput, and then calls recv() until the request is met or the socket has nothing more.
 * Progress between steps lives in the caller's line, packet or counter, so the same variables must
 * be passed again. Failures go through fail(), which records the reason before it throws.
 * lastActivity is renewed with the bytes that arrive, so the limit measures silence and not the
 * length of a transfer.
 */
#include "server/socketIO.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "base/monotonicClock.h"
#include "base/stringUtil.h"
#include "config/config.h"
#include "server/idleTimer.h"

namespace {

int timeLimitSeconds() { return gOptions.getStreamAutoDumpTime(1); }
bool debugTexts() { return gOptions.microserverdebug(); }

// The reason is stored before the throw, so a caller can act on it even when the text is empty.
// Only the two size failures pass always as true.
[[noreturn]] void fail(lineReadFailure* why, lineReadFailure kind, bool always, const uniString::utf8& text) {
    if (why) *why = kind;
    throw std::runtime_error(always || debugTexts() ? text.toStdString() : std::string());
}

// Runs once at the start of a read, before the bytes are looked at: a caller that comes back after
// the limit fails even if data has arrived meanwhile.
void checkIdleLimit(long long lastActivity, int limit, const uniString::utf8& logPrefix, lineReadFailure* why) {
    // One clock reading serves both the test and the text, so the logged numbers are those that
    // decided.
    const long long now = monotonicMicroseconds();
    if (!idleTimer(lastActivity).expired(limit, now)) return;
    const idleStamps at = idleStampsFor(now - lastActivity);
    fail(why, lineReadFailure::timeout, false,
         logPrefix + "Timeout waiting for data (" + stringUtil::tos(at.now) + " " + stringUtil::tos(at.last) + " [" +
             stringUtil::tos(at.seconds) + "] )");
}

// Never 0: 0 tells the caller its read is complete. Without a limit the
// caller simply looks again after a second.
long long waitLeft(long long lastActivity, int limit) {
    if (limit <= 0) return 1000000;
    return idleTimer(lastActivity).microsecondsLeft(limit, monotonicMicroseconds());
}

// The kept bytes first, else the socket.
size_t receiveSome(socketOps::tSOCKET s, socketInput& input, uint8_t* out, size_t n,
                   const uniString::utf8& logPrefix, lineReadFailure* why) {
    // The two sources are not mixed in one call, so the count may be short while the socket holds
    // more; the callers loop.
    return input.empty() ? receiveBlock(s, out, n, logPrefix, why) : input.take(out, n);
}

// These two overloads are all that differs between the line types, which lets one readLine()
// template serve both.
void appendBytes(uniString::utf8& line, const uint8_t* p, size_t n) { line.append(p, n); }
void appendBytes(std::vector<uint8_t>& line, const uint8_t* p, size_t n) { line.insert(line.end(), p, p + n); }

// Moves bytes up to and including the first line feed of [p, p + n) to the
// line; how many it took, and whether a line feed was among them.
template <class Line>
size_t takeLinePart(Line& line, const uint8_t* p, size_t n, bool& complete, const uniString::utf8& logPrefix,
                    lineReadFailure* why) {
    // With the 9 bytes "GET\r\nHost" the line feed is at index 4, so k is 5 and the 4 bytes of
    // "Host" are left to the caller. Without a line feed the whole piece is taken.
    const void* lf = std::memchr(p, '\n', n);
    const size_t k = lf ? static_cast<size_t>(static_cast<const uint8_t*>(lf) - p) + 1 : n;
    const size_t maxLine = gOptions.maxheaderlinesize();
    // Tested before the append, so the line cannot grow past the limit. Bytes from earlier calls
    // and the line feed count: with a limit of 10 and 8 bytes held, 2 more fit and 3 throw.
    if (line.size() + k > maxLine)
        fail(why, lineReadFailure::tooLong, true,
             logPrefix + "Protocol header line is too large - exceeds " +
                 stringUtil::tos(static_cast<unsigned long>(maxLine)) + " bytes");
    appendBytes(line, p, k);
    complete = lf != nullptr;
    return k;
}

template <class Line>
long long readLine(socketOps::tSOCKET s, socketInput& input, Line& line, long long& lastActivity,
                   const uniString::utf8& logPrefix, int limit, lineReadFailure* why) {
    // Cleared first, so a reason left from an earlier call is not mistaken for this one's.
    if (why) *why = lineReadFailure::none;
    checkIdleLimit(lastActivity, limit, logPrefix, why);

    bool complete = false;
    // Kept bytes arrived before anything still in the socket, so they must be used first or the
    // stream would be read out of order.
    if (!input.empty()) {
        // If takeLinePart() throws, consume() is not reached and input stays as it was. Without a
        // line feed all of input is used up, so keep() below starts from an empty buffer.
        input.consume(takeLinePart(line, input.data(), input.size(), complete, logPrefix, why));
        lastActivity = monotonicMicroseconds();
        if (complete) return 0;
    }
    // A peer that sends without a line feed cannot hold this loop for ever: takeLinePart() throws
    // once the line passes the limit.
    for (;;) {
        uint8_t block[socketInput::blockSize];
        const size_t n = receiveBlock(s, block, sizeof block, logPrefix, why);
        if (n == 0) break;
        lastActivity = monotonicMicroseconds();
        const size_t k = takeLinePart(line, block, n, complete, logPrefix, why);
        if (complete) {
            // Of 200 bytes received with a line of 40, the other 160 go to the next reader.
            input.keep(block + k, n - k);
            return 0;
        }
    }
    return waitLeft(lastActivity, limit);
}

}  // namespace

uniString::utf8 socketErrorString(int code) { return socketOps::errorString(code); }

// ---------------------------------------------------------------- socketInput

socketInput::socketInput(socketInput&& other) noexcept
    : m_bytes(std::move(other.m_bytes)), m_begin(other.m_begin) {
    // The vector moved from is empty, but m_begin still has its old value. Left above 0 it would
    // make empty() false and size() wrap.
    other.clear();
}

socketInput& socketInput::operator=(socketInput&& other) noexcept {
    // Without this test a move onto itself would end in clear() and lose the bytes.
    if (this != &other) {
        m_bytes = std::move(other.m_bytes);
        m_begin = other.m_begin;
        other.clear();
    }
    return *this;
}

void socketInput::consume(size_t n) {
    // Only the start index moves, so partial reads cost no copying: after 4 of 10 bytes, size() is
    // 6 and data() points at the fifth.
    m_begin += std::min(n, size());
    // Given back once used up, so a connection that waits holds nothing.
    if (empty()) clear();
}

void socketInput::keep(const uint8_t* bytes, size_t n) {
    if (n == 0) return;
    // Used bytes are dropped before the buffer grows, so they do not pile up in front. The new
    // bytes must not lie in this buffer, since erase and insert move its contents.
    if (m_begin > 0) {
        m_bytes.erase(m_bytes.begin(), m_bytes.begin() + static_cast<std::ptrdiff_t>(m_begin));
        m_begin = 0;
    }
    m_bytes.insert(m_bytes.end(), bytes, bytes + n);
}

void socketInput::clear() {
    // The swap releases the memory; the vector's own clear() would keep its capacity.
    std::vector<uint8_t>().swap(m_bytes);
    m_begin = 0;
}

size_t socketInput::take(void* out, size_t n) {
    const size_t k = std::min(n, size());
    // Copied before consume(), which may free the memory data() points to.
    std::memcpy(out, data(), k);
    consume(k);
    return k;
}

ssize_t socketInput::receive(socketOps::tSOCKET s, void* out, size_t n) {
    return empty() ? ::recv(s, out, n, 0) : static_cast<ssize_t>(take(out, n));
}

// ---------------------------------------------------------------- readers

size_t receiveBlock(socketOps::tSOCKET s, void* out, size_t n, const uniString::utf8& logPrefix,
                    lineReadFailure* why) {
    // n must be above 0: recv() asked for no bytes returns 0, which is read here as a closed peer.
    for (;;) {
        const ssize_t got = ::recv(s, out, n, 0);
        if (got > 0) return static_cast<size_t>(got);
        if (got == 0)
            fail(why, lineReadFailure::closed, false, logPrefix + "Remote socket closed while waiting for data.");
        // Copied at once, since the calls that build the text may change errno.
        const int err = errno;
        // A signal interrupted the call and says nothing about the data; returning 0 would send
        // the caller off to wait.
        if (err == EINTR) continue;
        if (err == EAGAIN || err == EWOULDBLOCK) return 0;
        fail(why, err == ECONNRESET ? lineReadFailure::closed : lineReadFailure::socketError, false,
             logPrefix + "Socket error while waiting for data. " + socketErrorString(err));
    }
}

long long readHeaderLineBlocking(socketOps::tSOCKET s, socketInput& input, uniString::utf8& line,
                                 long long& lastActivity, const uniString::utf8& logPrefix) {
    return readLine(s, input, line, lastActivity, logPrefix, timeLimitSeconds(), nullptr);
}

long long readHeaderLineBlocking(socketOps::tSOCKET s, socketInput& input, std::vector<uint8_t>& line,
                                 long long& lastActivity, const uniString::utf8& logPrefix) {
    return readLine(s, input, line, lastActivity, logPrefix, timeLimitSeconds(), nullptr);
}

long long readHeaderLineTimed(socketOps::tSOCKET s, socketInput& input, uniString::utf8& line,
                              long long& lastActivity, const uniString::utf8& logPrefix, int limit,
                              lineReadFailure* why) {
    return readLine(s, input, line, lastActivity, logPrefix, limit, why);
}

long long readPacketBlocking(socketOps::tSOCKET s, socketInput& input, std::vector<uint8_t>& packet,
                             unsigned wanted, long long& lastActivity, const uniString::utf8& logPrefix) {
    const int limit = timeLimitSeconds();
    checkIdleLimit(lastActivity, limit, logPrefix, nullptr);
    for (;;) {
        // The loop asks for no more than is lacking, so only a packet that was too long on entry
        // gets here.
        if (packet.size() > wanted)
            fail(nullptr, lineReadFailure::tooLong, true, logPrefix + " protocol data packet is too large.");
        if (packet.size() == wanted) return 0;
        const size_t have = packet.size();
        // The packet grows by one block at most, so a large wanted does not claim its memory
        // before the bytes come. With full reads, 40000 bytes take steps of 16384, 16384 and 7232.
        const size_t want = std::min<size_t>(wanted - have, socketInput::blockSize);
        packet.resize(have + want);
        size_t n = 0;
        try {
            n = receiveSome(s, input, packet.data() + have, want, logPrefix, nullptr);
        } catch (...) {
            // Takes back the room added above, so the packet holds received bytes only, also after
            // a throw.
            packet.resize(have);
            throw;
        }
        // The size is the progress count: without this cut, a short read would pass for a full
        // one.
        packet.resize(have + n);
        if (n == 0) return waitLeft(lastActivity, limit);
        lastActivity = monotonicMicroseconds();
    }
}

long long readDataBlocking(socketOps::tSOCKET s, socketInput& input, void* buffer, int offset, int& wanted,
                           long long& lastActivity, const uniString::utf8& logPrefix) {
    const int limit = timeLimitSeconds();
    checkIdleLimit(lastActivity, limit, logPrefix, nullptr);
    // The buffer must have room for offset + wanted bytes; nothing here checks it.
    uint8_t* to = static_cast<uint8_t*>(buffer) + offset;
    while (wanted > 0) {
        const size_t n = receiveSome(s, input, to, static_cast<size_t>(wanted), logPrefix, nullptr);
        if (n == 0) return waitLeft(lastActivity, limit);
        lastActivity = monotonicMicroseconds();
        to += n;
        wanted -= static_cast<int>(n);
    }
    return 0;
}

// Hands over the functions and not their present values, so the options can be read at the time of
// use.
void installSocketIOSettings() { socketOps::setSendDataSettings(timeLimitSeconds, debugTexts); }

bool sendQueuedReply(socketOps::tSOCKET s, const char*& data, unsigned int& remaining, long long& lastActivity,
                     const uniString::utf8& logPrefix, runnable::timeSliceResult& result) {
    const long long wait = sendDataBuffer(s, data, remaining, lastActivity, logPrefix);
    // On true the result is left untouched, so the caller has to set its own next step.
    if (wait == 0) return true;
    result.write(s);
    result.timeoutAfter(wait);
    return false;
}
