#pragma once
// The head phase of a connection: from its first byte until the server
// knows what the client wants (an HTTP request head; a source's log-in and
// header lines). Two limits hold for it, whatever else the connection does:
//
// - it must be over within the idle limit counted from that first byte, so
//   a client that sends a byte just before each idle time-out cannot keep
//   its descriptor for as long as it likes;
// - while it lasts the connection may be closed to make room: when accept()
//   finds no descriptor left, the connection longest in its head phase is
//   shut down so that its owner closes it. A connection past its head (a
//   playing listener, a live source) is never a candidate.
//
// Every connection object in that phase holds one. The owner ends it before
// it closes or hands on its socket, so the socket shut down from the accept
// path is always still the owner's.

#include <mutex>

#include "base/monotonicClock.h"
#include "base/uniString.h"
#include "server/idleTimer.h"

class headPhase {
public:
    // Registers the socket, with start (the first byte's moment on the
    // monotonic clock, monotonicMicroseconds(); 0: now).
    explicit headPhase(int socket, long long start = 0);
    ~headPhase() { end(); }
    headPhase(const headPhase&) = delete;
    headPhase& operator=(const headPhase&) = delete;

    // No longer a candidate; nothing else changes. Safe to call again.
    void end();
    bool active() const { return m_active; }
    long long start() const { return m_start.since(); }
    // The deadline now counts from this moment (a sniffer's first byte).
    void restart(long long start);

    // Throws the quiet time-out (its text only under microserverdebug) once
    // the whole limit has passed; does nothing after end().
    void checkDeadline(const uniString::utf8& logPrefix, long long now = monotonicMicroseconds()) const;
    // Once the deadline has passed: whether the connection has been quiet
    // for all but the last second of idleLimitSeconds. It stopped sending
    // rather than dripping bytes, so its owner ends it with its idle time-out
    // (as clocks in whole seconds always did) instead of the quiet cut.
    bool endsAsIdle(const idleTimer& idle, int idleLimitSeconds, long long now) const;
    // Microseconds the phase may still wait, at least 1; idleLeft when that
    // is sooner. 0 stands for no limit on either side.
    long long wait(long long idleLeft, long long now = monotonicMicroseconds()) const;

    // From the accept path: shuts down the socket of the connection longest
    // in its head phase (not one already shut down); false when there is
    // none.
    static bool closeLongestWaiting();
    static size_t activeCount();

private:
    int m_socket;
    idleTimer m_start;  // counts from the first byte, which nothing renews but restart()
    bool m_active = false;
    bool m_shutDown = false;  // under the registry lock
};
