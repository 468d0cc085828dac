#pragma once
// A freshly accepted connection whose protocol is not known yet. It reads the
// first bytes in blocks and judges them one at a time, and hands the socket,
// with whatever came after the first line, frame or policy request, to the
// object that serves what it found, as far as the listening port allows it.

#include <functional>
#include <string>

#include "base/uniString.h"
#include "server/headPhase.h"
#include "server/idleTimer.h"
#include "server/runnable.h"
#include "server/socketIO.h"

// Log prefixes of connection objects: "[SRC ...] " for sources, "[DST ...] "
// for listeners and other clients. The port is accepted and not shown.
uniString::utf8 srcLogString(const uniString::utf8& peer, int port = 0);
uniString::utf8 dstLogString(const uniString::utf8& peer, int port = 0);
uniString::utf8 srcSidLogString(const uniString::utf8& peer, size_t sid);
uniString::utf8 dstSidLogString(const uniString::utf8& peer, size_t sid);
uniString::utf8 srcSidLogString(const uniString::utf8& peer, int port, size_t sid);
uniString::utf8 dstSidLogString(const uniString::utf8& peer, int port, size_t sid);

// Allowed-protocol bits of a listening port.
namespace protocolBits {
constexpr int webPages = 0x01;
constexpr int streamRequests = 0x02;
constexpr int v2Listeners = 0x04;
constexpr int v1Sources = 0x08;
constexpr int v2Sources = 0x10;
constexpr int flashPolicyPort = 0x40;
constexpr int setupPages = 0x80;
// Any of these lets an HTTP request line through.
constexpr int http = webPages | streamRequests | v2Listeners | setupPages;
}  // namespace protocolBits

class microConnection : public runnable {
public:
    // Who the peer is, as the listener saw it.
    struct peer {
        int socket;
        std::string hostName;
        std::string address;
        int port;
        // When the first byte arrived (monotonicMicroseconds()): the head
        // phase goes on from it.
        long long firstByte = 0;
        // What arrived after the bytes that chose the protocol; the new
        // object reads it before the socket.
        socketInput received;
    };

    // Makers of the protocol objects, registered by the layers that own them.
    // Each takes over the socket (also when it returns nothing, in which case
    // it must have closed it) and the received bytes, and returns the
    // runnable to schedule. Without a maker the connection is closed.
    struct protocolMakers {
        std::function<runnable*(peer&, const uniString::utf8& frame)> v2Source;
        std::function<runnable*(peer&, const std::string& requestLine, int protocols, bool isPost)> http;
        std::function<runnable*(peer&, int listenPort, const uniString::utf8& passwordLine)> v1Source;
        std::function<runnable*(peer&)> flashPolicy;
    };
    // Set at start-up, before any listener runs; read by every network thread.
    static protocolMakers& makers();

    microConnection(int socket, const std::string& hostName, const std::string& address, int peerPort,
                    int listenPort, int protocols);
    ~microConnection() override;

    timeSliceResult timeSlice() override;
    uniString::utf8 name() const override { return "microConnection"; }
    uniString::utf8 peerAddress() const override { return m_address; }

private:
    template <class Maker, class... Args>
    void handOver(const Maker& maker, socketInput&& received, Args&&... args);

    std::string m_hostName;
    std::string m_address;
    int m_peerPort;
    int m_socket;
    uniString::utf8 m_lineBuffer;
    idleTimer m_idle;
    headPhase m_head;
    bool m_gotByte = false;
    uniString::utf8 m_logPrefix;
    int m_listenPort;
    int m_protocols;
};
