#include "server/refusalLog.h"

#include <list>
#include <map>
#include <mutex>
#include <utility>

#include "base/logSafe.h"
#include "base/repeatedLogLine.h"
#include "base/stringUtil.h"

namespace {

using clock = refusalLog::clock;
using reason = refusalLog::reason;
using uniString::utf8;
constexpr long long lineInterval = 1000000;  // microseconds

struct noun {
    reason why;
    const char* text;
};
// In the order of the reasons.
constexpr noun nouns[] = {
    {reason::failedLogin, "failed log-ins"},
    {reason::sourceDropped, "source connections ended before their log-in"},
    {reason::sourceProbe, "source probes"},
    {reason::sourceRefused, "refused source connections"},
    {reason::noSource, "requests for a stream that is not on"},
    {reason::listenerLimit, "refusals at the listener limit"},
    {reason::movedStream, "requests for a moved stream"},
    {reason::banned, "refusals of a banned address"},
    {reason::notReserved, "refusals of an address not reserved"},
    {reason::relayRefused, "refused relays"},
    {reason::streamSaver, "refused stream savers"},
    {reason::httpSource, "HTTP source requests"},
    {reason::connectionError, "connection errors"},
};
constexpr bool oneNounAReasonInOrder() {
    if (sizeof nouns / sizeof nouns[0] != refusalLog::reasonCount) return false;
    for (size_t i = 0; i < refusalLog::reasonCount; ++i)
        if (static_cast<size_t>(nouns[i].why) != i) return false;
    return true;
}
static_assert(oneNounAReasonInOrder(), "one noun a reason, in the order of the reasons");

using key = std::pair<uniString::utf8, reason>;

struct record {
    repeatedLogLine line{lineInterval};
    refusalLog::maker make = nullptr;
    std::list<key>::iterator place;  // in byLastLine
};

utf8 number(uint64_t n) { return stringUtil::tos(static_cast<unsigned long long>(n)); }

long long microseconds(clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

// Everything below under the one lock.
struct state {
    std::mutex lock;
    std::map<key, record> table;
    // The table's keys, oldest last line first: the front is the one to
    // give up its place or to owe its count first.
    std::list<key> byLastLine;
    // Counts that found no room in the table, by reason, for the summary.
    uint64_t noRoom[refusalLog::reasonCount] = {};
};

state& shared() {
    static state s;
    return s;
}

void moveToNewest(state& s, record& r) { s.byLastLine.splice(s.byLastLine.end(), s.byLastLine, r.place); }

void forget(state& s, std::map<key, record>::iterator it) {
    s.byLastLine.erase(it->second.place);
    s.table.erase(it);
}

// A full table gives up the record whose last line is oldest, if that line
// is a second old: so no address is forgotten within its second and then
// given a second line. Its count left out goes to the summary.
bool makeRoom(state& s, long long now) {
    if (s.table.size() < refusalLog::maxRecords) return true;
    const auto oldest = s.table.find(s.byLastLine.front());
    if (!oldest->second.line.intervalOver(now)) return false;
    s.noRoom[static_cast<size_t>(oldest->first.second)] += oldest->second.line.leftOut();
    forget(s, oldest);
    return true;
}

utf8 summaryOfNoRoom(state& s) {
    uint64_t total = 0;
    utf8 parts;
    for (size_t i = 0; i < refusalLog::reasonCount; ++i) {
        if (s.noRoom[i] == 0) continue;
        total += s.noRoom[i];
        if (!parts.empty()) parts += ", ";
        parts += number(s.noRoom[i]) + " " + nouns[i].text;
        s.noRoom[i] = 0;
    }
    if (total == 0) return utf8();
    return "[MAIN] Refusals from too many addresses at once: " + number(total) + " more lines not shown (" + parts +
           ")";
}

}  // namespace

const char* refusalLog::reasonNoun(reason why) {
    const size_t i = static_cast<size_t>(why);
    return i < reasonCount ? nouns[i].text : "lines";
}

uniString::utf8 refusalLog::lineFor(maker make, const uniString::utf8& address, reason why, const uniString::utf8& text,
                                    clock::time_point now) {
    const long long at = microseconds(now);
    state& s = shared();
    std::lock_guard<std::mutex> hold(s.lock);
    key k{address, why};
    auto it = s.table.find(k);
    if (it == s.table.end()) {
        if (!makeRoom(s, at)) {
            ++s.noRoom[static_cast<size_t>(why)];
            return uniString::utf8();
        }
        it = s.table.emplace(k, record()).first;
        it->second.place = s.byLastLine.insert(s.byLastLine.end(), std::move(k));
    }
    record& r = it->second;
    r.make = make;
    uint64_t leftOut = 0;
    if (!r.line.take(leftOut, at)) return uniString::utf8();
    moveToNewest(s, r);
    uniString::utf8 line = text;
    if (leftOut)
        line += " (" + number(leftOut) + " more " + reasonNoun(why) + " from this address not shown)";
    return line;
}

std::vector<refusalLog::owedLine> refusalLog::owedLines(clock::time_point now) {
    const long long at = microseconds(now);
    std::vector<owedLine> owed;
    state& s = shared();
    std::lock_guard<std::mutex> hold(s.lock);
    // Oldest last line first: the walk ends at the first still within its
    // second, and each count written becomes the newest line.
    while (!s.byLastLine.empty()) {
        const auto it = s.table.find(s.byLastLine.front());
        record& r = it->second;
        if (!r.line.intervalOver(at)) break;
        if (r.line.leftOut() == 0) {
            forget(s, it);
            continue;
        }
        const uint64_t n = r.line.takeLeftOut(at);
        owed.push_back({r.make, "[MAIN] " + number(n) + " more " + reasonNoun(it->first.second) + " from " +
                                    logSafe(it->first.first) + " not shown"});
        moveToNewest(s, r);
    }
    const utf8 summary = summaryOfNoRoom(s);
    if (!summary.empty()) owed.push_back({ZYN_logger::makeWarnMessage, summary});
    return owed;
}

namespace {

void queue(refusalLog::maker make, const uniString::utf8& line) {
    try {
        gLogger.log(make(line));
    } catch (...) {
        // A line that cannot be queued is not worth ending a connection for.
    }
}

}  // namespace

void refusalLog::log(maker make, const uniString::utf8& address, reason why, const uniString::utf8& text) {
    const uniString::utf8 line = lineFor(make, address, why, text);
    if (!line.empty()) queue(make, line);
}

void refusalLog::logOwedLines() {
    for (const auto& l : owedLines()) queue(l.make, l.text);
}
