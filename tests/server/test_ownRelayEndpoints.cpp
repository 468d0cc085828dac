#include "server/ownRelayEndpoints.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

using socketOps::endpoint;

namespace {

// A loopback socket closed at the end of the test.
struct sock {
    socketOps::tSOCKET s = socketOps::createTCPSocketTHROW();
    sock() = default;
    sock(const sock&) = delete;
    sock& operator=(const sock&) = delete;
    ~sock() { ::close(s); }
    endpoint local() const {
        endpoint ep;
        socketOps::getSockName(s, ep);
        return ep;
    }
};

struct listening : sock {
    listening() {
        socketOps::bindTHROW(s, 0, "127.0.0.1");
        ::listen(s, 4);
    }
};

}  // namespace

TEST(OwnRelayEndpoints, OnlyTheWholeConnectionIsOurs) {
    listening origin, front;
    sock relay;
    ASSERT_EQ(socketOps::connect(relay.s, "127.0.0.1", origin.local().port), 0);
    const endpoint ours = relay.local();
    const endpoint originEnd = origin.local();
    const endpoint frontEnd = front.local();

    ownRelayEndpoints::registration r;
    r.take(relay.s);
    struct {
        const char* what;
        endpoint peer;
        endpoint local;
        bool own;
    } cases[] = {
        {"our relay socket arriving where it connected", ours, originEnd, true},
        // The kernel hands our local port to connections towards other
        // peers too: a listener from it that came in elsewhere is not us.
        {"same address and port, another listening end", ours, frontEnd, false},
        {"another port, our peer's end", endpoint(ours.address, ours.port + 1), originEnd, false},
        {"another address, same port", endpoint("127.0.0.2", ours.port), originEnd, false},
        {"the ends the other way round", originEnd, ours, false},
    };
    for (const auto& c : cases) EXPECT_EQ(ownRelayEndpoints::contains(c.peer, c.local), c.own) << c.what;

    // The accepted side asks with its own socket.
    const socketOps::tSOCKET accepted = ::accept(origin.s, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    EXPECT_TRUE(ownRelayEndpoints::isOwnConnection(accepted, ours));
    ::close(accepted);

    // Moves with the socket, leaves the set with the last holder.
    ownRelayEndpoints::registration moved(std::move(r));
    r.reset();
    EXPECT_TRUE(ownRelayEndpoints::contains(ours, originEnd));
    ownRelayEndpoints::registration assigned;
    assigned = std::move(moved);
    EXPECT_TRUE(ownRelayEndpoints::contains(ours, originEnd));
    assigned.reset();
    EXPECT_FALSE(ownRelayEndpoints::contains(ours, originEnd));
}
