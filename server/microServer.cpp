#include "server/microServer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <exception>

#include "base/addressNames.h"
#include "base/logger.h"
#include "base/serviceUtil.h"
#include "base/socketOps.h"
#include "base/stringUtil.h"
#include "config/config.h"
#include "server/headPhase.h"
#include "server/microConnection.h"
#include "server/threadedRunner.h"

using uniString::utf8;

namespace {

// A burst of listeners is taken in one slice, but a flood cannot keep the
// thread from its other runnables.
constexpr int maxAcceptsPerSlice = 64;
// Seconds to leave a failing port alone before accept() is tried again.
constexpr int acceptRetryDelay = 1;
// Microseconds to give a connection shut down to make room to close itself.
constexpr int madeRoomRetryMicroseconds = 20000;
// A shortage of descriptors ends when none was met for this long; in between
// the warning is not repeated.
constexpr int shortageQuietSeconds = 10;

void log(const ZYN_logger::message& m) { gLogger.log(m); }

}  // namespace

microServer::microServer(const std::string& bindAddress, int port, int protocols, int logKind)
    : m_socket(-1), m_bindAddress(bindAddress), m_port(port), m_state(std::make_shared<portState>(protocols)) {
    open(false);
    logListening(logKind);
}

microServer::microServer(const std::string& bindAddress, int port, std::shared_ptr<portState> state, bool reusePort)
    : m_socket(-1), m_bindAddress(bindAddress), m_port(port), m_state(std::move(state)) {
    open(reusePort);
}

void microServer::open(bool reusePort) {
    try {
        m_socket = socketOps::createTCPSocketTHROW();
        int on = 1;
        // Neither is needed for the port to work; their results do not matter.
        (void)::setsockopt(m_socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        (void)::setsockopt(m_socket, IPPROTO_TCP, TCP_DEFER_ACCEPT, &on, sizeof on);
        if (reusePort && ::setsockopt(m_socket, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0)
            throwRuntimeError("Could not share port " + stringUtil::tos(m_port) + " because " +
                              socketOps::lastErrMsg());
        socketOps::bindTHROW(m_socket, m_port, m_bindAddress);
        socketOps::listenTHROW(m_socket, SOMAXCONN);
        socketOps::setNonblockTHROW(m_socket, true);
    } catch (const std::exception& ex) {
        socketOps::closeTCPSocket(m_socket);
        throwRuntimeError("[MICROSERVER] Error opening port " + stringUtil::tos(m_port) + " because " +
                          stringUtil::toLower(std::string(ex.what())));
    }
}

std::vector<std::unique_ptr<microServer>> microServer::openShared(const std::string& bindAddress, int port,
                                                                  int protocols, int logKind, int count) {
    std::vector<std::unique_ptr<microServer>> group;
    if (count < 2) {
        group.emplace_back(new microServer(bindAddress, port, protocols, logKind));
        return group;
    }
    auto shared = std::make_shared<portState>(protocols);
    // A plain socket first, closed at once: sockets that share a port let in
    // any other that asks to share it, so without this a second server on
    // the same port would silently take a part of its connections.
    { microServer probe(bindAddress, port, shared, false); }
    for (int i = 0; i < count; ++i) {
        try {
            group.emplace_back(new microServer(bindAddress, port, shared, true));
        } catch (const std::exception&) {
            if (i > 0) break;
            // The kernel will not share: one socket serves, as it always did.
            group.emplace_back(new microServer(bindAddress, port, protocols, logKind));
            return group;
        }
    }
    group.front()->logListening(logKind);
    return group;
}

microServer::~microServer() { socketOps::closeTCPSocket(m_socket); }

const char* microServer::listeningText(int logKind) {
    if ((logKind & 3) == 3) return "Listening for source and client connections on port ";
    if (logKind & 4) return "Listening for flash policy server connection on port ";
    if (logKind & 2) return "Listening for legacy source connections on port ";
    if (logKind & 8) return "Listening for source connections on port ";
    if (logKind & 1) return "Listening for client connections on port ";
    return "Listening for connections on port ";
}

void microServer::logListening(int logKind) const {
    log(ZYN_logger::makeLogMessage(utf8("[MICROSERVER] ") + listeningText(logKind) + stringUtil::tos(m_port)));
}

void microServer::setProtocols(int protocols, int logKind) {
    m_state->protocols.store(protocols);
    logListening(logKind);
}

bool microServer::acceptOne() {
    std::string address;
    int port = 0;
    int s = socketOps::acceptTHROW(m_socket, address, port, true);
    if (s == socketOps::cACCEPT_OUT_OF_DESCRIPTORS) {
        // The port's sockets meet a shortage together: one stamp, swapped in
        // one step, tells it once, where a flag beside it could be cleared
        // by a socket that accepted in between.
        const time_t now = ::time(nullptr);
        if (now - m_state->lastOutOfDescriptors.exchange(now) >= shortageQuietSeconds)
            log(ZYN_logger::makeWarnMessage("[MICROSERVER] Out of file descriptors, new connections on port " +
                                            stringUtil::tos(m_port) + " wait [relates to ulimit -n]"));
        // Clients that hold descriptors without ever finishing a request or
        // a log-in must not lock everyone else out: the one that has waited
        // longest makes room.
        if (headPhase::closeLongestWaiting()) {
            m_madeRoom = true;
            if (gOptions.microserverdebug())
                log(ZYN_logger::makeDebugMessage("[MICROSERVER] Closed the connection longest in its head phase to "
                                                 "accept a new one on port " + stringUtil::tos(m_port)));
            return false;
        }
        m_retryAt = now + acceptRetryDelay;
        return false;
    }
    if (s < 0) return false;

    socketOps::getPeerName(s, address, port);
    // Never waits for the peer's name: the connection goes on under its
    // address unless the name is known already.
    const std::string hostName = addressNames::shown(address, address, gOptions.namelookups());

    try {
        socketOps::setNonblockTHROW(s, true);
    } catch (const std::exception& ex) {
        // A blocking socket would stall a whole network thread.
        log(ZYN_logger::makeErrorMessage(utf8("[MICROSERVER] ") + ex.what()));
        socketOps::closeTCPSocket(s);
        return true;
    }
    if (gOptions.microserverdebug())
        log(ZYN_logger::makeDebugMessage("[MICROSERVER] Connection received from " + address + ":" +
                                         stringUtil::tos(port)));

    runnable* c = new microConnection(s, hostName, address, port, m_port, m_state->protocols.load());
    if (!threadedRunner::scheduleRunnable(c)) delete c;
    return true;
}

runnable::timeSliceResult microServer::timeSlice() {
    timeSliceResult result;
    if (getShutdownRequest() != 0) {
        result.done();
        return result;
    }
    const time_t now = ::time(nullptr);
    if (now < m_retryAt) {
        result.timeout(int(m_retryAt - now));
        return result;
    }
    m_madeRoom = false;
    try {
        for (int i = 0; i < maxAcceptsPerSlice && acceptOne(); ++i) {}
    } catch (const std::exception& ex) {
        log(ZYN_logger::makeErrorMessage(utf8("[MICROSERVER] ") + ex.what()));
        // Retried after a pause, so a passing failure never leaves the port deaf.
        m_retryAt = now + acceptRetryDelay;
        result.timeout(acceptRetryDelay);
        return result;
    }
    if (m_retryAt > now) {
        result.timeout(int(m_retryAt - now));
        return result;
    }
    // Not readable-waiting: the queued client would wake the thread at once
    // again and again until the room is really free.
    if (m_madeRoom) {
        result.timeout(0, madeRoomRetryMicroseconds);
        return result;
    }
    result.read(m_socket);
    return result;
}
