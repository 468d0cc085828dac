#pragma once
// The two ends of this process's own outgoing relay and backup connections.
// A stream request that comes in over one of them is this server asking
// itself for a stream: relaying it would pass the same bytes round and
// round, so the front end refuses it like any relay that is not allowed.
//
// Only the whole connection tells: the kernel gives the same local port to
// connections towards different peers, so a listener may well come from the
// address and port one of our relay sockets uses towards another server.

#include <string>

#include "base/socketOps.h"

namespace ownRelayEndpoints {

// Whether a connection accepted here with these ends is one of ours: its
// peer is the local end of one of our sockets, and its local end (the
// listening address and port it came in on) that socket's peer.
bool contains(const socketOps::endpoint& peer, const socketOps::endpoint& local);

// The same for an accepted socket whose peer is known.
bool isOwnConnection(socketOps::tSOCKET accepted, const socketOps::endpoint& peer);

// Holds one connection's ends in the set while it lives; moves with the
// socket it belongs to (connector to pump).
class registration {
public:
    registration() = default;
    ~registration() { reset(); }
    registration(registration&& o) noexcept
        : m_local(std::move(o.m_local)), m_peer(std::move(o.m_peer)), m_held(o.m_held) {
        o.m_held = false;
    }
    registration& operator=(registration&& o) noexcept;
    registration(const registration&) = delete;
    registration& operator=(const registration&) = delete;

    // Records the connected socket's two ends (nothing when it has none yet).
    void take(socketOps::tSOCKET s);
    void reset();

private:
    socketOps::endpoint m_local;
    socketOps::endpoint m_peer;
    bool m_held = false;
};

}  // namespace ownRelayEndpoints
