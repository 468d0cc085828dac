#pragma once
// Failed log-ins bounded per address, however many connections it opens: an
// address gets the answer to one wrong password a second. Each refusal an
// address is given takes the next second of its own, and while refusals of
// an address wait for their second, its accepted log-ins wait behind them,
// so many passwords tried at once tell no more than one a second. Another
// address is never held up.
//
// A connection takes a turn before it looks at the password: admission and
// booking are one locked step, so connections of one address on several
// threads cannot all pass before any of them books. A turn booked counts as
// a refusal until it is settled, which the check decides; the answer then
// waits for the moment settling gives (replyDelay), no thread sleeps.
// Sources, administration requests and the public pages count alike.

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

    // Addresses remembered at most. One whose turns are all past is
    // forgotten; one still held never is, so while every place holds an
    // address with a turn ahead, a new address is not admitted. Forgetting a
    // held address instead would let anyone with enough addresses wipe its
    // own turn and start again with nothing held.
    static constexpr size_t maxAddresses = 4096;

    // One log-in's place among its address's. Settle it once the password
    // is judged; a turn given up unsettled (the check never ran or threw)
    // takes no second.
    class turn {
    public:
        explicit turn(const uniString::utf8& address, clock::time_point now = clock::now());
        ~turn();
        turn(const turn&) = delete;
        turn& operator=(const turn&) = delete;

        // False: check nothing and answer nothing; the log-in ends unanswered.
        bool admitted() const { return m_verdict == verdict::admitted; }
        // Why it was not admitted, for the closing log line.
        const char* refusalText() const;

        // When the answer may go (now or later); once, on an admitted turn.
        clock::time_point answerAt(bool refused, clock::time_point now = clock::now());

    private:
        enum class verdict { admitted, addressHeld, tableFull };
        uniString::utf8 m_address;
        verdict m_verdict;
        bool m_settled = false;
    };
};
