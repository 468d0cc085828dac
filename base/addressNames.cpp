#include "base/addressNames.h"

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "base/hostResolver.h"

namespace addressNames {

namespace {

using clock = std::chrono::steady_clock;

// A PTR record rarely changes; a peer that stays is looked up again now and
// then all the same, as every new connection once was.
constexpr std::chrono::minutes keptFor{10};
// A look-up refused while the resolver has its fill of names.
constexpr std::chrono::seconds refusedRetry{1};

struct entry {
    std::string address;
    std::string name;  // the last answer; empty for none (yet)
    // The look-up in flight, answered by the call that carries its number.
    std::shared_ptr<hostResolver::lookup> pending;
    uint64_t number = 0;
    clock::time_point askAgainAt;  // when no look-up is in flight
};

struct table;
table& names();

struct table {
    std::mutex m;
    // Oldest look-up first: the one that makes room when the table is full.
    std::list<entry> order;
    std::unordered_map<std::string, std::list<entry>::iterator> byAddress;
    uint64_t lookUps = 0;
    bool stopped = false;

    // m held. The answer waits for m, so it always finds the look-up in place.
    void lookUp(std::list<entry>::iterator e, clock::time_point now) {
        order.splice(order.end(), order, e);
        e->number = ++lookUps;
        e->pending = hostResolver::startReverse(
            e->address, [address = e->address, number = e->number](const std::string& name, const std::string& error) {
                names().answer(address, number, name, error);
            });
        // No helper took it: the bound, or no thread could be started.
        if (!e->pending) e->askAgainAt = now + refusedRetry;
    }

    void answer(const std::string& address, uint64_t number, const std::string& name, const std::string& error) {
        std::shared_ptr<hostResolver::lookup> done;  // given back after m: it takes the resolver's lock
        const clock::time_point now = clock::now();
        std::lock_guard<std::mutex> hold(m);
        const auto it = byAddress.find(address);
        if (it == byAddress.end() || !it->second->pending || it->second->number != number) return;  // dropped
        entry& e = *it->second;
        // A look-up that failed (a DNS that did not answer in time) keeps the
        // name there was; only an answer that there is none takes it away.
        if (!name.empty() || error == hostResolver::noNameText) e.name = name;
        e.askAgainAt = now + keptFor;
        done = std::move(e.pending);
    }

    std::string nameOf(const std::string& address) {
        if (!hostResolver::isDottedIPv4(address)) return {};
        const clock::time_point now = clock::now();
        std::shared_ptr<hostResolver::lookup> evicted;  // given back after m
        std::lock_guard<std::mutex> hold(m);
        auto it = byAddress.find(address);
        if (it == byAddress.end()) {
            if (stopped) return {};
            if (order.size() >= maxKept) {
                evicted = std::move(order.front().pending);
                byAddress.erase(order.front().address);
                order.pop_front();
            }
            order.push_back(entry{address, {}, nullptr, 0, now});
            it = byAddress.emplace(address, std::prev(order.end())).first;
        }
        const std::list<entry>::iterator e = it->second;
        if (!e->pending && now >= e->askAgainAt && !stopped) lookUp(e, now);
        return e->name;
    }

    std::string known(const std::string& address) {
        std::lock_guard<std::mutex> hold(m);
        const auto it = byAddress.find(address);
        return it == byAddress.end() ? std::string() : it->second->name;
    }
};

table& names() {
    static table* t = new table;  // never destroyed: network threads may ask during exit
    return *t;
}

std::string shownBy(const std::string& address, const std::string& shownAs, bool lookUp,
                    std::string (table::*read)(const std::string&)) {
    if (!lookUp || shownAs != address) return shownAs;
    const std::string name = (names().*read)(address);
    return name.empty() ? shownAs : name;
}

}  // namespace

std::string nameOf(const std::string& address) { return names().nameOf(address); }

std::string shown(const std::string& address, const std::string& shownAs, bool lookUp) {
    return shownBy(address, shownAs, lookUp, &table::nameOf);
}

std::string shownIfKnown(const std::string& address, const std::string& shownAs, bool lookUp) {
    return shownBy(address, shownAs, lookUp, &table::known);
}

void stopLookingUp() {
    table& t = names();
    std::lock_guard<std::mutex> hold(t.m);
    t.stopped = true;
}

void forget() {
    table& t = names();
    std::list<entry> dropped;  // its look-ups given back after the lock
    std::lock_guard<std::mutex> hold(t.m);
    t.byAddress.clear();
    dropped.swap(t.order);
    t.stopped = false;
}

void ageAll() {
    table& t = names();
    const clock::time_point now = clock::now();
    std::lock_guard<std::mutex> hold(t.m);
    for (entry& e : t.order) e.askAgainAt = now;
}

}  // namespace addressNames
