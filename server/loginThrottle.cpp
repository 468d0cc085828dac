#include "server/loginThrottle.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <map>
#include <mutex>

namespace {

using clock = loginThrottle::clock;

struct kindTurns {
    clock::time_point heldUntil;  // the end of the last second a refusal took
    unsigned booked = 0;          // turns not settled yet, each a refusal to come at worst
    bool idle(clock::time_point now) const { return booked == 0 && heldUntil <= now; }
};

struct addressTurns {
    std::array<kindTurns, loginThrottle::kindCount> kinds;
    bool idle(clock::time_point now) const {
        return std::all_of(kinds.begin(), kinds.end(), [now](const kindTurns& k) { return k.idle(now); });
    }
};

std::mutex& tableLock() {
    static std::mutex m;
    return m;
}
std::map<uniString::utf8, addressTurns>& table() {
    static std::map<uniString::utf8, addressTurns> t;
    return t;
}

// Under the table lock.
void forgetIdle(clock::time_point now) {
    auto& t = table();
    for (auto it = t.begin(); it != t.end();) it = it->second.idle(now) ? t.erase(it) : std::next(it);
}

// Under the table lock: the turn of kind k of address ends, as a refusal or not.
clock::time_point settle(const uniString::utf8& address, loginThrottle::kind k, bool refused,
                         clock::time_point now) {
    auto& t = table();
    const auto it = t.find(address);
    // An address with a turn booked is never forgotten.
    assert(it != t.end() && it->second.kinds[static_cast<size_t>(k)].booked > 0);
    kindTurns& a = it->second.kinds[static_cast<size_t>(k)];
    --a.booked;
    const clock::time_point free = std::max(a.heldUntil, now);
    if (refused) a.heldUntil = free + loginThrottle::interval;
    const clock::time_point at = refused ? a.heldUntil : free;
    if (it->second.idle(now)) t.erase(it);
    return at;
}

}  // namespace

loginThrottle::turn::turn(const uniString::utf8& address, kind k, clock::time_point now)
    : m_address(address), m_kind(k) {
    std::lock_guard<std::mutex> hold(tableLock());
    auto& t = table();
    auto it = t.find(address);
    if (it == t.end()) {
        if (t.size() >= maxAddresses) forgetIdle(now);
        if (t.size() >= maxAddresses) {
            m_verdict = verdict::tableFull;
            return;
        }
        it = t.emplace(address, addressTurns{}).first;
    }
    kindTurns& a = it->second.kinds[static_cast<size_t>(k)];
    // Every turn booked and not settled may still be a refusal.
    const clock::time_point worst = std::max(a.heldUntil, now) + (a.booked + 1) * interval;
    if (worst - now > longestHold) {
        m_verdict = verdict::addressHeld;
        return;
    }
    ++a.booked;
    m_verdict = verdict::admitted;
}

loginThrottle::turn::~turn() {
    if (!admitted() || m_settled) return;
    std::lock_guard<std::mutex> hold(tableLock());
    settle(m_address, m_kind, false, clock::now());
}

const char* loginThrottle::turn::refusalText() const {
    return m_verdict == verdict::tableFull ? "Too many addresses logging in at once."
                                           : "Too many log-ins from this address at once.";
}

loginThrottle::clock::time_point loginThrottle::turn::answerAt(bool refused, clock::time_point now) {
    assert(admitted() && !m_settled);
    m_settled = true;
    std::lock_guard<std::mutex> hold(tableLock());
    return settle(m_address, m_kind, refused, now);
}
