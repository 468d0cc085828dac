/*
 * Wraps the IPv4 socket calls in two layers: plain functions that return an error code and leave
 * the reason in errno, and THROW variants that turn that reason into an exception text. The second
 * layer reads errno right after the first returns, so nothing that may change it belongs in
 * between. Name look-ups go through replaceable function pointers held in atomics. The send
 * helpers work in steps: they send what the socket takes, record the progress in the caller's
 * variables and are called again for the rest.
 */
#include "base/socketOps.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "base/monotonicClock.h"
#include "base/stringUtil.h"

namespace socketOps {

namespace {

// False, with errno EINVAL, for a text that is no dotted address: no name
// lookup happens here, and such a text must not become the all-ones
// (broadcast) address that some stacks accept.
bool makeAddress(const std::string& address, int port, sockaddr_in& sa) {
    // The structure is zeroed first so that its padding holds no stray stack bytes when the system
    // reads it.
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    // An empty address stands for every local interface, which is what a listener without a
    // configured address binds to.
    if (address.empty()) {
        sa.sin_addr.s_addr = htonl(INADDR_ANY);
        return true;
    }
    if (::inet_aton(address.c_str(), &sa.sin_addr) == 0) {
        errno = EINVAL;
        return false;
    }
    return true;
}

std::string dotted(const in_addr& a) {
    char buf[INET_ADDRSTRLEN] = {0};
    return inet_ntop(AF_INET, &a, buf, sizeof buf) ? std::string(buf) : std::string();
}

void readAddress(const sockaddr_in& sa, std::string& address, int& port) {
    address = dotted(sa.sin_addr);
    port = ntohs(sa.sin_port);
}

// Runs an accept-like call that fills a socket address, and reads the
// address back when it succeeded.
template <class Call>
int withAddress(Call call, std::string& address, int& port) {
    // The address and port are written only on success; after a failure they keep what the caller
    // had in them.
    sockaddr_in sa;
    socklen_t len = sizeof sa;
    const int r = call(reinterpret_cast<sockaddr*>(&sa), &len);
    if (r != cSOCKET_ERROR) readAddress(sa, address, port);
    return r;
}

// Being noreturn, it can end a branch of a function that returns a value, as in the last case of
// acceptTHROW.
[[noreturn]] void fail(const std::string& text) { throwRuntimeError(text); }

}  // namespace

std::string endpoint::toString() const { return address + ":" + stringUtil::tos(port); }

tSOCKET createTCPSocket() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    // Any negative result becomes the one value that closeTCPSocket and createTCPSocketTHROW
    // compare with.
    return s < 0 ? cINVALID_SOCKET : s;
}

int bind(tSOCKET s, int port, const std::string& address) {
    sockaddr_in sa;
    // A text that is no address fails like the system call would, with errno set, so callers need
    // only one error path.
    if (!makeAddress(address, port, sa)) return cSOCKET_ERROR;
    return ::bind(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
}
int bind(tSOCKET s, const endpoint& ep) { return bind(s, ep.port, ep.address); }

int connect(tSOCKET s, const std::string& address, int port) {
    sockaddr_in sa;
    if (!makeAddress(address, port, sa)) return cSOCKET_ERROR;
    return ::connect(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
}
int connect(tSOCKET s, const endpoint& ep) { return connect(s, ep.address, ep.port); }

tSOCKET accept(tSOCKET listener, std::string& address, int& port) {
    return withAddress([listener](sockaddr* sa, socklen_t* len) { return ::accept(listener, sa, len); }, address, port);
}
tSOCKET accept(tSOCKET listener, endpoint& peer) { return accept(listener, peer.address, peer.port); }

// shutdown ends the connection itself, even while another descriptor for the same socket is open,
// such as one inherited by a child process; close alone would only drop this descriptor.
void closeSocket(tSOCKET s) {
    ::shutdown(s, SHUT_RDWR);
    ::close(s);
}

void closeTCPSocket(tSOCKET& s) {
    if (s == cINVALID_SOCKET) return;
    closeSocket(s);
    // Marking the variable makes a second call do nothing. Otherwise it could close an unrelated
    // descriptor that was given the same number since.
    s = cINVALID_SOCKET;
}

int setNonblock(tSOCKET s, bool on) {
    // The current flags are read first so that only O_NONBLOCK changes and the others stay set.
    const int flags = ::fcntl(s, F_GETFL, 0);
    if (flags == cSOCKET_ERROR) return -1;
    const int wanted = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return ::fcntl(s, F_SETFL, wanted) == cSOCKET_ERROR ? -1 : 0;
}

int lastErrorCode() { return errno; }

int getPeerName(tSOCKET s, std::string& address, int& port) {
    // Cleared up front, so a failed call leaves an empty address and port 0 and not the values of
    // an earlier peer.
    address.clear();
    port = 0;
    return withAddress([s](sockaddr* sa, socklen_t* len) { return ::getpeername(s, sa, len); }, address, port);
}
int getPeerName(tSOCKET s, endpoint& ep) { return getPeerName(s, ep.address, ep.port); }

int getSockName(tSOCKET s, std::string& address, int& port) {
    return withAddress([s](sockaddr* sa, socklen_t* len) { return ::getsockname(s, sa, len); }, address, port);
}
int getSockName(tSOCKET s, endpoint& ep) { return getSockName(s, ep.address, ep.port); }

namespace {

int systemNameLookUp(std::string& address, const std::string& host, int port) {
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_flags = AI_CANONNAME | AI_PASSIVE;
    // Restricting the answer to IPv4 is what makes the cast to sockaddr_in below valid.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    const std::string service = stringUtil::tos(port);
    addrinfo* res = nullptr;
    // Port 0 is passed as no service at all.
    const int code = ::getaddrinfo(host.c_str(), port ? service.c_str() : nullptr, &hints, &res);
    // Only the first address of the list is used, and the text is copied out before the list is
    // freed.
    if (code == 0 && res) address = dotted(reinterpret_cast<const sockaddr_in*>(res->ai_addr)->sin_addr);
    if (res) ::freeaddrinfo(res);
    return code;
}

int systemAddressLookUp(const std::string& address, int port, std::string& out) {
    addrinfo* res = nullptr;
    // The numeric text is first turned into a socket address, which getnameinfo then takes for the
    // reverse look-up.
    const int code = ::getaddrinfo(address.c_str(), stringUtil::tos(port).c_str(), nullptr, &res);
    if (code != 0 || !res) {
        if (res) ::freeaddrinfo(res);
        return code;
    }
    char name[NI_MAXHOST];
    std::memset(name, 0, sizeof name);
    // With flags 0, an address that has no name comes back in its numeric form and counts as a
    // success.
    const int nameCode = ::getnameinfo(res->ai_addr, res->ai_addrlen, name, sizeof name, nullptr, 0, 0);
    if (nameCode != 0) name[0] = 0;
    out = name;
    ::freeaddrinfo(res);
    return nameCode;
}

// Read on the resolver's helper threads while a test may swap them.
std::atomic<nameLookUp> gNameLookUp{systemNameLookUp};
std::atomic<addressLookUp> gAddressLookUp{systemAddressLookUp};

}  // namespace

void setLookUps(nameLookUp byName, addressLookUp byAddress) {
    // Null brings the system's own look-up back, so the stored pointers can be called without a
    // test.
    gNameLookUp.store(byName ? byName : systemNameLookUp);
    gAddressLookUp.store(byAddress ? byAddress : systemAddressLookUp);
}

int lookUpName(std::string& address, const std::string& host, int port) {
    // Emptied first, so a look-up that fails without writing anything can't leave an old address
    // behind.
    address.clear();
    return gNameLookUp.load()(address, host, port);
}

int hostNameToAddress(std::string& out, const std::string& host, int port) {
    const int code = lookUpName(out, host, port);
    // An answer starting with "0." names no host that can be connected to and is dropped, while
    // one starting with "10." is kept. The code stays 0 in that case, so success with an empty
    // result is possible and callers have to test for it.
    if (code != 0 || out.rfind("0.", 0) == 0) out.clear();
    return code;
}

std::string hostNameToAddress(const std::string& host, int port) {
    std::string out;
    hostNameToAddress(out, host, port);
    return out;
}

int addressToHostName(const std::string& address, int port, std::string& out) {
    return gAddressLookUp.load()(address, port, out);
}
int addressToHostName(const endpoint& ep, std::string& out) { return addressToHostName(ep.address, ep.port, out); }

std::string lookupErrMsg(int code) {
    // This code says that the real reason is in errno, so the text must be asked for before
    // another call changes it.
    if (code == EAI_SYSTEM) return lastErrMsg();
    const char* t = ::gai_strerror(code);
    return t && *t ? std::string(t) : "error code " + stringUtil::tos(code);
}

std::string errMsg(int code) {
    char buf[256] = {0};
    // GNU strerror_r: the text may be returned without touching buf.
    const char* t = ::strerror_r(code, buf, sizeof buf);
    if (t && *t) return t;
    return "error code " + stringUtil::tos(code);
}

std::string lastErrMsg() { return errMsg(errno); }

// On Linux, code 32 gives "err=Broken pipe(32)".
std::string errorString(int code) { return "err=" + errMsg(code) + "(" + stringUtil::tos(code) + ")"; }

// Tells how a non-blocking connect stands: 1 while it is under way, 2 when connected, 0 when it
// failed. Only the last sets error.
int nonBlockConnectFinished(tSOCKET s, std::string& error) {
    // poll, not select: descriptors above FD_SETSIZE are common here.
    try {
        pollfd p;
        p.fd = s;
        p.events = POLLIN | POLLOUT | POLLPRI;
        p.revents = 0;
        // The time-out of 0 makes this a mere look at the state, so it never holds up the calling
        // thread.
        const int r = ::poll(&p, 1, 0);
        if (r == 0) return 1;
        if (r < 0) {
            error = lastErrMsg();
            return 0;
        }
        // Tested first, because a descriptor that is not open has no pending error to ask for.
        if (p.revents & POLLNVAL) {
            error = errMsg(EBADF);
            return 0;
        }
        if (p.revents & POLLPRI) {
            error = "Connection failure.";
            return 0;
        }
        if (p.revents & (POLLIN | POLLOUT | POLLERR | POLLHUP)) {
            int pending = 0;
            socklen_t len = sizeof pending;
            // A socket becomes writable after a failed connect as well as after a good one; only
            // SO_ERROR tells them apart. Reading it also clears it, so the reason is available
            // once.
            if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &pending, &len) == cSOCKET_ERROR) {
                error = lastErrMsg();
                return 0;
            }
            if (pending == 0) return 2;
            error = errMsg(pending);
            return 0;
        }
        error = "Impossible connection failure.";
        return 0;
    } catch (...) {
        error = "Impossible connection failure.";
        return 0;
    }
}

// Returns 1 when everything is sent and 0 when the socket is full. The position is kept in
// buffer.sent: if 600 of 1000 bytes go out and the socket then refuses more, the next call starts
// at byte 600. An empty buffer returns 1 without a send.
int sendBuffer(tSOCKET s, outBuffer& buffer) {
    while (buffer.sent < buffer.data.size()) {
        // MSG_NOSIGNAL: a peer that went away is an EPIPE here, never a signal.
        const ssize_t n = ::send(s, buffer.data.data() + buffer.sent, buffer.data.size() - buffer.sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
            fail("Socket error " + stringUtil::tos(errno));
        }
        if (n == 0) fail("Connection closed by peer");
        buffer.sent += static_cast<size_t>(n);
    }
    return 1;
}

// Returns 0 when all is sent, otherwise the microseconds the caller may wait before it tries
// again. data, remaining and lastActivity are moved on with each accepted piece, so the same
// variables must be passed next time. remaining has to be above 0 on entry, because a send of
// nothing returns 0, which is read here as a closed connection.
long long sendDataTimed(tSOCKET s, const char*& data, unsigned int& remaining, long long& lastActivity,
                        const uniString::utf8& logPrefix, int timeLimitSeconds, bool debugTexts) {
    const long long limit = timeLimitSeconds * 1000000LL;
    const long long idle = monotonicMicroseconds() - lastActivity;
    // Without debugTexts the exception is still thrown, but with an empty text.
    auto failWith = [&](const std::string& text) { throwRuntimeError(debugTexts ? logPrefix + text : uniString::utf8()); };
    // The limit is on idle time and not on the whole transfer: every accepted piece renews
    // lastActivity. A limit of 0 or less switches the check off.
    if (timeLimitSeconds > 0 && idle >= limit) {
        const idleStamps at = idleStampsFor(idle);
        failWith("Timeout waiting to send data (" + stringUtil::tos(at.now) + " " + stringUtil::tos(at.last) + "[" +
                 stringUtil::tos(at.seconds) + "] )");
    }
    for (;;) {
        const ssize_t n = ::send(s, data, remaining, MSG_NOSIGNAL);
        if (n == 0) failWith("Remote socket closed while sending data");
        if (n < 0) {
            // Saved at once, since building the message below may change errno.
            const int code = lastErrorCode();
            if (code == EAGAIN || code == EWOULDBLOCK) {
                // A blocked send is never "finished": the wait is at least a
                // microsecond, and a second without a time limit.
                if (timeLimitSeconds <= 0) return 1000000;
                // The clock is read again because time has passed since entry. With a limit of 30
                // seconds and the last activity 12 seconds ago, 18000000 is returned.
                const long long left = limit - (monotonicMicroseconds() - lastActivity);
                return left < 1 ? 1 : left;
            }
            // A peer that went away is not worth a line.
            if (code == ECONNABORTED || code == ECONNRESET || code == EPIPE) throwRuntimeError(std::string());
            failWith("Socket error while waiting to send data. " + errorString(code));
        }
        // Checked before the subtraction, which would wrap the unsigned count round to a huge
        // number.
        if (static_cast<size_t>(n) > remaining) failWith("Impossible socket error. Sent more than requested.");
        data += n;
        remaining -= static_cast<unsigned int>(n);
        lastActivity = monotonicMicroseconds();
        if (remaining == 0) return 0;
    }
}

namespace {

// These defaults hold until setSendDataSettings is called: 30 seconds and no texts.
int defaultTimeLimit() { return 30; }
bool defaultDebugTexts() { return false; }

// Functions are stored instead of values, so a setting that changes while the program runs takes
// effect at the next send.
std::atomic<int (*)()> gSendTimeLimit{&defaultTimeLimit};
std::atomic<bool (*)()> gSendDebugTexts{&defaultDebugTexts};

}  // namespace

void setSendDataSettings(int (*timeLimitSeconds)(), bool (*debugTexts)()) {
    gSendTimeLimit = timeLimitSeconds ? timeLimitSeconds : &defaultTimeLimit;
    gSendDebugTexts = debugTexts ? debugTexts : &defaultDebugTexts;
}

tSOCKET createTCPSocketTHROW() {
    const tSOCKET s = createTCPSocket();
    if (s == cINVALID_SOCKET)
        fail("socketOps::createTCPSocketTHROW() - Could not create socket because " + lastErrMsg());
    return s;
}

int setNonblockTHROW(tSOCKET s, bool on) {
    const int r = setNonblock(s, on);
    if (r == -1) fail("socketOps::setNonblockTHROW() - Could not get socket flags because " + lastErrMsg());
    return r;
}

int bindTHROW(tSOCKET s, int port, const std::string& address) {
    const int r = bind(s, port, address);
    if (r == cSOCKET_ERROR)
        fail("Could not bind to " + (address.empty() ? std::string() : address + ":") + stringUtil::tos(port) +
             " because " + lastErrMsg());
    return r;
}

int bindTHROW(tSOCKET s, const endpoint& ep) {
    const int r = bind(s, ep);
    if (r == cSOCKET_ERROR) fail("Could not bind to " + ep.toString() + " because " + lastErrMsg());
    return r;
}

int listenTHROW(tSOCKET s, int backlog) {
    const int r = ::listen(s, backlog);
    if (r == cSOCKET_ERROR) fail("Could not call listen() on socket because " + lastErrMsg());
    return r;
}

int connectTHROW(tSOCKET s, const std::string& address, int port) {
    const int r = connect(s, address, port);
    if (r == cSOCKET_ERROR)
        fail("Could not connect to " + address + ":" + stringUtil::tos(port) + " because " + lastErrMsg());
    return r;
}
int connectTHROW(tSOCKET s, const endpoint& ep) { return connectTHROW(s, ep.address, ep.port); }

tSOCKET acceptTHROW(tSOCKET listener, std::string& address, int& port, bool tolerant) {
    const tSOCKET r = accept(listener, address, port);
    if (r != cSOCKET_ERROR) return r;
    // Kept in a variable because later calls may overwrite errno before the message is built.
    const int code = errno;
    // An intolerant caller gets an exception for every failure, including the passing ones sorted
    // out below.
    if (!tolerant) fail(errMsg(code));
    switch (code) {
        case ECONNABORTED:
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        // Compiled only where the two values differ, since equal case labels would not compile.
        case EWOULDBLOCK:
#endif
        case EINTR:
        case EPROTO:
            // These concern one connection or one moment and leave the listener usable, so the
            // caller can simply accept again.
            return cACCEPT_RETRY;
        case EMFILE:
        case ENFILE:
            // Reported apart from a plain retry: the process or the system has no descriptor left,
            // and an immediate new try would fail the same way until one is closed.
            return cACCEPT_OUT_OF_DESCRIPTORS;
        default:
            fail("Could not call accept() on socket because " + errMsg(code));
    }
}
tSOCKET acceptTHROW(tSOCKET listener, endpoint& peer, bool tolerant) {
    return acceptTHROW(listener, peer.address, peer.port, tolerant);
}

int getPeerNameTHROW(tSOCKET s, std::string& address, int& port) {
    const int r = getPeerName(s, address, port);
    if (r == cSOCKET_ERROR) fail(lastErrMsg());
    return r;
}
int getPeerNameTHROW(tSOCKET s, endpoint& ep) { return getPeerNameTHROW(s, ep.address, ep.port); }

int getSockNameTHROW(tSOCKET s, std::string& address, int& port) {
    const int r = getSockName(s, address, port);
    if (r == cSOCKET_ERROR) fail(lastErrMsg());
    return r;
}
int getSockNameTHROW(tSOCKET s, endpoint& ep) { return getSockNameTHROW(s, ep.address, ep.port); }

std::string hostNameToAddressTHROW(const std::string& host, int port) {
    std::string out;
    const int code = hostNameToAddress(out, host, port);
    // Only the code decides, so an answer dropped for starting with "0." comes back as an empty
    // string and not as an exception.
    if (code != 0) fail(lookupErrMsg(code));
    return out;
}

int addressToHostNameTHROW(const std::string& address, int port, std::string& out) {
    const int code = addressToHostName(address, port, out);
    // Look-up codes are not errno values, which is why the text comes from lookupErrMsg and not
    // from lastErrMsg.
    if (code != 0) fail(lookupErrMsg(code));
    return code;
}
int addressToHostNameTHROW(const endpoint& ep, std::string& out) { return addressToHostNameTHROW(ep.address, ep.port, out); }

}  // namespace socketOps

long long sendDataBuffer(socketOps::tSOCKET s, const char*& data, unsigned int& remaining, long long& lastActivity,
                         const uniString::utf8& logPrefix) {
    // Both settings are fetched anew for each call; the pointers are never null, because the
    // setter puts the defaults in place of null.
    return socketOps::sendDataTimed(s, data, remaining, lastActivity, logPrefix, socketOps::gSendTimeLimit.load()(),
                                    socketOps::gSendDebugTexts.load()());
}
