#pragma once
// Puts a test at a chosen place in the wall-clock second, for checks that
// must have a second boundary fall between two steps.

#include <time.h>
#include <unistd.h>

namespace wallClock {

inline long long nowMicroseconds() {
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<long long>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

// Sleeps until `into` microseconds into a wall-clock second: this one's
// while that is still ahead, the next one's otherwise.
inline void sleepUntilIntoSecond(long long into) {
    const long long now = nowMicroseconds() % 1000000;
    ::usleep(static_cast<useconds_t>(now < into ? into - now : 1000000 - now + into));
}

// Sleeps until `into` microseconds into the wall-clock second `second`
// (seconds since the epoch); returns at once when that has passed.
inline void sleepUntil(time_t second, long long into) {
    const long long at = static_cast<long long>(second) * 1000000 + into;
    const long long now = nowMicroseconds();
    if (now < at) ::usleep(static_cast<useconds_t>(at - now));
}

}  // namespace wallClock
