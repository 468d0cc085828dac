/*
 * Turns the time since the last byte into expiry and wake-up decisions; a limit of zero or less
 * never expires.
 */
#include "server/idleTimer.h"

#include "server/headPhase.h"

bool idleTimer::expired(int limitSeconds, long long now) const {
    return limitSeconds > 0 && now - m_since >= limitSeconds * 1000000LL;
}

long long idleTimer::microsecondsLeft(int limitSeconds, long long now) const {
    if (limitSeconds <= 0) return 0;
    const long long left = limitSeconds * 1000000LL - (now - m_since);
    // An overdue timer gives 1, because 0 already stands for no limit.
    return left < 1 ? 1 : left;
}

void idleTimer::wakeAtLimit(runnable::timeSliceResult& r, int limitSeconds, const headPhase& head,
                            long long now) const {
    const long long idleLeft = microsecondsLeft(limitSeconds, now);
    if (idleLeft == 0) return;
    r.timeoutAfter(head.wait(idleLeft, now));
}
