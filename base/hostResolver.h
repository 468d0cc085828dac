#pragma once
// Name look-ups off the network threads. A runnable that must connect to a
// host name starts a look-up here, waits for its descriptor to become
// readable (with a time-out of its own) and reads the answer; a helper thread
// does the blocking getaddrinfo. A look-up given up by its caller (the
// shared pointer dropped) is still answered, and the answer dropped.
//
// A dotted IPv4 address needs no look-up: callers test isDottedIPv4 first.

#include <functional>
#include <memory>
#include <string>

namespace hostResolver {

// True when the text is a dotted IPv4 literal (four decimal octets).
bool isDottedIPv4(const std::string& host);

class lookup {
public:
    ~lookup();
    lookup(const lookup&) = delete;
    lookup& operator=(const lookup&) = delete;

    // Readable once the answer is in; poll it with the runnable's sockets.
    int descriptor() const { return m_fd; }
    // True once the answer is in (never blocks).
    bool done() const;
    // After done(): the dotted address, or empty with the resolver's text.
    const std::string& address() const { return m_address; }
    const std::string& error() const { return m_error; }
    const std::string& host() const { return m_host; }

private:
    friend struct resolverQueue;
    explicit lookup(std::string host);
    void finish(std::string address, std::string error);

    std::string m_host;
    int m_fd = -1;
    std::string m_address;
    std::string m_error;
    bool m_done = false;  // written by the helper thread before the descriptor is signalled
};

// Queues a look-up of host. Throws std::runtime_error when no descriptor is
// left for it.
std::shared_ptr<lookup> start(const std::string& host);

// Tests replace the blocking look-up (getaddrinfo) with a stand-in; an empty
// function puts the real one back. The function returns the dotted address,
// or empty and sets the error text.
using resolveFunction = std::function<std::string(const std::string& host, std::string& error)>;
void setResolveFunction(resolveFunction fn);

}  // namespace hostResolver
