#include "base/hostResolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>

#include "base/thread.h"

namespace hostResolver {

bool isDottedIPv4(const std::string& host) {
    in_addr a{};
    return inet_pton(AF_INET, host.c_str(), &a) == 1;
}

namespace {

std::string systemResolve(const std::string& host, std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0 || !res) {
        error = rc ? gai_strerror(rc) : "no address";
        return {};
    }
    char text[INET_ADDRSTRLEN] = {};
    const auto* sin = reinterpret_cast<const sockaddr_in*>(res->ai_addr);
    inet_ntop(AF_INET, &sin->sin_addr, text, sizeof(text));
    freeaddrinfo(res);
    return text;
}

}  // namespace

// The helper thread and its queue. Created on first use and never destroyed:
// a thread blocked in getaddrinfo cannot be joined on time at exit.
struct resolverQueue : public vthread_stub {
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::shared_ptr<lookup>> pending;
    resolveFunction fn;
    pthread_t thread{};

    static resolverQueue& get() {
        static resolverQueue* q = [] {
            auto* r = new resolverQueue;
            thread_CORE core;
            startThreadOrThrow(core, r->thread, r);
            pthread_detach(r->thread);
            return r;
        }();
        return *q;
    }

    int run() override {
        for (;;) {
            std::shared_ptr<lookup> next;
            resolveFunction f;
            {
                std::unique_lock<std::mutex> hold(m);
                cv.wait(hold, [this] { return !pending.empty(); });
                next = std::move(pending.front());
                pending.pop_front();
                f = fn;
            }
            std::string error;
            std::string address;
            try {
                address = f ? f(next->host(), error) : systemResolve(next->host(), error);
            } catch (const std::exception& e) {
                address.clear();
                error = e.what();
            }
            if (address.empty() && error.empty()) error = "no address";
            next->finish(std::move(address), std::move(error));
        }
    }

    static std::shared_ptr<lookup> make(const std::string& host) { return std::shared_ptr<lookup>(new lookup(host)); }
};

lookup::lookup(std::string host) : m_host(std::move(host)) {
    m_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_fd < 0) throw std::runtime_error(std::string("Could not create look-up descriptor: ") + strerror(errno));
}

lookup::~lookup() {
    if (m_fd >= 0) close(m_fd);
}

void lookup::finish(std::string address, std::string error) {
    {
        std::lock_guard<std::mutex> hold(resolverQueue::get().m);
        m_address = std::move(address);
        m_error = std::move(error);
        m_done = true;
    }
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(m_fd, &one, sizeof(one));
}

bool lookup::done() const {
    std::lock_guard<std::mutex> hold(resolverQueue::get().m);
    return m_done;
}

std::shared_ptr<lookup> start(const std::string& host) {
    auto& q = resolverQueue::get();
    auto l = resolverQueue::make(host);
    {
        std::lock_guard<std::mutex> hold(q.m);
        q.pending.push_back(l);
    }
    q.cv.notify_one();
    return l;
}

void setResolveFunction(resolveFunction fn) {
    auto& q = resolverQueue::get();
    std::lock_guard<std::mutex> hold(q.m);
    q.fn = std::move(fn);
}

}  // namespace hostResolver
