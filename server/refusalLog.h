#pragma once
// The log lines that outside peers can cause (refused requests, failed
// log-ins, bad heads), thinned per address and reason: a client repeating
// one as fast as it can gets one line a second for it, with the count of
// those left out, instead of one line per try. Every such line goes through
// here. A count still owed when the client stops is written on its own once
// its second is over (the main loop asks about once a second), so no count
// is lost and no address gets two lines within a second.

#include <chrono>
#include <cstddef>
#include <vector>

#include "base/logger.h"
#include "base/uniString.h"

class refusalLog {
public:
    // What a line is about. Lines of one address and reason share a second;
    // the suffix names them (see reasonNoun).
    enum class reason {
        failedLogin,      // a wrong or empty password, source or administration
        sourceDropped,    // a source connection that ended before its log-in
        sourceProbe,      // an encoder's probe of the v1 source port
        sourceRefused,    // a source refused before it feeds its stream
        noSource,         // a listener asking for a stream that is not on
        listenerLimit,    // a listener turned away at a limit
        movedStream,      // a listener sent on to a moved stream
        banned,           // an address in the ban list
        notReserved,      // an address missing from the reserved list
        relayRefused,     // a relay of this server where none is allowed
        streamSaver,      // a stream saver
        httpSource,       // an encoder speaking an HTTP source protocol
        connectionError,  // the text a peer's connection ended with
    };
    static constexpr size_t reasonCount = static_cast<size_t>(reason::connectionError) + 1;
    // "failed log-ins" and the like, for " (N more ... from this address not shown)".
    static const char* reasonNoun(reason why);

    using clock = std::chrono::steady_clock;
    using maker = ZYN_logger::message (*)(const uniString::utf8&);

    // The text to log for a line from address at now: text itself, with
    // " (N more <noun> from this address not shown)" when lines of this
    // address and reason were left out since the last one; empty when one
    // was written less than a second ago (this one is then counted), or when
    // the table is full of addresses within their second (the summary below
    // counts it). make is the line's level, kept for a count written later.
    static uniString::utf8 lineFor(maker make, const uniString::utf8& address, reason why,
                                   const uniString::utf8& text, clock::time_point now = clock::now());
    // lineFor, queued on the logger as a make record unless it is empty.
    static void log(maker make, const uniString::utf8& address, reason why, const uniString::utf8& text);

    struct owedLine {
        maker make;
        uniString::utf8 text;
    };
    // What is owed at now: for each address and reason whose second is over
    // with lines left out since its last line, "[MAIN] N more <noun> from
    // <address> not shown" at the level of those lines; then at most one
    // WARN line summing what found no room in the table, by reason.
    static std::vector<owedLine> owedLines(clock::time_point now = clock::now());
    // owedLines, queued on the logger.
    static void logOwedLines();

    // Address and reason pairs remembered at most. A new pair takes the place
    // of the one whose last line is oldest, once that line is a second old;
    // what that one still counted goes to the summary.
    static constexpr size_t maxRecords = 4096;
};
