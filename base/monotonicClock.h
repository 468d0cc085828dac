#pragma once
// Microseconds on the monotonic clock: a time limit measured on it neither
// fires nor stalls when the wall clock is set, and counts below the second.

#include <time.h>

inline long long monotonicMicroseconds() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}
