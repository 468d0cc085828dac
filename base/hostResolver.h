#pragma once
// Name look-ups off the network threads. A runnable that must connect to a
// host name starts a look-up here, waits for its descriptor to become
// readable (with a time-out of its own) and reads the answer; helper threads
// do the blocking getaddrinfo, one per name, so a name whose DNS does not
// answer holds up only its own callers, and a name that answers at once is
// never queued behind it. The reverse look-up of a peer's address (its
// getnameinfo) goes the same way, as one more name to look up.
//
// Look-ups of one name that is still being looked up are joined: one
// getaddrinfo answers them all. A look-up given up by its caller (the shared
// pointer dropped) gives its descriptor back at once; a getaddrinfo cannot be
// called off, so its helper stays until it returns. Helpers end once idle.
//
// At most maxParallelLookUps names are looked up at once. A look-up of one
// more name fails at once (refused()), and its caller tries again when it
// would after any failed look-up: a DNS that answers nothing then costs a
// bounded count of threads, never a queue. Peers' addresses take at most
// maxParallelReverseLookUps of them: peers whose PTR look-ups never answer
// (which a peer can arrange for its own addresses) leave the rest to the
// server's own names.
//
// A caller that keeps many reverse look-ups and waits for none (the table
// of peers' names) takes the answer as a call instead: such a look-up holds
// no descriptor at all.
//
// A dotted IPv4 address needs no look-up: callers test isDottedIPv4 first.

#include <functional>
#include <memory>
#include <string>

namespace hostResolver {

// How many names are looked up at once, each on a helper thread of its own.
constexpr int maxParallelLookUps = 64;
constexpr int maxParallelReverseLookUps = maxParallelLookUps / 2;
// The error text of a look-up refused because that many names are pending.
constexpr const char* tooManyLookUpsText = "too many names being looked up at once";
// The error text of a reverse look-up that found the address has no name, as
// against one that failed (a DNS that did not answer in time).
constexpr const char* noNameText = "no name";

// True when the text is a dotted IPv4 literal (four decimal octets).
bool isDottedIPv4(const std::string& host);

struct pendingName;

class lookup {
public:
    ~lookup();
    lookup(const lookup&) = delete;
    lookup& operator=(const lookup&) = delete;

    // Readable once the answer is in; poll it with the runnable's sockets.
    // -1 for a look-up whose answer is handed to a function.
    int descriptor() const { return m_fd; }
    // True once the answer is in (never blocks).
    bool done() const;
    // After done(): the dotted address (the name, for a reverse look-up), or
    // empty with the resolver's text.
    const std::string& address() const { return m_answer; }
    const std::string& name() const { return m_answer; }
    const std::string& error() const { return m_error; }
    // After done(): not looked up at all, for the bound. A DNS too slow for
    // the names asked of it, not a name without an address.
    bool refused() const { return m_error == tooManyLookUpsText; }

    using answerFunction = std::function<void(const std::string& answer, const std::string& error)>;

private:
    friend struct resolverQueue;
    // Without answered, with a descriptor.
    explicit lookup(answerFunction answered);
    // Under the queue's lock.
    void finish(const std::string& answer, const std::string& error);

    int m_fd = -1;
    std::string m_answer;
    std::string m_error;
    // The name this look-up waits for; reset when answered, so done() is its
    // absence. Under the queue's lock.
    std::shared_ptr<pendingName> m_name;
    // Taken out by the helper that answers. Under the queue's lock.
    answerFunction m_answered;
};

// Starts (or joins) a look-up of host. Throws std::runtime_error when no
// descriptor is left for it. A look-up that no helper can take (the bound,
// or no thread could be started) is done at once with the error text.
std::shared_ptr<lookup> start(const std::string& host);
// The same for the host name of a dotted address (its reverse look-up). An
// address without a name fails, as a name without an address does.
std::shared_ptr<lookup> startReverse(const std::string& address);
// The same without a descriptor: answered is called with the name (or empty
// and the error text) on the helper that looked it up, with no lock of the
// resolver held, unless the look-up was dropped before the answer came; a
// look-up dropped just then may still be answered, so the caller tells its
// own look-ups apart. Null when no helper takes it (the bound, or no thread
// could be started): the caller asks again later. answered must not throw.
std::shared_ptr<lookup> startReverse(const std::string& address, lookup::answerFunction answered);

// What a caller logs for a look-up that failed: "Could not resolve host
// address", or for one refused at the bound that too many names are being
// looked up at once. host, when not empty, is named in the text.
std::string failureText(const lookup& l, const std::string& host);

// Tests replace the blocking look-up with a stand-in; an empty function puts
// back socketOps::lookUpName (getaddrinfo, unless a test has put a stand-in
// in its place too). The function returns the dotted address,
// or empty and sets the error text. It may be called on several helper
// threads at once.
using resolveFunction = std::function<std::string(const std::string& host, std::string& error)>;
void setResolveFunction(resolveFunction fn);
// The same for reverse look-ups: the function takes the dotted address and
// returns its name. Empty puts back socketOps::addressToHostName.
void setReverseFunction(resolveFunction fn);

}  // namespace hostResolver
