#pragma once
// Failed log-ins bounded per address, however many connections it opens: an
// address gets the answer to one wrong password a second. Each refusal an
// address is given takes the next second of its own, and while refusals of
// an address wait for their second, its accepted log-ins wait behind them,
// so many passwords tried at once tell no more than one a second. Another
// address is never held up.
//
// A connection checks the password at once and asks answerAt when it may
// answer; its state waits for that moment (replyDelay), no thread sleeps.
// Sources and administration requests count alike.

#include <chrono>
#include <cstddef>

#include "base/uniString.h"

class loginThrottle {
public:
    using clock = std::chrono::steady_clock;

    // The second a refusal takes.
    static constexpr std::chrono::milliseconds interval{1000};
    // The furthest ahead an address's answers are ever held: a log-in that
    // would wait longer is not checked and ends unanswered, so a flood holds
    // neither memory nor descriptors for long.
    static constexpr std::chrono::seconds longestHold{10};

    // Before the check: false when the address has used up its hold; the
    // log-in then ends without a check and without an answer.
    static bool admits(const uniString::utf8& address, clock::time_point now = clock::now());
    // After the check: when the answer may go (now or later). A refusal
    // takes the address's next free second.
    static clock::time_point answerAt(const uniString::utf8& address, bool refused,
                                      clock::time_point now = clock::now());

    // Addresses remembered at most; those with nothing held are forgotten
    // first, then the one whose hold ends soonest.
    static constexpr size_t maxAddresses = 4096;
};
