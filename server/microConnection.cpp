#include "server/microConnection.h"

#include <sys/socket.h>
#include <unistd.h>

#include "base/serviceUtil.h"
#include "base/socketOps.h"
#include "base/stringUtil.h"
#include "config/config.h"
#include "server/connectionSniffer.h"
#include "server/socketIO.h"
#include "server/threadedRunner.h"

using uniString::utf8;

namespace {

utf8 prefix(const char* kind, const utf8& peer) { return utf8(kind) + peer + "] "; }

utf8 sidPrefix(const char* kind, const utf8& peer, size_t sid) {
    return utf8(kind) + peer + " sid=" + stringUtil::tos(static_cast<unsigned long>(sid)) + "] ";
}

}  // namespace

utf8 srcLogString(const utf8& peer, int) { return prefix("[SRC ", peer); }
utf8 dstLogString(const utf8& peer, int) { return prefix("[DST ", peer); }
utf8 srcSidLogString(const utf8& peer, size_t sid) { return sidPrefix("[SRC ", peer, sid); }
utf8 dstSidLogString(const utf8& peer, size_t sid) { return sidPrefix("[DST ", peer, sid); }
utf8 srcSidLogString(const utf8& peer, int, size_t sid) { return sidPrefix("[SRC ", peer, sid); }
utf8 dstSidLogString(const utf8& peer, int, size_t sid) { return sidPrefix("[DST ", peer, sid); }

microConnection::protocolMakers& microConnection::makers() {
    static protocolMakers m;
    return m;
}

microConnection::microConnection(int socket, const std::string& hostName, const std::string& address, int peerPort,
                                 int listenPort, int protocols)
    : m_hostName(hostName),
      m_address(address),
      m_peerPort(peerPort),
      m_socket(socket),
      m_head(socket),
      m_logPrefix(srcLogString(address)),
      m_listenPort(listenPort),
      m_protocols(protocols) {}

microConnection::~microConnection() {
    m_head.end();
    socketOps::closeTCPSocket(m_socket);
}

// The socket leaves this object before the maker runs, so it is closed
// exactly once whatever the maker does. A protocol object that no runner
// takes would hold its socket forever: it is deleted instead.
template <class Maker, class... Args>
void microConnection::handOver(const Maker& maker, socketInput&& received, Args&&... args) {
    peer p{m_socket, m_hostName, m_address, m_peerPort, m_head.start(), std::move(received)};
    m_head.end();
    m_socket = -1;
    if (!maker) {
        int s = p.socket;
        socketOps::closeTCPSocket(s);
        return;
    }
    runnable* r = maker(p, std::forward<Args>(args)...);
    if (r && !threadedRunner::scheduleRunnable(r)) delete r;
}

runnable::timeSliceResult microConnection::timeSlice() {
    const long long now = monotonicMicroseconds();
    const int timeout = gOptions.getStreamAutoDumpTime(1);
    const size_t maxLine = gOptions.maxheaderlinesize();
    const bool debug = gOptions.microserverdebug();

    if (m_idle.expired(timeout, now)) {
        if (!debug) throwRuntimeError(std::string());
        const idleStamps at = idleStampsFor(now - m_idle.since());
        throwRuntimeError(m_logPrefix + "Got timeout waiting for data (" + stringUtil::tos(at.now) + " " +
                          stringUtil::tos(at.last) + "[" + stringUtil::tos(at.seconds) + "] )");
    }

    m_head.checkDeadline(m_logPrefix, now);

    timeSliceResult result;
    while (getShutdownRequest() == 0) {
        uint8_t block[socketInput::blockSize];
        const size_t got = receiveBlock(m_socket, block, sizeof block, m_logPrefix);
        if (got == 0) {
            result.read(m_socket);
            // Without a time-out the runner is asked for no time limit.
            m_idle.wakeAtLimit(result, timeout, m_head, now);
            return result;
        }
        m_idle.renew();
        if (!m_gotByte) m_head.restart(m_idle.since());
        m_gotByte = true;

        // Judged at every byte that may decide, as if they came one by one.
        for (size_t i = 0; i < got;) {
            const size_t run = connectionSniffer::undecidedRun(m_lineBuffer, block + i, got - i, maxLine);
            m_lineBuffer.append(block + i, run);
            i += run;
            using connectionSniffer::verdict;
            verdict v = connectionSniffer::classify(m_lineBuffer, maxLine);
            // Where HTTP is served, an HTTP source method is refused in words;
            // on a v1 source port the line stays a password line.
            if (v == verdict::httpSource && !(m_protocols & protocolBits::http)) v = verdict::otherLine;
            if (v == verdict::needMore) continue;
            if (v == verdict::tooLong)
                throwRuntimeError(m_logPrefix + "Protocol header line is too large - exceeds " +
                                  stringUtil::tos(static_cast<unsigned long>(maxLine)) + " bytes");
            socketInput rest;
            rest.keep(block + i, got - i);
            switch (v) {
                case verdict::tsrnSource:
                    if (m_protocols & protocolBits::v2Sources)
                        handOver(makers().v2Source, std::move(rest), m_lineBuffer);
                    break;
                case verdict::httpRequest:
                case verdict::httpSource:
                    if (m_protocols & protocolBits::http)
                        handOver(makers().http, std::move(rest),
                                 stringUtil::stripWhitespace(m_lineBuffer.toStdString()), m_protocols,
                                 m_lineBuffer.startsWith("POST"));
                    break;
                case verdict::otherLine:
                    if (m_protocols & protocolBits::v1Sources)
                        handOver(makers().v1Source, std::move(rest), m_listenPort,
                                 stringUtil::stripWhitespace(m_lineBuffer));
                    break;
                case verdict::flashPolicy:
                    // Answered on every port, whatever it allows.
                    handOver(makers().flashPolicy, std::move(rest));
                    break;
                default:
                    break;
            }
            // A protocol the port does not allow ends here: the destructor
            // closes the socket without a reply or a log line.
            result.done();
            return result;
        }
    }
    result.done();
    return result;
}
