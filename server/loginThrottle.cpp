#include "server/loginThrottle.h"

#include <algorithm>
#include <map>
#include <mutex>

namespace {

using clock = loginThrottle::clock;

std::mutex& tableLock() {
    static std::mutex m;
    return m;
}
// Per address: the end of the last second a refusal of it took.
std::map<uniString::utf8, clock::time_point>& table() {
    static std::map<uniString::utf8, clock::time_point> t;
    return t;
}

// Under the table lock: room for one more address.
void makeRoom(clock::time_point now) {
    auto& t = table();
    for (auto it = t.begin(); it != t.end();) it = it->second <= now ? t.erase(it) : std::next(it);
    if (t.size() < loginThrottle::maxAddresses) return;
    // Every one still held (many addresses at once): the soonest free goes.
    t.erase(std::min_element(t.begin(), t.end(), [](const auto& a, const auto& b) { return a.second < b.second; }));
}

}  // namespace

bool loginThrottle::admits(const uniString::utf8& address, clock::time_point now) {
    std::lock_guard<std::mutex> hold(tableLock());
    const auto it = table().find(address);
    return it == table().end() || it->second + interval - now <= longestHold;
}

clock::time_point loginThrottle::answerAt(const uniString::utf8& address, bool refused, clock::time_point now) {
    std::lock_guard<std::mutex> hold(tableLock());
    auto& t = table();
    auto it = t.find(address);
    const clock::time_point due = it != t.end() && it->second > now ? it->second : now;
    if (!refused) return due;
    if (it == t.end()) {
        if (t.size() >= maxAddresses) makeRoom(now);
        it = t.emplace(address, now).first;
    }
    it->second = due + interval;
    return it->second;
}
