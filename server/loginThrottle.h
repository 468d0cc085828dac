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
// source protocol (an HTTP request line on the v1 source port is not taken
// for one), show one of our own pages as the sender, or send without the
// browser's own marks (crossSite::loginKindOf). So no page of another site
// delays an encoder, a tool or the administrator at work on our own pages.
//
// A connection takes a turn before it looks at the password: admission and
// booking are one locked step, so connections of one address on several
// threads cannot all pass before any of them books. A turn booked counts as
// a refusal until it is settled, which the check decides; the answer then
// waits for the moment settling gives (replyDelay), no thread sleeps.
//
// Where turns are kept: in a place of the address's own, which it keeps
// while it has one and gets while the table of addresses has room. Without
// one, an address shares the place of its /24, and once the table of /24s is
// full too, that of its /16. A crowd thus shuts nobody out: a newcomer at
// worst shares the turns of its own neighbourhood. A place still held is
// never forgotten, and an address that gets a place narrower than one it
// shared starts with that one's holds, so nobody wipes their own turn by
// moving. Places are forgotten in the order their holds end, so a full table
// costs no search. Bounded memory: each of the three tables keeps at most
// maxPlaces places (there are no more /16s than that anyway), some 15 MB a
// table when full; an address finding every table full (which no IPv4
// address can) is not admitted.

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
        noSender,   // a browser's HTTP request that shows no sender: a bookmark, a hiding page
        tool,       // an HTTP request with no sender and no browser's marks: an encoder, curl
    };
    static constexpr size_t kindCount = 5;

    // The second a refusal takes.
    static constexpr std::chrono::milliseconds interval{1000};
    // The furthest ahead a place's answers of one kind are ever held: a
    // log-in that would wait longer is not checked and ends unanswered, so a
    // flood holds neither memory nor descriptors for long.
    static constexpr std::chrono::seconds longestHold{10};

    // Places each table keeps at most. One whose turns are all past is
    // forgotten when room is needed; one still held never is. Forgetting a
    // held place instead would let anyone with enough addresses wipe its own
    // turn and start again with nothing held.
    static constexpr size_t maxPlaces = 65536;
    // Tests only, with no turn outstanding: every table emptied, each keeping
    // at most places from now on, so that a few addresses can fill them.
    static void startAfresh(size_t places = maxPlaces);
    // Places the three tables keep now, all together.
    static size_t placesKept();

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
        enum class verdict { admitted, addressHeld, neighbourhoodHeld, tableFull };
        // The table and the key of the place the turn is booked in.
        size_t m_table = 0;
        uniString::utf8 m_key;
        kind m_kind;
        verdict m_verdict = verdict::tableFull;
        bool m_settled = false;
    };
};
