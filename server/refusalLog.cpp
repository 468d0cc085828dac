#include "server/refusalLog.h"

#include <map>
#include <mutex>
#include <utility>

#include "base/repeatedLogLine.h"
#include "base/stringUtil.h"

namespace {

using clock = refusalLog::clock;
using reason = refusalLog::reason;
constexpr long long lineInterval = 1000000;  // microseconds

struct noun {
    reason why;
    const char* text;
};
// In the order of the reasons.
constexpr noun nouns[] = {
    {reason::failedLogin, "failed log-ins"},
    {reason::sourceStart, "source connections"},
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

struct record {
    repeatedLogLine line{lineInterval};
};
using key = std::pair<uniString::utf8, reason>;

long long microseconds(clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

std::mutex& tableLock() {
    static std::mutex m;
    return m;
}
std::map<key, record>& table() {
    static std::map<key, record> t;
    return t;
}

// Under the table lock. A record whose last line is a second old or more
// and that counted nothing since has nothing left to say.
void forgetQuiet(long long now) {
    auto& t = table();
    for (auto it = t.begin(); it != t.end();) {
        if (it->second.line.quiet(now))
            it = t.erase(it);
        else
            ++it;
    }
    // Still full (a flood from many addresses at once): start afresh.
    if (t.size() >= refusalLog::maxRecords) t.clear();
}

}  // namespace

const char* refusalLog::reasonNoun(reason why) {
    const size_t i = static_cast<size_t>(why);
    return i < reasonCount ? nouns[i].text : "lines";
}

uniString::utf8 refusalLog::lineFor(const uniString::utf8& address, reason why, const uniString::utf8& text,
                                    clock::time_point now) {
    const long long at = microseconds(now);
    std::lock_guard<std::mutex> hold(tableLock());
    auto& t = table();
    key k{address, why};
    if (t.size() >= maxRecords && !t.count(k)) forgetQuiet(at);
    record& r = t[std::move(k)];
    uint64_t leftOut = 0;
    if (!r.line.take(leftOut, at)) return uniString::utf8();
    uniString::utf8 line = text;
    if (leftOut)
        line += " (" + stringUtil::tos(static_cast<unsigned long long>(leftOut)) + " more " + reasonNoun(why) +
                " from this address not shown)";
    return line;
}

void refusalLog::log(ZYN_logger::message (*make)(const uniString::utf8&), const uniString::utf8& address, reason why,
                     const uniString::utf8& text) {
    const uniString::utf8 line = lineFor(address, why, text);
    if (line.empty()) return;
    try {
        gLogger.log(make(line));
    } catch (...) {
        // A line that cannot be queued is not worth ending a connection for.
    }
}
