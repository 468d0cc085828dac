#pragma once
// Stand-ins for a DNS that does not answer, for the tests of the resolver
// and of its callers.
//
// slowDns does not answer names beginning with "slow" until released (all
// of them, or one by name), answers every other name at once, and counts
// what it was asked. Held through a shared pointer by a stand-in, so a
// helper still inside it when the test ends finds it alive.
//
// fullResolver holds every helper of the resolver with such names for its
// scope: the next new name or address is refused at the bound, as when the
// DNS is too slow for the names asked of it.

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/hostResolver.h"

struct slowDns {
    std::mutex m;
    std::condition_variable cv;
    bool released = false;
    std::set<std::string> releasedNames;
    std::map<std::string, int> asked;

    std::string resolve(const std::string& host) {
        std::unique_lock<std::mutex> hold(m);
        ++asked[host];
        if (host.rfind("slow", 0) == 0)
            cv.wait(hold, [this, &host] { return released || releasedNames.count(host) != 0; });
        return "10.9.8.7";
    }
    void release() {
        std::lock_guard<std::mutex> hold(m);
        released = true;
        cv.notify_all();
    }
    void release(const std::string& host) {
        std::lock_guard<std::mutex> hold(m);
        releasedNames.insert(host);
        cv.notify_all();
    }
    int calls() {
        std::lock_guard<std::mutex> hold(m);
        int n = 0;
        for (const auto& [host, count] : asked) n += count;
        return n;
    }
    int callsFor(const std::string& host) {
        std::lock_guard<std::mutex> hold(m);
        return asked[host];
    }
    // Waits until n look-ups are inside the stand-in at the same time or before.
    bool waitForCalls(int n) {
        for (int i = 0; i < 500; ++i) {
            if (calls() >= n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
};

// Puts slowDns in the place of the forward look-ups for its scope.
struct slowStandIn {
    std::shared_ptr<slowDns> dns = std::make_shared<slowDns>();
    slowStandIn() {
        hostResolver::setResolveFunction([d = dns](const std::string& host, std::string&) { return d->resolve(host); });
    }
    ~slowStandIn() {
        dns->release();
        hostResolver::setResolveFunction(nullptr);
    }
    slowStandIn(const slowStandIn&) = delete;
    slowStandIn& operator=(const slowStandIn&) = delete;
};

struct fullResolver {
    slowStandIn dns;
    std::vector<std::shared_ptr<hostResolver::lookup>> held;
    bool full = false;  // every helper is inside a look-up: check it first

    fullResolver() {
        for (int i = 0; i < hostResolver::maxParallelLookUps; ++i)
            held.push_back(hostResolver::start("slow-held" + std::to_string(i) + ".test"));
        full = dns.dns->waitForCalls(hostResolver::maxParallelLookUps);
    }
    // Answers the held names; the helpers are free again once each is in.
    void release() {
        dns.dns->release();
        for (auto& l : held)
            for (int i = 0; i < 500 && !l->done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        held.clear();
    }
};
