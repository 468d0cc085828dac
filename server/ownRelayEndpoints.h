#pragma once
// The local ends of this process's own outgoing relay and backup
// connections. A stream request arriving from one of them is this server
// asking itself for a stream: relaying it would pass the same bytes round
// and round, so the front end refuses it like any relay that is not allowed.

#include <string>

#include "base/socketOps.h"

namespace ownRelayEndpoints {

bool contains(const std::string& address, int port);

// Holds one endpoint in the set while it lives; moves with the socket it
// belongs to (connector to pump).
class registration {
public:
    registration() = default;
    ~registration() { reset(); }
    registration(registration&& o) noexcept : m_ep(std::move(o.m_ep)), m_held(o.m_held) { o.m_held = false; }
    registration& operator=(registration&& o) noexcept;
    registration(const registration&) = delete;
    registration& operator=(const registration&) = delete;

    // Records the socket's local address (nothing when it has none yet).
    void take(socketOps::tSOCKET s);
    void reset();

private:
    socketOps::endpoint m_ep;
    bool m_held = false;
};

}  // namespace ownRelayEndpoints
