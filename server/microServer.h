#pragma once
// One listening TCP port. It accepts what arrives and gives each connection,
// with the set of protocols the port allows, to a microConnection that finds
// out what the peer speaks. The port is opened in the constructor, so a port
// that cannot be opened is reported to the caller as an exception.

#include <atomic>
#include <ctime>
#include <string>

#include "server/runnable.h"

class microServer : public runnable {
public:
    // Throws std::runtime_error "[MICROSERVER] Error opening port ..." when the
    // port cannot be opened. logKind only chooses the wording of the
    // "Listening for ..." line.
    microServer(const std::string& bindAddress, int port, int protocols, int logKind);
    ~microServer() override;

    // Connections accepted from now on get the new protocol bits.
    void setProtocols(int protocols, int logKind);

    timeSliceResult timeSlice() override;
    uniString::utf8 name() const override { return "microServer"; }

    // The wording of the listening line for a log kind, without the port.
    static const char* listeningText(int logKind);

private:
    void logListening(int logKind) const;
    // Accepts one waiting connection; false when none was waiting.
    bool acceptOne();

    int m_socket;
    std::string m_bindAddress;
    int m_port;
    // Widened by the start-up while the listener already runs.
    std::atomic<int> m_protocols;
    // While accept() fails for want of descriptors or for another reason, the
    // port is left alone until this time instead of being polled in a loop.
    time_t m_retryAt = 0;
    bool m_descriptorWarningGiven = false;
    time_t m_lastOutOfDescriptors = 0;
    // A connection in its head phase was shut down to free a descriptor:
    // accept() is tried again shortly, once its owner has closed it.
    bool m_madeRoom = false;
};
