#pragma once
// Name look-ups off the network threads. A runnable that must connect to a
// host name starts a look-up here, waits for its descriptor to become
// readable (with a time-out of its own) and reads the answer; helper threads
// do the blocking getaddrinfo, a few side by side, so a name whose DNS does
// not answer holds up only its own callers.
//
// Look-ups of one name that is still queued or being looked up are joined:
// one getaddrinfo answers them all. A look-up given up by its caller (the
// shared pointer dropped) gives its descriptor back at once and, when nobody
// else waits for that name and it has not started yet, leaves the queue.
//
// A dotted IPv4 address needs no look-up: callers test isDottedIPv4 first.

#include <functional>
#include <memory>
#include <string>

namespace hostResolver {

// How many getaddrinfo calls run at once. A look-up waits for a free helper
// only when this many names are being looked up already.
constexpr int maxParallelLookUps = 4;

// True when the text is a dotted IPv4 literal (four decimal octets).
bool isDottedIPv4(const std::string& host);

struct pendingName;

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

private:
    friend struct resolverQueue;
    lookup();
    // Under the queue's lock.
    void finish(const std::string& address, const std::string& error);

    int m_fd = -1;
    std::string m_address;
    std::string m_error;
    // The name this look-up waits for; reset when answered, so done() is its
    // absence. Under the queue's lock.
    std::shared_ptr<pendingName> m_name;
};

// Starts (or joins) a look-up of host. Throws std::runtime_error when no
// descriptor is left for it, or no helper thread could be started.
std::shared_ptr<lookup> start(const std::string& host);

// Tests replace the blocking look-up with a stand-in; an empty function puts
// back socketOps::lookUpName (getaddrinfo, unless a test has put a stand-in
// in its place too). The function returns the dotted address,
// or empty and sets the error text. It may be called on several helper
// threads at once.
using resolveFunction = std::function<std::string(const std::string& host, std::string& error)>;
void setResolveFunction(resolveFunction fn);

}  // namespace hostResolver
