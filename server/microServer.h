#pragma once
// One listening TCP port. It accepts what arrives and gives each connection,
// with the set of protocols the port allows, to a microConnection that finds
// out what the peer speaks. The port is opened in the constructor, so a port
// that cannot be opened is reported to the caller as an exception.

#include <atomic>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "server/runnable.h"

class microServer : public runnable {
public:
    // Throws std::runtime_error "[MICROSERVER] Error opening port ..." when the
    // port cannot be opened. logKind only chooses the wording of the
    // "Listening for ..." line.
    microServer(const std::string& bindAddress, int port, int protocols, int logKind);
    ~microServer() override;

    // The port opened as `count` sockets that share it (SO_REUSEPORT), each
    // with an accept queue of its own, to be run on as many network threads:
    // a storm of players coming back at once then finds room in the kernel's
    // queues instead of having its handshakes dropped and retried seconds
    // later. The first logs the listening line and carries the others'
    // protocol bits. A port held by anything else, another server sharing
    // it included, fails as a single socket would.
    static std::vector<std::unique_ptr<microServer>> openShared(const std::string& bindAddress, int port,
                                                                int protocols, int logKind, int count);

    // Connections accepted from now on get the new protocol bits (on every
    // socket of a shared port).
    void setProtocols(int protocols, int logKind);

    timeSliceResult timeSlice() override;
    uniString::utf8 name() const override { return "microServer"; }

    // The wording of the listening line for a log kind, without the port.
    static const char* listeningText(int logKind);

private:
    // What the sockets of one port share: what they accept, and the
    // shortage of descriptors, which is the process's and is told once.
    struct portState {
        explicit portState(int bits) : protocols(bits) {}
        // Widened by the start-up while the listener already runs.
        std::atomic<int> protocols;
        std::atomic<time_t> lastOutOfDescriptors{0};
    };

    microServer(const std::string& bindAddress, int port, std::shared_ptr<portState> state, bool reusePort);
    void open(bool reusePort);
    void logListening(int logKind) const;
    // Accepts one waiting connection; false when none was waiting.
    bool acceptOne();

    int m_socket;
    std::string m_bindAddress;
    int m_port;
    std::shared_ptr<portState> m_state;
    // While accept() fails for want of descriptors or for another reason, the
    // socket is left alone until this time instead of being polled in a loop.
    time_t m_retryAt = 0;
    // A connection in its head phase was shut down to free a descriptor:
    // accept() is tried again shortly, once its owner has closed it.
    bool m_madeRoom = false;
};
