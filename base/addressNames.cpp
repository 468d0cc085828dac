#include "base/addressNames.h"

#include <chrono>
#include <exception>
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
    std::shared_ptr<hostResolver::lookup> pending;
    clock::time_point askAgainAt;  // when no look-up is in hand
};

struct table {
    std::mutex m;
    // Oldest look-up first: the one that makes room when the table is full.
    std::list<entry> order;
    std::unordered_map<std::string, std::list<entry>::iterator> byAddress;

    // m held.
    void lookUp(std::list<entry>::iterator e, clock::time_point now) {
        order.splice(order.end(), order, e);
        try {
            e->pending = hostResolver::startReverse(e->address);
        } catch (const std::exception&) {
            // No descriptor left for the look-up: the address is shown.
            e->askAgainAt = now + refusedRetry;
        }
    }

    // m held. Takes the answer in when it has come.
    void collect(entry& e, clock::time_point now) {
        if (!e.pending || !e.pending->done()) return;
        if (e.pending->refused()) {
            e.askAgainAt = now + refusedRetry;
        } else {
            e.name = e.pending->name();
            e.askAgainAt = now + keptFor;
        }
        e.pending.reset();
    }

    std::string nameOf(const std::string& address) {
        if (!hostResolver::isDottedIPv4(address)) return {};
        const clock::time_point now = clock::now();
        std::lock_guard<std::mutex> hold(m);
        auto it = byAddress.find(address);
        if (it == byAddress.end()) {
            if (order.size() >= maxKept) {
                byAddress.erase(order.front().address);
                order.pop_front();  // a look-up in hand gives its descriptor back
            }
            order.push_back(entry{address, {}, nullptr, now});
            it = byAddress.emplace(address, std::prev(order.end())).first;
        }
        const std::list<entry>::iterator e = it->second;
        collect(*e, now);
        if (!e->pending && now >= e->askAgainAt) {
            lookUp(e, now);
            collect(*e, now);  // a refusal is in at once
        }
        return e->name;
    }
};

table& names() {
    static table* t = new table;  // never destroyed: network threads may ask during exit
    return *t;
}

}  // namespace

std::string nameOf(const std::string& address) { return names().nameOf(address); }

std::string shown(const std::string& address, const std::string& shownAs, bool lookUp) {
    if (!lookUp || shownAs != address) return shownAs;
    const std::string name = nameOf(address);
    return name.empty() ? shownAs : name;
}

void forget() {
    table& t = names();
    std::lock_guard<std::mutex> hold(t.m);
    t.byAddress.clear();
    t.order.clear();
}

}  // namespace addressNames
