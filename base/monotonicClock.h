#pragma once
// Microseconds on the monotonic clock: a time limit measured on it neither
// fires nor stalls when the wall clock is set, and counts below the second.

#include <time.h>

inline long long monotonicMicroseconds() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

// A wait in whole seconds that is never shorter than the microseconds given.
inline long long secondsRoundedUp(long long microseconds) { return (microseconds + 999999) / 1000000; }

// A wall-clock stamp as a moment on the monotonic clock, as many whole
// seconds back as it is old: for a caller that keeps whole-second limits of
// its own on the stamp it hands to the shared socket helpers, so that they
// judge it as that caller does.
inline long long monotonicMomentOf(time_t wallClockStamp) {
    return monotonicMicroseconds() - (static_cast<long long>(::time(nullptr)) - wallClockStamp) * 1000000;
}

// What a time-out line shows for so many microseconds idle: the wall-clock
// second now, the one of the last activity, and the whole seconds between.
// Both stamps come from one reading, so the three always agree.
struct idleStamps {
    long long now, last, seconds;
};
inline idleStamps idleStampsFor(long long idleMicroseconds) {
    const long long now = static_cast<long long>(::time(nullptr));
    const long long seconds = idleMicroseconds / 1000000;
    return {now, now - seconds, seconds};
}
