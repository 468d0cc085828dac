/*
 * Declares a runnable that keeps all its progress in members, since a reply may take several time
 * slices and no local variable survives between them.
 */
#pragma once
// Answers a Flash player's "<policy-file-request/>" with the cross-domain
// policy, on whatever port it arrived, and closes. The request's closing NUL
// and anything after it are never read.

#include <ctime>
#include <string>

#include "base/monotonicClock.h"
#include "base/socketOps.h"
#include "base/uniString.h"
#include "server/runnable.h"

// Takes over the socket it is given: the destructor closes it, so the creator must not close it as
// well.
class protocol_FlashPolicyServer : public runnable {
public:
    protocol_FlashPolicyServer(socketOps::tSOCKET socket, const uniString::utf8& hostName,
                               const uniString::utf8& address, int port);
    ~protocol_FlashPolicyServer() override;

    timeSliceResult timeSlice() override;
    uniString::utf8 name() const override { return "protocol_FlashPolicyServer"; }
    uniString::utf8 peerAddress() const override { return m_address; }

private:
    using state = timeSliceResult (protocol_FlashPolicyServer::*)();

    timeSliceResult state_Prepare();
    timeSliceResult state_Send();
    timeSliceResult state_Close();

    void sendPolicyFile(timeSliceResult& result);
    void sendMessageAndClose(const uniString::utf8& text, timeSliceResult& result);
    void debugLine(const uniString::utf8& text) const;

    socketOps::tSOCKET m_socket;
    const uniString::utf8 m_hostName;
    const uniString::utf8 m_address;
    const int m_port;
    const uniString::utf8 m_logPrefix;
    const char* m_sendPtr = nullptr;
    unsigned int m_bytesLeft = 0;
    // Backs m_sendPtr, so it must not change while a send is under way.
    uniString::utf8 m_reply;
    long long m_lastActivity;  // monotonicMicroseconds()
    // The first time slice therefore queues the reply without waiting for input.
    state m_state = &protocol_FlashPolicyServer::state_Prepare;
    // Null until sendMessageAndClose sets it, so state_Send may only be entered through that
    // method.
    state m_returnState = nullptr;
};
