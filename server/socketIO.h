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

#include <ctime>

#include "base/socketOps.h"
#include "base/uniString.h"
#include "server/runnable.h"

// "err=" + the system's text + "(" + code + ")".
uniString::utf8 socketErrorString(int code);

// Reads one byte per recv() until a line feed, so no byte after the line is
// consumed. Returns 0 only when the line is complete (it ends with its line
// feed); otherwise the bytes read so far stay in line and the result is the
// microseconds the caller may wait for readability, at least 1 (a second
// without a limit). A line longer than maxheaderlinesize throws, with its
// text whatever the debug option.
long long readHeaderLineBlocking(socketOps::tSOCKET s, uniString::utf8& line, long long& lastActivity,
                                 const uniString::utf8& logPrefix);

// Why a timed line read threw: a caller that must tell a peer that closed
// from one that was too slow or too long reads it here, since the texts stay
// empty without microserverdebug.
enum class lineReadFailure { none, timeout, closed, socketError, tooLong };

// readHeaderLineBlocking with a time limit of the caller's own (0 or less:
// none); why, when given, says what made it throw.
long long readHeaderLineTimed(socketOps::tSOCKET s, uniString::utf8& line, long long& lastActivity,
                              const uniString::utf8& logPrefix, int timeLimitSeconds, lineReadFailure* why = nullptr);

// Points the base library's sendDataBuffer at the configuration: the idle
// limit of stream 1 and the microserverdebug texts.
void installSocketIOSettings();

// One send step of a reply queued whole: true once its last byte is out;
// otherwise the result waits for writability, no longer than the idle limit
// leaves.
bool sendQueuedReply(socketOps::tSOCKET s, const char*& data, unsigned int& remaining, long long& lastActivity,
                     const uniString::utf8& logPrefix, runnable::timeSliceResult& result);
