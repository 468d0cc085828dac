#include "server/loginFailureLog.h"

#include <map>
#include <mutex>

#include "base/stringUtil.h"

namespace {

using clock = loginFailureLog::clock;
constexpr std::chrono::seconds lineInterval{1};

struct addressRecord {
    clock::time_point lastLine;
    bool logged = false;
    unsigned long leftOut = 0;
};

std::mutex& tableLock() {
    static std::mutex m;
    return m;
}
std::map<uniString::utf8, addressRecord>& table() {
    static std::map<uniString::utf8, addressRecord> t;
    return t;
}

// Under the table lock. An address whose last line is a second old or more
// has nothing left to say except its count, which is given up with it.
void forgetQuiet(clock::time_point now) {
    auto& t = table();
    for (auto it = t.begin(); it != t.end();) {
        if (now - it->second.lastLine >= lineInterval && it->second.leftOut == 0)
            it = t.erase(it);
        else
            ++it;
    }
    // Still full (a flood from many addresses at once): start afresh.
    if (t.size() >= loginFailureLog::maxAddresses) t.clear();
}

}  // namespace

uniString::utf8 loginFailureLog::lineFor(const uniString::utf8& address, const uniString::utf8& text,
                                         clock::time_point now) {
    std::lock_guard<std::mutex> hold(tableLock());
    auto& t = table();
    if (t.size() >= maxAddresses && !t.count(address)) forgetQuiet(now);
    addressRecord& r = t[address];
    if (r.logged && now - r.lastLine < lineInterval) {
        ++r.leftOut;
        return uniString::utf8();
    }
    uniString::utf8 line = text;
    if (r.leftOut)
        line += " (" + stringUtil::tos(r.leftOut) + " more failed log-ins from this address not shown)";
    r.lastLine = now;
    r.logged = true;
    r.leftOut = 0;
    return line;
}
