#include "server/ownRelayEndpoints.h"

#include <mutex>
#include <set>
#include <utility>

namespace ownRelayEndpoints {

namespace {

struct endpointSet {
    std::mutex lock;
    std::multiset<std::pair<std::string, int>> items;
};

endpointSet& set() {
    static endpointSet* s = new endpointSet;  // outlives static destructors of runnables
    return *s;
}

}  // namespace

bool contains(const std::string& address, int port) {
    endpointSet& s = set();
    std::lock_guard<std::mutex> g(s.lock);
    return s.items.count({address, port}) != 0;
}

registration& registration::operator=(registration&& o) noexcept {
    if (this != &o) {
        reset();
        m_ep = std::move(o.m_ep);
        m_held = o.m_held;
        o.m_held = false;
    }
    return *this;
}

void registration::take(socketOps::tSOCKET s) {
    reset();
    socketOps::endpoint ep;
    if (socketOps::getSockName(s, ep) != 0 || ep.port == 0) return;
    endpointSet& es = set();
    std::lock_guard<std::mutex> g(es.lock);
    es.items.insert({ep.address, ep.port});
    m_ep = ep;
    m_held = true;
}

void registration::reset() {
    if (!m_held) return;
    m_held = false;
    endpointSet& es = set();
    std::lock_guard<std::mutex> g(es.lock);
    const auto it = es.items.find({m_ep.address, m_ep.port});
    if (it != es.items.end()) es.items.erase(it);
}

}  // namespace ownRelayEndpoints
