/*
 * Keeps one process-wide multiset of connection ends behind a mutex. A registration adds its
 * socket's entry in take() and removes it in reset() or on destruction, while contains() searches
 * for an accepted connection.
 */
#include "server/ownRelayEndpoints.h"

#include <mutex>
#include <set>
#include <tuple>

namespace ownRelayEndpoints {

namespace {

// Our socket's local end, then its peer.
using connectionEnds = std::tuple<std::string, int, std::string, int>;

connectionEnds ends(const socketOps::endpoint& local, const socketOps::endpoint& peer) {
    return {local.address, local.port, peer.address, peer.port};
}

struct endpointSet {
    std::mutex lock;
    // Equal ends may be held twice; each registration then removes just its own entry.
    std::multiset<connectionEnds> items;
};

endpointSet& set() {
    static endpointSet* s = new endpointSet;  // outlives static destructors of runnables
    return *s;
}

}  // namespace

bool contains(const socketOps::endpoint& peer, const socketOps::endpoint& local) {
    // Seen from our socket the two ends swap places.
    const connectionEnds key = ends(peer, local);
    endpointSet& s = set();
    std::lock_guard<std::mutex> g(s.lock);
    return s.items.count(key) != 0;
}

bool isOwnConnection(socketOps::tSOCKET accepted, const socketOps::endpoint& peer) {
    socketOps::endpoint local;
    return socketOps::getSockName(accepted, local) == 0 && contains(peer, local);
}

registration& registration::operator=(registration&& o) noexcept {
    if (this != &o) {
        // Must precede the moves: reset() finds the old entry by the ends they overwrite.
        reset();
        m_local = std::move(o.m_local);
        m_peer = std::move(o.m_peer);
        m_held = o.m_held;
        o.m_held = false;
    }
    return *this;
}

void registration::take(socketOps::tSOCKET s) {
    reset();
    socketOps::endpoint local, peer;
    // Failure leaves nothing held, as the earlier entry is already gone.
    if (socketOps::getSockName(s, local) != 0 || local.port == 0 || socketOps::getPeerName(s, peer) != 0) return;
    endpointSet& es = set();
    std::lock_guard<std::mutex> g(es.lock);
    es.items.insert(ends(local, peer));
    m_local = local;
    m_peer = peer;
    m_held = true;
}

void registration::reset() {
    if (!m_held) return;
    m_held = false;
    endpointSet& es = set();
    std::lock_guard<std::mutex> g(es.lock);
    const auto it = es.items.find(ends(m_local, m_peer));
    // Erasing by key would drop every equal entry.
    if (it != es.items.end()) es.items.erase(it);
}

}  // namespace ownRelayEndpoints
