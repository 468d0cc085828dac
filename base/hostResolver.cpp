#include "base/hostResolver.h"

#include <arpa/inet.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "base/socketOps.h"
#include "base/thread.h"

namespace hostResolver {

bool isDottedIPv4(const std::string& host) {
    in_addr a{};
    return inet_pton(AF_INET, host.c_str(), &a) == 1;
}

namespace {

std::string resolveByName(const std::string& host, std::string& error) {
    std::string address;
    const int rc = socketOps::lookUpName(address, host, 0);
    if (rc != 0) {
        error = socketOps::lookupErrMsg(rc);
        return {};
    }
    return address;
}

std::string nameOfAddress(const std::string& address, std::string& error) {
    std::string name;
    const int rc = socketOps::addressToHostName(address, 0, name);
    if (rc != 0) {
        error = socketOps::lookupErrMsg(rc);
        return {};
    }
    // Without a name getnameinfo gives the address back.
    return name == address ? std::string() : name;
}

}  // namespace

// One name handed to a helper or being looked up, with the look-ups that
// wait for it.
struct pendingName {
    std::string host;  // the dotted address, for a reverse look-up
    bool reverse = false;
    std::vector<lookup*> waiters;
    bool running = false;
};

// The helper threads and the names handed to them. Created on first use and
// never destroyed: a thread blocked in getaddrinfo cannot be joined on time
// at exit.
//
// Invariant: every name in queued has an idle helper of its own
// (idleHelpers >= queued.size()), so a name waits for nothing but a thread
// to wake; a new name that would find none is refused instead.
struct resolverQueue {
    // A helper with nothing to do waits this long for another name, so a run
    // of look-ups does not start a thread for each, then ends.
    static constexpr std::chrono::seconds idleLinger{2};

    std::mutex m;
    std::condition_variable cv;
    std::deque<std::shared_ptr<pendingName>> queued;
    // Every name queued or running, so a second look-up of it joins. A name
    // leaves it only when answered or dropped, and a host gets a new name
    // only after that: a host's entry is always the name in hand. Reverse
    // look-ups apart, by address.
    std::unordered_map<std::string, std::shared_ptr<pendingName>> byHost;
    std::unordered_map<std::string, std::shared_ptr<pendingName>> byAddress;
    resolveFunction fn;
    resolveFunction reverseFn;
    int helpers = 0;
    int idleHelpers = 0;

    // No state of its own, so every helper thread runs the one body.
    struct helper : public vthread_stub {
        int run() override {
            resolverQueue::get().work();
            return 0;
        }
    };

    static resolverQueue& get() {
        static resolverQueue* q = new resolverQueue;
        return *q;
    }

    // m held. True when a helper will take one more name: an idle one, or
    // one started now, below the bound. Else why says what was missing.
    bool helperForOneMore(std::string& why) {
        if (idleHelpers > static_cast<int>(queued.size())) return true;
        if (helpers >= maxParallelLookUps) {
            why = tooManyLookUpsText;
            return false;
        }
        static helper* const body = new helper;  // never destroyed, as the queue
        thread_CORE core;
        pthread_t handle{};
        try {
            startThreadOrThrow(core, handle, body);
        } catch (const std::exception& e) {
            why = e.what();
            return false;
        }
        pthread_detach(handle);
        ++helpers;
        ++idleHelpers;  // counted from now: this name is its to take
        return true;
    }

    std::unordered_map<std::string, std::shared_ptr<pendingName>>& pendingOf(bool reverse) {
        return reverse ? byAddress : byHost;
    }

    // m held. Takes a name nobody waits for any more out of the queue.
    void dropIfUnwanted(const std::shared_ptr<pendingName>& name) {
        if (!name->waiters.empty() || name->running) return;
        queued.erase(std::remove(queued.begin(), queued.end(), name), queued.end());
        pendingOf(name->reverse).erase(name->host);
    }

    void work() {
        std::unique_lock<std::mutex> hold(m);
        for (;;) {
            if (!cv.wait_for(hold, idleLinger, [this] { return !queued.empty(); })) {
                --idleHelpers;
                --helpers;
                return;
            }
            --idleHelpers;
            std::shared_ptr<pendingName> next = std::move(queued.front());
            queued.pop_front();
            next->running = true;
            const resolveFunction f = next->reverse ? reverseFn : fn;
            hold.unlock();
            std::string error;
            std::string answer;
            try {
                if (f)
                    answer = f(next->host, error);
                else
                    answer = next->reverse ? nameOfAddress(next->host, error) : resolveByName(next->host, error);
            } catch (const std::exception& e) {
                answer.clear();
                error = e.what();
            }
            if (answer.empty() && error.empty()) error = next->reverse ? noNameText : "no address";
            hold.lock();
            pendingOf(next->reverse).erase(next->host);
            std::vector<lookup::answerFunction> calls;
            for (lookup* waiter : next->waiters) {
                waiter->finish(answer, error);
                if (waiter->m_answered) calls.push_back(std::move(waiter->m_answered));
            }
            next->waiters.clear();
            if (!calls.empty()) {
                // Unlocked: a caller takes its own lock, under which it starts look-ups.
                hold.unlock();
                for (const auto& call : calls) call(answer, error);
                hold.lock();
            }
            ++idleHelpers;
        }
    }

    // A look-up that no helper takes is done at once with the reason, or
    // null for one that answers through a call.
    std::shared_ptr<lookup> begin(const std::string& host, bool reverse, lookup::answerFunction answered = {}) {
        const bool called = static_cast<bool>(answered);
        // One that answers through a call is made only once a helper takes it.
        std::shared_ptr<lookup> l(called ? nullptr : new lookup({}));
        std::lock_guard<std::mutex> hold(m);
        auto& pending = pendingOf(reverse);
        auto it = pending.find(host);
        if (it == pending.end()) {
            std::string why = tooManyLookUpsText;
            // A reverse name counted here holds its helper until answered,
            // dropped by its callers or not.
            const bool reverseRoom = !reverse || static_cast<int>(byAddress.size()) < maxParallelReverseLookUps;
            if (!reverseRoom || !helperForOneMore(why)) {
                if (called) return nullptr;
                l->finish({}, why);
                return l;
            }
            auto name = std::make_shared<pendingName>();
            name->host = host;
            name->reverse = reverse;
            queued.push_back(name);
            it = pending.emplace(host, std::move(name)).first;
            cv.notify_one();
        }
        if (called) l.reset(new lookup(std::move(answered)));
        it->second->waiters.push_back(l.get());
        l->m_name = it->second;
        return l;
    }
};

lookup::lookup(answerFunction answered) : m_answered(std::move(answered)) {
    if (m_answered) return;
    m_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_fd < 0) throw std::runtime_error(std::string("Could not create look-up descriptor: ") + strerror(errno));
}

lookup::~lookup() {
    {
        resolverQueue& q = resolverQueue::get();
        std::lock_guard<std::mutex> hold(q.m);
        if (m_name) {
            auto& w = m_name->waiters;
            w.erase(std::remove(w.begin(), w.end(), this), w.end());
            q.dropIfUnwanted(m_name);
            m_name.reset();
        }
    }
    // No helper refers to this look-up any more: the descriptor can go.
    if (m_fd >= 0) close(m_fd);
}

void lookup::finish(const std::string& answer, const std::string& error) {
    m_answer = answer;
    m_error = error;
    m_name.reset();
    if (m_fd < 0) return;
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(m_fd, &one, sizeof(one));
}

bool lookup::done() const {
    std::lock_guard<std::mutex> hold(resolverQueue::get().m);
    return !m_name;
}

std::shared_ptr<lookup> start(const std::string& host) { return resolverQueue::get().begin(host, false); }

std::shared_ptr<lookup> startReverse(const std::string& address) { return resolverQueue::get().begin(address, true); }

std::shared_ptr<lookup> startReverse(const std::string& address, lookup::answerFunction answered) {
    return resolverQueue::get().begin(address, true, std::move(answered));
}

std::string failureText(const lookup& l, const std::string& host) {
    if (l.refused())
        return (host.empty() ? std::string("Host address") : "Host address of " + host) +
               " not looked up: too many names are being looked up at once";
    return host.empty() ? std::string("Could not resolve host address") : "Could not resolve host address " + host;
}

void setResolveFunction(resolveFunction fn) {
    auto& q = resolverQueue::get();
    std::lock_guard<std::mutex> hold(q.m);
    q.fn = std::move(fn);
}

void setReverseFunction(resolveFunction fn) {
    auto& q = resolverQueue::get();
    std::lock_guard<std::mutex> hold(q.m);
    q.reverseFn = std::move(fn);
}

}  // namespace hostResolver
