#pragma once
// The timed socket helpers every connection class shares. They work on
// non-blocking sockets inside a time slice: they move what the socket allows
// now, say when they are finished or how long the caller may wait, and turn a
// time-out, a closed peer or a socket error into a std::runtime_error whose
// text is ready for the log (empty unless microserverdebug is on, so a
// listener that goes away leaves no line).
//
// The time limit is the source idle limit of stream 1 for every caller; it
// counts from lastActivity, a moment on the monotonic clock
// (monotonicMicroseconds()) which every byte moved renews, so a limit of N
// seconds ends a connection only once N seconds really passed.
//
// The readers take the socket's bytes in blocks, never a byte a call: what
// arrives after the line or packet asked for waits in the connection's
// socketInput for whoever reads next.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <vector>

#include "base/socketOps.h"
#include "base/uniString.h"
#include "server/runnable.h"

// "err=" + the system's text + "(" + code + ")".
uniString::utf8 socketErrorString(int code);

// What a connection has received and not used yet. It belongs with the
// socket: an object that hands its socket on hands this on with it, and the
// next one reads it before anything the socket still holds.
class socketInput {
public:
    // The most one recv() of the readers asks for.
    static constexpr size_t blockSize = 16384;

    socketInput() = default;
    socketInput(socketInput&& other) noexcept;
    socketInput& operator=(socketInput&& other) noexcept;
    socketInput(const socketInput&) = delete;
    socketInput& operator=(const socketInput&) = delete;

    bool empty() const { return m_begin == m_bytes.size(); }
    size_t size() const { return m_bytes.size() - m_begin; }
    const uint8_t* data() const { return m_bytes.data() + m_begin; }
    // Drops the first n bytes (at most size()).
    void consume(size_t n);
    // Appends bytes received past what their reader wanted.
    void keep(const uint8_t* bytes, size_t n);
    void clear();
    // Moves up to n kept bytes to out: how many.
    size_t take(void* out, size_t n);

    // Up to n bytes into out: the kept ones first, else one recv(). The
    // result and errno as recv() gives them, for callers with texts of
    // their own.
    ssize_t receive(socketOps::tSOCKET s, void* out, size_t n);

private:
    std::vector<uint8_t> m_bytes;
    size_t m_begin = 0;
};

// Why a timed read threw: a caller that must tell a peer that closed from
// one that was too slow or too long reads it here, since the texts stay
// empty without microserverdebug.
enum class lineReadFailure { none, timeout, closed, socketError, tooLong };

// One recv() of up to n bytes, the step every reader here is built on (the
// connection sniffer's too): the bytes received, 0 when the socket would
// block. A closed peer or a socket error throws the readers' texts.
size_t receiveBlock(socketOps::tSOCKET s, void* out, size_t n, const uniString::utf8& logPrefix,
                    lineReadFailure* why = nullptr);

// Appends to line up to and including a line feed, from input first and
// then from the socket. Returns 0 only when the line is complete (it ends
// with its line feed); otherwise the bytes read so far stay in line and the
// result is the microseconds the caller may wait for readability, at least
// 1 (a second without a limit). A line longer than maxheaderlinesize
// throws, with its text whatever the debug option. Bytes after the line
// feed stay in input.
long long readHeaderLineBlocking(socketOps::tSOCKET s, socketInput& input, uniString::utf8& line,
                                 long long& lastActivity, const uniString::utf8& logPrefix);
long long readHeaderLineBlocking(socketOps::tSOCKET s, socketInput& input, std::vector<uint8_t>& line,
                                 long long& lastActivity, const uniString::utf8& logPrefix);

// readHeaderLineBlocking with a time limit of the caller's own (0 or less:
// none); why, when given, says what made it throw.
long long readHeaderLineTimed(socketOps::tSOCKET s, socketInput& input, uniString::utf8& line,
                              long long& lastActivity, const uniString::utf8& logPrefix, int timeLimitSeconds,
                              lineReadFailure* why = nullptr);

// Reads until packet holds wanted bytes: 0 then, else the microseconds to
// wait as above. A packet already longer than wanted throws " protocol data
// packet is too large.", whatever the debug option.
long long readPacketBlocking(socketOps::tSOCKET s, socketInput& input, std::vector<uint8_t>& packet,
                             unsigned wanted, long long& lastActivity, const uniString::utf8& logPrefix);

// Reads wanted bytes to buffer + offset, counting wanted down as they
// arrive: 0 once it reaches 0, else the microseconds to wait as above. The
// offset is where this call's bytes go, so a caller that comes back after a
// partial read moves it on by what arrived.
long long readDataBlocking(socketOps::tSOCKET s, socketInput& input, void* buffer, int offset, int& wanted,
                           long long& lastActivity, const uniString::utf8& logPrefix);

// Points the base library's sendDataBuffer at the configuration: the idle
// limit of stream 1 and the microserverdebug texts.
void installSocketIOSettings();

// One send step of a reply queued whole: true once its last byte is out;
// otherwise the result waits for writability, no longer than the idle limit
// leaves.
bool sendQueuedReply(socketOps::tSOCKET s, const char*& data, unsigned int& remaining, long long& lastActivity,
                     const uniString::utf8& logPrefix, runnable::timeSliceResult& result);
