/*
 * Drives the socket wrappers over real loopback connections, where the kernel itself supplies
 * refusals, full buffers, resets and a shortage of descriptors. The helpers set up those
 * conditions, and thrown() turns an exception into a text that can be compared. Most sockets are
 * held by fd, which closes them when the test ends, so a test that closes one by hand must clear
 * the holder. Timed sends work with the monotonic clock in microseconds, while their limit is
 * given in whole seconds.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "base/monotonicClock.h"
#include "base/socketOps.h"
#include "support/hostsFileLookUps.h"
#include "support/wallClock.h"

using namespace socketOps;

namespace {

// In microseconds, the unit of monotonicMicroseconds() and of the waits that sendDataTimed
// returns.
constexpr long long second = 1000000;

// Owns a descriptor for the length of a test.
struct fd {
    // -1 means nothing is owned. After closing v by hand, set it back to -1, or the destructor
    // closes the same number again, which may by then belong to another socket.
    int v = -1;
    fd() = default;
    explicit fd(int x) : v(x) {}
    // Copies are forbidden because two holders would each close the same number.
    fd(const fd&) = delete;
    fd& operator=(const fd&) = delete;
    ~fd() {
        if (v >= 0) ::close(v);
    }
};

// A listening socket on a free loopback port.
int listener(int& port, int backlog = 16) {
    // Binding to port 0 lets the kernel choose a free port, which getSockNameTHROW then reads
    // back. The caller owns the returned descriptor.
    const tSOCKET s = createTCPSocketTHROW();
    bindTHROW(s, 0, "127.0.0.1");
    listenTHROW(s, backlog);
    std::string addr;
    getSockNameTHROW(s, addr, port);
    return s;
}

// A port on which nothing listens (bound, then closed).
int closedPort() {
    int port = 0;
    // The holder closes the listener as the function returns, so a later connect to this port is
    // refused.
    fd s(listener(port));
    return port;
}

// Waits (bounded) until the socket is writable or has an error.
bool waitWritable(int s, int ms) {
    pollfd p{s, POLLOUT, 0};
    return ::poll(&p, 1, ms) > 0;
}

// Also true when the peer has closed or the socket has an error, since poll reports those unasked;
// false when the time runs out.
bool waitReadable(int s, int ms) {
    pollfd p{s, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
}

// A connected loopback pair, both ends non-blocking, with small buffers so
// that "full" comes after a few kilobytes.
struct connectedPair {
    fd client, server;
    connectedPair() {
        const int small = 4096;
        int port = 0;
        // The listener is needed only during construction. Closing it at the end does not touch
        // the connection already accepted.
        fd l(createTCPSocketTHROW());
        // Set before listen so the accepted socket starts with it.
        ::setsockopt(l.v, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        bindTHROW(l.v, 0, "127.0.0.1");
        listenTHROW(l.v, 4);
        std::string a;
        getSockNameTHROW(l.v, a, port);
        client.v = createTCPSocketTHROW();
        ::setsockopt(client.v, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        // This blocking connect returns before accept is called, because the kernel completes the
        // handshake for a queued connection. That is why one thread can set up both ends.
        connectTHROW(client.v, "127.0.0.1", port);
        int p = 0;
        server.v = acceptTHROW(l.v, a, p, false);
        // Switched only after the connect, which relies on blocking until the connection stands.
        setNonblockTHROW(client.v, true);
        setNonblockTHROW(server.v, true);
    }
    // Reads what has arrived (waiting a little for the first byte).
    size_t drain() {
        size_t total = 0;
        char buf[65536];
        // Silence for 200 ms counts as nothing more to read and gives 0.
        if (!waitReadable(server.v, 200)) return 0;
        for (;;) {
            const ssize_t n = ::recv(server.v, buf, sizeof buf, 0);
            // The server end does not block, so recv gives -1 once its buffer is empty; 0 means
            // that the client has closed.
            if (n <= 0) break;
            total += static_cast<size_t>(n);
        }
        return total;
    }
    // Reads until want bytes have come in all or nothing more arrives.
    size_t drainAll(size_t have, size_t want) {
        while (have < want) {
            const size_t n = drain();
            // Stops after one silent wait, so the result may be less than want; callers compare
            // the two.
            if (n == 0) break;
            have += n;
        }
        return have;
    }
};

// Raises the descriptor count of the process above 1100 for the test's life.
struct manyDescriptors {
    std::vector<int> held;
    rlimit saved{};
    manyDescriptors() {
        ::getrlimit(RLIMIT_NOFILE, &saved);
        rlimit r = saved;
        if (r.rlim_cur < 1400) {
            // The soft limit can go no higher than the hard one. Where that is too low, the loop
            // below runs out early and ok() returns false.
            r.rlim_cur = r.rlim_max < 1400 ? r.rlim_max : 1400;
            ::setrlimit(RLIMIT_NOFILE, &r);
        }
        for (;;) {
            // open hands out the lowest free number, so going on until one exceeds 1100 fills
            // every gap below it, and the next socket must get a higher number still.
            const int d = ::open("/dev/null", O_RDONLY);
            if (d < 0) break;
            held.push_back(d);
            if (d > 1100) break;
        }
    }
    bool ok() const { return !held.empty() && held.back() > 1100; }
    ~manyDescriptors() {
        for (int d : held) ::close(d);
        ::setrlimit(RLIMIT_NOFILE, &saved);
    }
};

// "(no error)" keeps a call that returned apart from one that threw an empty text, which several
// send tests expect. Only std::runtime_error and types derived from it are caught.
std::string thrown(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(no error)";
}

// Calls nonBlockConnectFinished until it stops reporting "still connecting".
int finishConnect(int s, std::string& error) {
    // 100 rounds of at most 20 ms bound the wait to about two seconds; a result of 1 then means
    // the connect never finished.
    for (int i = 0; i < 100; ++i) {
        const int r = nonBlockConnectFinished(s, error);
        if (r != 1) return r;
        waitWritable(s, 20);
    }
    return 1;
}

}  // namespace

TEST(SocketOps, CloseInvalidatesHandleOnce) {
    tSOCKET s = createTCPSocket();
    ASSERT_NE(s, cINVALID_SOCKET);
    // closeTCPSocket overwrites the handle, so the number is kept to ask the kernel whether the
    // descriptor was really closed.
    const int raw = s;
    closeTCPSocket(s);
    EXPECT_EQ(s, cINVALID_SOCKET);
    EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
    closeTCPSocket(s);  // nothing left to close
    EXPECT_EQ(s, cINVALID_SOCKET);
}

TEST(SocketOps, BindFailureTexts) {
    int port = 0;
    // Stays open for the whole test, so the port is taken and each bind in the table fails for the
    // same reason.
    fd l(listener(port));
    const std::string reason = errMsg(EADDRINUSE);
    const std::string p = std::to_string(port);
    struct Case {
        const char* name;
        std::function<void(int)> call;
        std::string text;
    } cases[] = {
        {"address and port", [&](int s) { bindTHROW(s, port, "127.0.0.1"); },
         "Could not bind to 127.0.0.1:" + p + " because " + reason},
        {"empty address has no colon", [&](int s) { bindTHROW(s, port, ""); },
         "Could not bind to " + p + " because " + reason},
        {"endpoint keeps the colon", [&](int s) { bindTHROW(s, endpoint("", port)); },
         "Could not bind to :" + p + " because " + reason},
        {"endpoint with address", [&](int s) { bindTHROW(s, endpoint("127.0.0.1", port)); },
         "Could not bind to 127.0.0.1:" + p + " because " + reason},
    };
    for (const auto& c : cases) {
        fd s(createTCPSocketTHROW());
        EXPECT_EQ(thrown([&] { c.call(s.v); }), c.text) << c.name;
    }
    fd s(createTCPSocketTHROW());
    // A name is no address: refused without a lookup, never the broadcast address.
    EXPECT_EQ(bind(s.v, port, "not.an.address"), cSOCKET_ERROR);
    EXPECT_EQ(errno, EINVAL);
    // Even a name that the hosts file would answer is refused: connect takes numeric addresses
    // only.
    EXPECT_EQ(connect(s.v, "localhost", port), cSOCKET_ERROR);
    EXPECT_EQ(errno, EINVAL);
}

TEST(SocketOps, AddressesOfBothEnds) {
    int port = 0;
    fd l(listener(port));
    fd c(createTCPSocketTHROW());
    connectTHROW(c.v, endpoint("127.0.0.1", port));
    endpoint peer;
    fd a(acceptTHROW(l.v, peer, true));
    ASSERT_GE(a.v, 0);
    EXPECT_EQ(peer.address, "127.0.0.1");
    endpoint mine, theirs;
    getSockNameTHROW(c.v, mine);
    getPeerNameTHROW(a.v, theirs);
    // The accepted socket's peer is the client's own local end, so both sides must name the same
    // address and port.
    EXPECT_EQ(theirs.toString(), mine.toString());
    EXPECT_EQ(peer.port, mine.port);

    // Unconnected: -1, and the outputs cleared first.
    fd u(createTCPSocketTHROW());
    std::string addr = "stale";
    int p = 99;
    EXPECT_EQ(getPeerName(u.v, addr, p), cSOCKET_ERROR);
    EXPECT_EQ(addr, "");
    EXPECT_EQ(p, 0);
    EXPECT_EQ(thrown([&] { getPeerNameTHROW(u.v, addr, p); }), errMsg(ENOTCONN));
    EXPECT_EQ(endpoint("", 8000).toString(), ":8000");
}

TEST(SocketOps, ConnectRefusedThrowsWithReason) {
    const int port = closedPort();
    fd s(createTCPSocketTHROW());
    EXPECT_EQ(thrown([&] { connectTHROW(s.v, "127.0.0.1", port); }),
              "Could not connect to 127.0.0.1:" + std::to_string(port) + " because " + errMsg(ECONNREFUSED));
}

TEST(SocketOps, NonBlockingConnectAboveOldDescriptorLimit) {
    // Must come before the sockets are made, so that they receive numbers above those it holds.
    manyDescriptors many;
    ASSERT_TRUE(many.ok()) << "could not open enough descriptors";
    int port = 0;
    fd l(listener(port));
    struct Case {
        const char* name;
        int port;
        // The result of nonBlockConnectFinished: 2 for connected, 0 for failed, with 1 standing
        // for still under way.
        int want;
        std::string error;
    } cases[] = {
        {"listening port", port, 2, "untouched"},
        {"closed port", closedPort(), 0, errMsg(ECONNREFUSED)},
    };
    for (const auto& c : cases) {
        fd s(createTCPSocketTHROW());
        // 1023 is the highest descriptor an fd_set of the usual size can hold, so a wait built on
        // select() could not serve this socket.
        ASSERT_GT(s.v, 1023) << c.name;
        setNonblockTHROW(s.v, true);
        const int r = connect(s.v, "127.0.0.1", c.port);
        // A connect over loopback may finish at once or report EINPROGRESS; both are fine here.
        ASSERT_TRUE(r == 0 || errno == EINPROGRESS) << c.name;
        // The text may be written only on failure, so the row that connects expects this value
        // back.
        std::string error = "untouched";
        EXPECT_EQ(finishConnect(s.v, error), c.want) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
    }
}

TEST(SocketOps, NonBlockingConnectStillUnderWay) {
    // A listener whose queue is full drops further handshakes, so a connect
    // to it stays under way.
    int port = 0;
    fd l(listener(port, 0));
    // Keeps the earlier sockets open, so that their connections go on filling the listener's
    // queue.
    std::vector<std::unique_ptr<fd>> fillers;
    bool pending = false;
    for (int i = 0; i < 8 && !pending; ++i) {
        auto s = std::make_unique<fd>(createTCPSocketTHROW());
        setNonblockTHROW(s->v, true);
        connect(s->v, "127.0.0.1", port);
        // Gives a handshake that can complete the time to do so; what is still connecting
        // afterwards is taken as held up by the full queue.
        waitWritable(s->v, 100);
        std::string error = "untouched";
        const int r = nonBlockConnectFinished(s->v, error);
        if (r == 1) {
            pending = true;
            EXPECT_EQ(error, "untouched");
        }
        fillers.push_back(std::move(s));
    }
    if (!pending) GTEST_SKIP() << "this kernel completed every handshake";
}

TEST(SocketOps, NonBlockConnectOnClosedDescriptor) {
    // A plain int and not an fd, because the test closes it at once and then uses the stale
    // number.
    int s = createTCPSocketTHROW();
    ::close(s);
    std::string error;
    EXPECT_EQ(nonBlockConnectFinished(s, error), 0);
    EXPECT_EQ(error, errMsg(EBADF));
}

TEST(SocketOps, TolerantAccept) {
    int port = 0;
    fd l(listener(port));
    setNonblockTHROW(l.v, true);
    std::string addr;
    int p = 0;
    // With nothing queued, the tolerant form returns a value to try again on, while the strict one
    // below throws the text of EAGAIN.
    EXPECT_EQ(acceptTHROW(l.v, addr, p, true), cACCEPT_RETRY);
    EXPECT_EQ(thrown([&] { acceptTHROW(l.v, addr, p, false); }), errMsg(EAGAIN));

    // Out of descriptors: a distinct result, no exception, the connection kept queued.
    fd c(createTCPSocketTHROW());
    connectTHROW(c.v, "127.0.0.1", port);
    // The connection must be in the queue before descriptors run out, or accept would report an
    // empty queue instead.
    ASSERT_TRUE(waitReadable(l.v, 2000));
    rlimit saved{};
    ::getrlimit(RLIMIT_NOFILE, &saved);
    // open returns the lowest free number, so all below it are in use. The limit is one more than
    // the highest number allowed: if this gives 7, a limit of 7 permits 0 to 6, all taken.
    int highest = ::open("/dev/null", O_RDONLY);
    ::close(highest);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(highest);  // no descriptor left to hand out
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    // Only stored here and checked after the limit is restored, so that the checks do not run
    // without descriptors.
    const int r = acceptTHROW(l.v, addr, p, true);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(r, cACCEPT_OUT_OF_DESCRIPTORS);
    // Succeeds without a new connect, which shows that the failed accept left the connection in
    // the queue.
    fd a(acceptTHROW(l.v, addr, p, true));
    EXPECT_GE(a.v, 0);

    // Any other error raises, tolerant or not.
    fd notListening(createTCPSocketTHROW());
    EXPECT_EQ(thrown([&] { acceptTHROW(notListening.v, addr, p, true); }),
              "Could not call accept() on socket because " + errMsg(EINVAL));
}

TEST(SocketOps, LookupsStayOnThisHost) {
    const hostsFileLookUps::systemLookUps real;
    struct Case {
        const char* host;
        int port;
        const char* want;
    } cases[] = {
        {"0.0.0.0", 0, ""},
        {"127.0.0.1", 8000, "127.0.0.1"},
        {"127.0.0.2", 0, "127.0.0.2"},
        {"localhost", 80, "127.0.0.1"},
    };
    for (const auto& c : cases) {
        std::string out = "stale";
        EXPECT_EQ(hostNameToAddress(out, c.host, c.port), 0) << c.host;
        EXPECT_EQ(out, c.want) << c.host;
        EXPECT_EQ(hostNameToAddressTHROW(c.host, c.port), c.want) << c.host;
    }
    std::string name;
    EXPECT_EQ(addressToHostName(endpoint("127.0.0.1", 8000), name), 0);
    EXPECT_FALSE(name.empty());
}

TEST(SocketOps, ErrorTexts) {
    EXPECT_EQ(errMsg(ECONNREFUSED), std::strerror(ECONNREFUSED));
    EXPECT_EQ(errorString(ECONNRESET), "err=" + std::string(std::strerror(ECONNRESET)) + "(" +
                                           std::to_string(ECONNRESET) + ")");
    // Both calls below report errno as it stands, so no failing socket call is needed.
    errno = EPIPE;
    EXPECT_EQ(lastErrMsg(), std::strerror(EPIPE));
    EXPECT_EQ(lastErrorCode(), EPIPE);
}

TEST(SocketOps, SetNonblockTogglesAndFailsOnBadDescriptor) {
    fd s(createTCPSocketTHROW());
    EXPECT_EQ(setNonblock(s.v, true), 0);
    EXPECT_TRUE(::fcntl(s.v, F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(setNonblock(s.v, false), 0);
    EXPECT_FALSE(::fcntl(s.v, F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(setNonblock(-1, true), -1);
    EXPECT_EQ(thrown([] { setNonblockTHROW(-1, true); }),
              "socketOps::setNonblockTHROW() - Could not get socket flags because " + errMsg(EBADF));
}

TEST(SendBuffer, FullSocketThenDrainedThenPeerGone) {
    connectedPair pair;
    outBuffer buf;
    // 256 KiB is far more than the small buffers of the pair hold, so the first call must stop
    // part of the way.
    buf.data.assign(256 << 10, 'x');
    // 0 means that data is left, and buf.sent marks where the next call goes on; 1 means that all
    // of it was handed over.
    EXPECT_EQ(sendBuffer(pair.client.v, buf), 0);
    EXPECT_GT(buf.sent, 0u);
    EXPECT_LT(buf.sent, buf.data.size());

    size_t received = 0;
    int result = 0;
    // Each round makes room at the receiving end, waits for it to show at the sender, and resumes
    // from buf.sent.
    for (int i = 0; i < 2000 && result == 0; ++i) {
        received += pair.drain();
        waitWritable(pair.client.v, 100);
        result = sendBuffer(pair.client.v, buf);
    }
    EXPECT_EQ(result, 1);
    EXPECT_EQ(buf.sent, buf.data.size());
    // A result of 1 says only that the kernel took the bytes. Some may still be on their way, so
    // the rest is collected before the totals are compared.
    EXPECT_EQ(pair.drainAll(received, buf.data.size()), buf.data.size());
    EXPECT_EQ(sendBuffer(pair.client.v, buf), 1);  // nothing left is done

    // The peer closes with data unread: a reset, then a socket error (never a signal).
    buf.data.assign(1000, 'y');
    buf.sent = 0;
    EXPECT_EQ(sendBuffer(pair.client.v, buf), 1);
    ::close(pair.server.v);
    pair.server.v = -1;
    buf.sent = 0;
    std::string err;
    // The reset may not have arrived at the first try, and a send can still succeed. Success is
    // turned into an empty text, so the loop repeats until an error is thrown.
    for (int i = 0; i < 50 && err.empty(); ++i) {
        err = thrown([&] { sendBuffer(pair.client.v, buf); });
        if (err == "(no error)") err.clear();
        buf.sent = 0;
        waitWritable(pair.client.v, 20);
    }
    EXPECT_EQ(err.rfind("Socket error ", 0), 0u) << err;
}

TEST(SendDataBuffer, BlockedSendAlwaysAsksToWait) {
    struct Case {
        const char* name;
        int limit;
    } cases[] = {{"with a limit", 30}, {"without a limit", 0}};
    for (const auto& c : cases) {
        connectedPair pair;
        std::vector<char> payload(256 << 10, 'z');
        const char* data = payload.data();
        unsigned int remaining = static_cast<unsigned>(payload.size());
        // Five seconds of the limit appear used up. As bytes do move in this call, the wait must
        // count anew: over 29 s for a limit of 30, where the old time would leave 25.
        long long last = monotonicMicroseconds() - 5 * second;
        const long long r = sendDataTimed(pair.client.v, data, remaining, last, "[x] ", c.limit, true);
        EXPECT_GE(r, 1) << c.name;
        EXPECT_LE(r, (c.limit > 0 ? c.limit : 1) * second) << c.name;
        if (c.limit > 0) {
            EXPECT_GT(r, (c.limit - 1) * second) << c.name << ": the wait counts from the progress";
        }
        EXPECT_GT(remaining, 0u) << c.name;
        // The pointer and the count must move together, or a resumed send would repeat or skip
        // bytes.
        EXPECT_EQ(data, payload.data() + (payload.size() - remaining)) << c.name;
        EXPECT_GE(last, monotonicMicroseconds() - second) << c.name << ": progress renews the last activity";

        // Drained, the rest goes out and the call reports 0.
        long long left = r;
        size_t received = 0;
        for (int i = 0; i < 2000 && left != 0; ++i) {
            received += pair.drain();
            waitWritable(pair.client.v, 100);
            left = sendDataTimed(pair.client.v, data, remaining, last, "[x] ", c.limit, true);
            EXPECT_NE(left, -1);
        }
        EXPECT_EQ(left, 0) << c.name;
        EXPECT_EQ(remaining, 0u) << c.name;
        EXPECT_EQ(pair.drainAll(received, payload.size()), payload.size()) << c.name;
    }
}

TEST(SendDataBuffer, FailureTexts) {
    connectedPair pair;
    const std::string prefix = "[DST 127.0.0.1:1 sid=1] ";
    auto attempt = [&](int s, unsigned int remaining, long long last, int limit, bool debug) {
        // The lambda takes the count and the time by value and makes its own pointer, so one
        // attempt cannot change the next.
        const char buf[8] = "abcdefg";
        const char* data = buf;
        return thrown([&] { sendDataTimed(s, data, remaining, last, prefix, limit, debug); });
    };
    const long long now = monotonicMicroseconds();
    const std::string timeoutStart = prefix + "Timeout waiting to send data (";
    const time_t wallNow = ::time(nullptr);
    // 31.5 seconds have passed against a limit of 30; the text shows whole seconds, hence the [31]
    // looked for below.
    const std::string timeout = attempt(pair.client.v, 5, now - 31 * second - 500000, 30, true);
    EXPECT_EQ(timeout.rfind(timeoutStart, 0), 0u) << timeout;
    // The last activity's wall-clock second and the whole seconds since.
    const time_t wallThen = ::time(nullptr);
    // The wall clock may enter a new second during the call, so the readings from before and after
    // it are both accepted.
    EXPECT_TRUE(timeout.find(" " + std::to_string(wallNow - 31) + "[31] )") != std::string::npos ||
                timeout.find(" " + std::to_string(wallThen - 31) + "[31] )") != std::string::npos)
        << timeout;
    EXPECT_EQ(timeout.substr(timeout.size() - 3), "] )");
    // The time-out is still raised with debug texts off, but its text is empty; "(no error)" would
    // mean that nothing was thrown.
    EXPECT_EQ(attempt(pair.client.v, 5, now - 31 * second, 30, false), "");
    // No limit: an old last activity is no time-out.
    EXPECT_EQ(attempt(pair.client.v, 5, now - 100000 * second, 0, true), "(no error)");

    // A call with no bytes to send ends as a closed remote socket.
    EXPECT_EQ(attempt(pair.client.v, 0, now, 30, true), prefix + "Remote socket closed while sending data");
    EXPECT_EQ(attempt(pair.client.v, 0, now, 30, false), "");

    // A valid descriptor that is no socket, so sending on it fails with ENOTSOCK.
    fd devnull(::open("/dev/null", O_WRONLY));
    EXPECT_EQ(attempt(devnull.v, 5, now, 30, true),
              prefix + "Socket error while waiting to send data. " + errorString(ENOTSOCK));
    EXPECT_EQ(attempt(devnull.v, 5, now, 30, false), "");

    // A peer that went away gives no text even with debug texts on.
    ::close(pair.server.v);
    pair.server.v = -1;
    std::string gone = "(no error)";
    // Repeated because sends may succeed until the peer's reset has come in.
    for (int i = 0; i < 50 && gone == "(no error)"; ++i) {
        gone = attempt(pair.client.v, 7, monotonicMicroseconds(), 30, true);
        waitWritable(pair.client.v, 20);
    }
    EXPECT_EQ(gone, "");
}

// The last byte sent late in one wall-clock second, the look early in the
// next: in whole seconds that is a limit of one, though much less passed.
// The send goes on, asks to be woken for what is really left, and times out
// once that has passed.
TEST(SendDataBuffer, LimitCountsFromTheLastByteItself) {
    connectedPair pair;
    std::vector<char> payload(256 << 10, 'z');
    const char* data = payload.data();
    unsigned int remaining = static_cast<unsigned>(payload.size());
    // Filled until the path to the peer takes nothing more, so that the
    // looks below move no byte.
    long long last = monotonicMicroseconds();
    // Three rounds in a row without a byte moved, 20 ms apart, count as full; one that moves data
    // starts the count again. The limit of 0 keeps this phase from timing out.
    for (int quiet = 0, i = 0; quiet < 3 && i < 200; ++i) {
        const unsigned int before = remaining;
        sendDataTimed(pair.client.v, data, remaining, last, "[x] ", 0, true);
        quiet = remaining == before ? quiet + 1 : 0;
        ::usleep(20000);
    }
    ASSERT_GT(remaining, 0u) << "the peer took everything: nothing blocks";
    wallClock::sleepUntilIntoSecond(900000);
    last = monotonicMicroseconds();  // the last byte, late in its second
    // A separate copy, because a send that moves a byte would renew last.
    const long long byte = last;
    wallClock::sleepUntilIntoSecond(50000);
    // About 150 ms after the last byte, though the wall clock's second has already changed.
    const long long look = monotonicMicroseconds();
    long long wait = 0;
    const std::string early = thrown([&] { wait = sendDataTimed(pair.client.v, data, remaining, last, "[x] ", 1, true); });
    // If a full second has really passed, a time-out would be right and the check below would
    // prove nothing.
    if (monotonicMicroseconds() - byte >= second) GTEST_SKIP() << "too slow here to tell";
    ASSERT_EQ(early, "(no error)");
    EXPECT_GE(wait, 1);
    if (last == byte) {
        // With 150 ms gone, at most 850 ms may be asked for. This holds only if no byte moved,
        // since progress starts the limit afresh.
        EXPECT_LE(wait, second - (look - byte));
    }
    ::usleep(static_cast<useconds_t>(wait));
    // The wait asked for has now been slept, so the same call must time out.
    const std::string late = thrown([&] { sendDataTimed(pair.client.v, data, remaining, last, "[x] ", 1, true); });
    EXPECT_EQ(late.rfind("[x] Timeout waiting to send data (", 0), 0u) << late;
    EXPECT_EQ(late.substr(late.size() > 5 ? late.size() - 5 : 0), "[1] )") << late;
}

namespace {
int limitOfTest() { return 30; }
bool debugOfTest() { return true; }
}  // namespace

TEST(SendDataBuffer, UsesInstalledSettings) {
    connectedPair pair;
    const long long now = monotonicMicroseconds();
    const char* data = "abc";
    unsigned int remaining = 3;
    // 40 seconds is past the limit of 30 in both the default and the installed settings, so only
    // the text can differ.
    long long stalled = now - 40 * second;
    // Default settings: 30 s, texts off.
    EXPECT_EQ(thrown([&] { sendDataBuffer(pair.client.v, data, remaining, stalled, "[p] "); }), "");
    // Takes pointers to functions, one for the limit in seconds and one for the debug switch.
    setSendDataSettings(&limitOfTest, &debugOfTest);
    EXPECT_EQ(thrown([&] { sendDataBuffer(pair.client.v, data, remaining, stalled, "[p] "); })
                  .rfind("[p] Timeout waiting to send data (", 0),
              0u);
    long long fresh = now;
    EXPECT_EQ(sendDataBuffer(pair.client.v, data, remaining, fresh, "[p] "), 0);
    EXPECT_EQ(remaining, 0u);
    // Null pointers bring the defaults back, as the empty text below confirms; otherwise the
    // settings would carry over into later tests.
    setSendDataSettings(nullptr, nullptr);
    EXPECT_EQ(thrown([&] { sendDataBuffer(pair.client.v, data, remaining, stalled, "[p] "); }), "");
}
