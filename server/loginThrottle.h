#pragma once
// Failed log-ins bounded per address and kind, however many connections it
// opens: an address gets the answer to one wrong password a second of each
// kind. Each refusal takes the next second of its address's kind, and while
// refusals wait for their second, the accepted log-ins of that kind wait
// behind them, so many passwords tried at once tell no more than one a
// second. Another address, or another kind of the same address, is never
// held up.
//
// The kinds keep apart what one address cannot help sharing: the encoders
// behind it, and the browsers. A web page can make its visitor's browser
// send a password to our HTTP doors (an image, a script, a form), showing
// its own site as the sender or none at all; it cannot make it speak a
// source protocol or show one of our own pages as the sender. So no page of
// another site delays an encoder or the administrator at work on our own
// pages.
//
// A connection takes a turn before it looks at the password: admission and
// booking are one locked step, so connections of one address on several
// threads cannot all pass before any of them books. A turn booked counts as
// a refusal until it is settled, which the check decides; the answer then
// waits for the moment settling gives (replyDelay), no thread sleeps.

#include <chrono>
#include <cstddef>

#include "base/uniString.h"

class loginThrottle {
public:
    using clock = std::chrono::steady_clock;

    // Whose turns a log-in takes.
    enum class kind {
        source,     // either source port, and v2 sources on the main port
        ownPage,    // an HTTP request that shows one of our own pages as its sender
        otherSite,  // an HTTP request that shows another site as its sender
        noSender,   // an HTTP request that shows no sender: a tool, a bookmark, a hiding page
    };
    static constexpr size_t kindCount = 4;

    // The second a refusal takes.
    static constexpr std::chrono::milliseconds interval{1000};
    // The furthest ahead an address's answers of one kind are ever held: a log-in that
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
        turn(const uniString::utf8& address, kind k, clock::time_point now = clock::now());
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
        kind m_kind;
        verdict m_verdict;
        bool m_settled = false;
    };
};
