#include "server/loginThrottle.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <map>
#include <mutex>
#include <set>
#include <utility>

namespace {

using clock = loginThrottle::clock;
using utf8 = uniString::utf8;

struct kindTurns {
    clock::time_point heldUntil;  // the end of the last second a refusal took
    unsigned booked = 0;          // turns not settled yet, each a refusal to come at worst
    // When the last answer booked would go if every one were a refusal.
    clock::time_point worst(clock::time_point now) const {
        return std::max(heldUntil, now) + booked * loginThrottle::interval;
    }
};

struct place {
    std::array<kindTurns, loginThrottle::kindCount> kinds;
    bool booked() const {
        return std::any_of(kinds.begin(), kinds.end(), [](const kindTurns& k) { return k.booked > 0; });
    }
    clock::time_point heldUntil() const {
        clock::time_point until;
        for (const kindTurns& k : kinds) until = std::max(until, k.heldUntil);
        return until;
    }
};

// Places of one width: addresses, /24s or /16s.
class placeTable {
public:
    using iterator = std::map<utf8, place>::iterator;

    size_t size() const { return m_places.size(); }
    iterator find(const utf8& key) { return m_places.find(key); }
    bool found(iterator it) const { return it != m_places.end(); }

    // False when the table is full of places still held.
    bool makeRoom(clock::time_point now) {
        // Forgotten in the order their holds end, without looking at the others.
        while (m_places.size() >= m_most && !m_ending.empty() && m_ending.begin()->first <= now) {
            m_places.erase(m_ending.begin()->second);
            m_ending.erase(m_ending.begin());
        }
        return m_places.size() < m_most;
    }

    void startAfresh(size_t most) {
        m_places.clear();
        m_ending.clear();
        m_most = most;
    }

    // Once there is room.
    iterator add(const utf8& key, const place& start) {
        const iterator it = m_places.emplace(key, start).first;
        m_ending.emplace(it->second.heldUntil(), key);
        return it;
    }

    void book(iterator it, loginThrottle::kind k) {
        if (!it->second.booked()) m_ending.erase({it->second.heldUntil(), it->first});
        ++it->second.kinds[static_cast<size_t>(k)].booked;
    }

    // The turn of kind k in the place of key ends, as a refusal or not.
    clock::time_point settle(const utf8& key, loginThrottle::kind k, bool refused, clock::time_point now) {
        const iterator it = m_places.find(key);
        // A place with a turn booked is never forgotten.
        assert(it != m_places.end() && it->second.kinds[static_cast<size_t>(k)].booked > 0);
        kindTurns& turns = it->second.kinds[static_cast<size_t>(k)];
        --turns.booked;
        const clock::time_point free = std::max(turns.heldUntil, now);
        if (refused) turns.heldUntil = free + loginThrottle::interval;
        const clock::time_point at = refused ? turns.heldUntil : free;
        if (!it->second.booked()) {
            if (it->second.heldUntil() <= now)
                m_places.erase(it);
            else
                m_ending.emplace(it->second.heldUntil(), key);
        }
        return at;
    }

private:
    size_t m_most = loginThrottle::maxPlaces;
    std::map<utf8, place> m_places;
    // Every place with nothing booked, by the end of its holds.
    std::set<std::pair<clock::time_point, utf8>> m_ending;
};

// The tables from the narrowest places to the widest: the address, its /24,
// its /16, keyed by so many leading numbers of the address.
constexpr std::array<size_t, 3> numbersKept{4, 3, 2};

std::mutex& tableLock() {
    static std::mutex m;
    return m;
}
std::array<placeTable, numbersKept.size()>& tables() {
    static std::array<placeTable, numbersKept.size()> t;
    return t;
}

// "10.1.2.3" in table 1 is "10.1.2.": the address up to the dot after its
// kept numbers; the whole address in table 0. A text with fewer dots (no
// IPv4 address) shares one place in the wider tables.
utf8 keyOf(const utf8& address, size_t table) {
    if (table == 0) return address;
    size_t at = 0;
    for (size_t n = 0; n < numbersKept[table]; ++n) {
        at = address.find('.', at);
        if (at == utf8::npos) return utf8();
        ++at;
    }
    return address.substr(0, at);
}

// Under the table lock: a new place of address in table starts with the
// holds of the wider places the address has shared until now.
place inheritedPlace(const utf8& address, size_t table, clock::time_point now) {
    place start;
    for (kindTurns& k : start.kinds) k.heldUntil = now;
    for (size_t wider = table + 1; wider < numbersKept.size(); ++wider) {
        placeTable& t = tables()[wider];
        const auto it = t.find(keyOf(address, wider));
        if (!t.found(it)) continue;
        for (size_t k = 0; k < loginThrottle::kindCount; ++k)
            start.kinds[k].heldUntil = std::max(start.kinds[k].heldUntil, it->second.kinds[k].worst(now));
    }
    return start;
}

}  // namespace

size_t loginThrottle::placesKept() {
    std::lock_guard<std::mutex> hold(tableLock());
    size_t n = 0;
    for (const placeTable& t : tables()) n += t.size();
    return n;
}

void loginThrottle::startAfresh(size_t places) {
    std::lock_guard<std::mutex> hold(tableLock());
    for (placeTable& t : tables()) t.startAfresh(places);
}

loginThrottle::turn::turn(const utf8& address, kind k, clock::time_point now) : m_kind(k) {
    std::lock_guard<std::mutex> hold(tableLock());
    for (size_t table = 0; table < numbersKept.size(); ++table) {
        placeTable& t = tables()[table];
        const utf8 key = keyOf(address, table);
        auto it = t.find(key);
        if (!t.found(it)) {
            // Full: the address shares a wider place.
            if (!t.makeRoom(now)) continue;
            it = t.add(key, inheritedPlace(address, table, now));
        }
        // Every turn booked and not settled may still be a refusal.
        if (it->second.kinds[static_cast<size_t>(k)].worst(now) + interval - now > longestHold) {
            m_verdict = table == 0 ? verdict::addressHeld : verdict::neighbourhoodHeld;
            return;
        }
        t.book(it, k);
        m_table = table;
        m_key = key;
        m_verdict = verdict::admitted;
        return;
    }
    m_verdict = verdict::tableFull;
}

loginThrottle::turn::~turn() {
    if (!admitted() || m_settled) return;
    std::lock_guard<std::mutex> hold(tableLock());
    tables()[m_table].settle(m_key, m_kind, false, clock::now());
}

const char* loginThrottle::turn::refusalText() const {
    switch (m_verdict) {
        case verdict::tableFull:
            return "Too many addresses logging in at once.";
        case verdict::neighbourhoodHeld:
            return "Too many log-ins from this address's network at once.";
        default:
            return "Too many log-ins from this address at once.";
    }
}

loginThrottle::clock::time_point loginThrottle::turn::answerAt(bool refused, clock::time_point now) {
    assert(admitted() && !m_settled);
    m_settled = true;
    std::lock_guard<std::mutex> hold(tableLock());
    return tables()[m_table].settle(m_key, m_kind, refused, now);
}
