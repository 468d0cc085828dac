#pragma once
// How long a connection has gone without moving a byte, on the monotonic
// clock to the microsecond. Two wall-clock stamps cut to whole seconds would
// let a limit of N seconds fire after little more than N-1 seconds, whenever
// a second boundary falls between the last byte and the look.
//
// Every question takes the moment it is asked at (monotonicMicroseconds()),
// so one slice judges by one moment and a test can hand it any.

#include "base/monotonicClock.h"
#include "server/runnable.h"

class headPhase;

class idleTimer {
public:
    explicit idleTimer(long long now = monotonicMicroseconds()) : m_since(now) {}

    // A byte moved.
    void renew(long long now = monotonicMicroseconds()) { m_since = now; }
    // The moment of the last byte; the shared socket helpers check and renew
    // it through the reference.
    long long since() const { return m_since; }
    long long& since() { return m_since; }

    // Whole seconds idle, as the time-out lines print them.
    long long idleSeconds(long long now) const { return (now - m_since) / 1000000; }
    // At least limitSeconds have passed; never without a limit (0 or less).
    bool expired(int limitSeconds, long long now) const;
    // Until expired(), at least 1; 0 without a limit.
    long long microsecondsLeft(int limitSeconds, long long now) const;

    // Asks r to wake when the limit is due, or at the head phase's own
    // deadline when that comes first. Without a limit it asks for no
    // time-out at all.
    void wakeAtLimit(runnable::timeSliceResult& r, int limitSeconds, const headPhase& head, long long now) const;

private:
    long long m_since;
};
