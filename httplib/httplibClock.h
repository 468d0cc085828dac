#pragma once
// Milliseconds on the monotonic clock: every time limit of the library is
// measured on it, so a change of the wall clock neither fires nor stalls one.

#include <time.h>

#include <cstdint>

inline uint64_t httplib_nowMs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000u + static_cast<uint64_t>(t.tv_nsec) / 1000000u;
}
