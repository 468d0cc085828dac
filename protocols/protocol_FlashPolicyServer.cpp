/*
 * Serves one connection as a small state machine: queue the reply, send it over as many slices as
 * the socket needs, then finish. Each call to timeSlice runs the state held in m_state, and the
 * result it returns says what to wait for before the next call. No state reads from the socket, so
 * what the peer sent has no effect on the reply.
 */
#include "protocols/protocol_FlashPolicyServer.h"

#include "base/logger.h"
#include "config/config.h"
#include "protocols/responseTemplates.h"
#include "server/bandwidth.h"
#include "server/microConnection.h"
#include "server/socketIO.h"

using uniString::utf8;

protocol_FlashPolicyServer::protocol_FlashPolicyServer(socketOps::tSOCKET socket, const utf8& hostName,
                                                       const utf8& address, int port)
    : m_socket(socket),
      m_hostName(hostName),
      m_address(address),
      m_port(port),
      m_logPrefix(dstLogString(hostName)),
      m_lastActivity(monotonicMicroseconds()) {
    if (gOptions.flashpolicyserverdebug()) gLogger.log(ZYN_logger::makeDebugMessage(m_logPrefix));
}

protocol_FlashPolicyServer::~protocol_FlashPolicyServer() {
    debugLine("~protocol_FlashPolicyServer");
    // The socket is closed here and not in state_Close, so it is released however the connection
    // ends.
    socketOps::closeTCPSocket(m_socket);
}

void protocol_FlashPolicyServer::debugLine(const utf8& text) const {
    if (gOptions.flashpolicyserverdebug()) gLogger.log(ZYN_logger::makeDebugMessage(m_logPrefix + text));
}

runnable::timeSliceResult protocol_FlashPolicyServer::timeSlice() {
    debugLine("timeSlice");
    return (this->*m_state)();
}

void protocol_FlashPolicyServer::sendPolicyFile(timeSliceResult& result) {
    utf8 text = gOptions.getCrossdomainFile();
    // With no policy text configured the peer still gets an answer, the not-found reply, rather
    // than a silent close.
    if (text.empty()) text = responseTemplates::text(responseTemplates::NOT_FOUND);
    sendMessageAndClose(text, result);
}

void protocol_FlashPolicyServer::sendMessageAndClose(const utf8& text, timeSliceResult& result) {
    m_reply = text;
    // Points into the member copy, not into text, because the send can outlast the caller's
    // string.
    m_sendPtr = m_reply.c_str();
    m_bytesLeft = static_cast<unsigned int>(m_reply.size());
    // Counted when queued: a peer that leaves early still cost the reply.
    bandwidth::add(bandwidth::FLASH_POLICY_SENT, m_reply.size());
    m_state = &protocol_FlashPolicyServer::state_Send;
    // Must be set before state_Send runs, which jumps to it once the reply is out.
    m_returnState = &protocol_FlashPolicyServer::state_Close;
    result.write(m_socket);
}

runnable::timeSliceResult protocol_FlashPolicyServer::state_Prepare() {
    debugLine("state_Prepare");
    timeSliceResult result;
    sendPolicyFile(result);
    return result;
}

runnable::timeSliceResult protocol_FlashPolicyServer::state_Send() {
    debugLine("state_Send");
    timeSliceResult result;
    const long long wait = sendDataBuffer(m_socket, m_sendPtr, m_bytesLeft, m_lastActivity, m_logPrefix);
    if (wait == 0) {
        m_state = m_returnState;
        // Nothing is left to wait for on the socket, so the closing state runs without a wait.
        result.runAgain();
    } else {
        result.write(m_socket);
        result.timeoutAfter(wait);
    }
    return result;
}

runnable::timeSliceResult protocol_FlashPolicyServer::state_Close() {
    debugLine("state_Close");
    return runnable::timeSliceResult::finished();
}
