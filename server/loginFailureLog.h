#pragma once
// The log lines of failed log-ins, thinned per address: a client guessing
// passwords as fast as it can gets one line a second, with the count of
// the failures left out, instead of one line per guess.

#include <chrono>
#include <cstddef>

#include "base/uniString.h"

class loginFailureLog {
public:
    // The text to log for a failure from address at now: text itself, with
    // " (N more failed log-ins from this address not shown)" when failures
    // were left out since the last line; empty when a line for this address
    // was written less than a second ago (the failure is then counted).
    using clock = std::chrono::steady_clock;
    static uniString::utf8 lineFor(const uniString::utf8& address, const uniString::utf8& text,
                                   clock::time_point now = clock::now());

    // Addresses remembered at most; the quiet ones are forgotten first.
    static constexpr size_t maxAddresses = 4096;
};
