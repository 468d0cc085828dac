#include "server/idleTimer.h"

bool idleTimer::expired(int limitSeconds, long long now) const {
    return limitSeconds > 0 && now - m_since >= limitSeconds * 1000000LL;
}

long long idleTimer::microsecondsLeft(int limitSeconds, long long now) const {
    if (limitSeconds <= 0) return 0;
    const long long left = limitSeconds * 1000000LL - (now - m_since);
    return left < 1 ? 1 : left;
}

void idleTimer::wakeAtLimit(runnable::timeSliceResult& r, int limitSeconds, const headPhase& head,
                            long long now) const {
    const long long idleLeft = microsecondsLeft(limitSeconds, now);
    if (idleLeft == 0) return;
    const int phaseLeft = head.wait(0);  // whole seconds; 0 once the phase is over
    if (phaseLeft > 0 && phaseLeft * 1000000LL < idleLeft) {
        r.timeout(phaseLeft);
        return;
    }
    // The seconds rounded up and the microseconds (zero or less) taking off
    // the rest: the runner adds the two, and whoever reads the seconds alone
    // sees the wait in whole seconds as before, never a limited wait as 0.
    const int seconds = static_cast<int>((idleLeft + 999999) / 1000000);
    r.timeout(seconds, static_cast<int>(idleLeft - seconds * 1000000LL));
}
