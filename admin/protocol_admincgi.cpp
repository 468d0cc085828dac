/*
 * Carries one admin request from construction to its single reply as a small state machine. Each
 * timeSlice call runs the member function that m_state points to, and a handler ends its work by
 * queuing text through sendMessageAndClose, which switches to sending and then to closing. The
 * object owns its socket, so destroying it ends the connection.
 */
#include "admin/protocol_admincgi.h"

#include <unistd.h>

#include "base/gzipUtil.h"
#include "base/serviceUtil.h"
#include "protocols/responseTemplates.h"
#include "server/bandwidth.h"
#include "server/microConnection.h"
#include "server/socketIO.h"

protocol_admincgi::protocol_admincgi(socketOps::tSOCKET socket, const uniString::utf8& clientHostName,
                                     const uniString::utf8& clientAddress, int clientPort,
                                     const httpRequestInfo& request)
    : m_socket(socket),
      m_clientHostName(clientHostName),
      m_clientAddress(clientAddress),
      m_clientPort(clientPort),
      m_logPrefix(dstLogString(clientHostName)),
      m_request(request),
      m_lastActivity(monotonicMicroseconds()),
      m_state(&protocol_admincgi::state_Initial) {}

// Runs at whatever state the request has reached, so each log resource is guarded by its own
// marker: a descriptor of -1, or a flag that is still false, means there is nothing to release.
protocol_admincgi::~protocol_admincgi() {
    socketOps::closeTCPSocket(m_socket);
    if (m_logFd >= 0) ::close(m_logFd);
    releaseLogViewSlot(m_logCounted);
    // A log view whose client left before its end still holds its compressor.
    if (m_logZStreamActive) compressDataEnd(&m_logZStream);
}

runnable* protocol_admincgi::make(socketOps::tSOCKET socket, const uniString::utf8& hostName,
                                  const uniString::utf8& address, int port, const httpRequestInfo& request) {
    return new protocol_admincgi(socket, hostName, address, port, request);
}

runnable::timeSliceResult protocol_admincgi::timeSlice() {
    // The state fills in result, which tells the scheduler what to wait for next.
    timeSliceResult result;
    (this->*m_state)(result);
    return result;
}

// Built on the first call and shared by later ones, so the returned reference stays valid.
const uniString::utf8& protocol_admincgi::unauthorizedReply() {
    static const uniString::utf8 text =
        uniString::utf8(responseTemplates::text(responseTemplates::ADMIN_UNAUTHORIZED)) +
        "<html><head>Unauthorized<title>Marovia Administrator</title></head></html>";
    return text;
}

const uniString::utf8& protocol_admincgi::invalidResourceReply() {
    static const uniString::utf8 text =
        uniString::utf8(responseTemplates::text(responseTemplates::HTML_OK_HEAD)) +
        "<html><head><title>Marovia Server</title></head><body>Invalid resource</body></html>";
    return text;
}

void protocol_admincgi::sendRedirect(const uniString::utf8& target, timeSliceResult& result) {
    sendMessageAndClose(redirect(target, clientAcceptsGzip()), result);
}

void protocol_admincgi::sendMessageAndClose(const uniString::utf8& text, timeSliceResult& result) {
    m_reply = withFramingRefused(text);
    // Taken after the assignment, which may move the string's buffer. m_reply must then stay
    // unchanged until sending ends.
    m_sendPtr = m_reply.c_str();
    m_sendRemaining = static_cast<unsigned int>(m_reply.size());
    // Counted whole at once, also when the client leaves before the end.
    bandwidth::add(bandwidth::WEB_PRIVATE, m_reply.size());
    m_state = &protocol_admincgi::state_Send;
    m_nextState = &protocol_admincgi::state_Close;
    result.write(m_socket);
}

void protocol_admincgi::state_Send(timeSliceResult& result) {
    // A false return means this slice ends here; the state stays put and the next slice continues
    // from m_sendPtr.
    if (!sendQueuedReply(m_socket, m_sendPtr, m_sendRemaining, m_lastActivity, m_logPrefix, result)) return;
    // Going through m_nextState lets other senders reuse this state with a different successor.
    m_state = m_nextState;
    result.runAgain();
}

void protocol_admincgi::state_Close(timeSliceResult& result) { result.done(); }
