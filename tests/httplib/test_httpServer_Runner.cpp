// The library's server in process, driven by the library's own client and by
// raw sockets: handler kinds, keep-alive, the runner's listener list, and
// stopping with work still in flight.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "httplib/httpClient_Runner.h"
#include "httplib/httpServer_Runner.h"
#include "support/processWatch.h"

namespace {

using listenerPtr = httpServer_Runner::listenerPtr;

// The tests bind to port 0 and let the system choose, so the real port has to be read back from
// the socket.
int portOf(const listenerPtr& l) {
    socketOps::endpoint e;
    l->getSocketName(e);
    return e.port;
}

// A blocking socket connected to the loopback port, -1 when refused; with
// receiveBuffer, a receive buffer that small (set before the connect, where
// it bounds the window); with from, from that loopback address.
int rawConnect(int port, int receiveBuffer = 0, const char* from = nullptr) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receiveBuffer > 0) ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    // The port of the own address stays 0, so the system picks one and several sockets can come
    // from the same address.
    if (from) {
        sockaddr_in own{};
        own.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &own.sin_addr);
        if (::bind(s, reinterpret_cast<sockaddr*>(&own), sizeof own) != 0) {
            ::close(s);
            return -1;
        }
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The caller owns the returned socket and has to close it.
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return s;
    ::close(s);
    return -1;
}

// Neither a send nor a receive on the socket waits longer than this.
void limitWaits(int s, int seconds) {
    // A wait that runs out makes the call return -1, which askAndGet and closedByServer both
    // report as false.
    timeval t{seconds, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
}

// Sends a request and reads until the text comes; false on a close or the
// socket's time-out.
bool askAndGet(int s, const std::string& request, const std::string& text) {
    // A short send counts as failure, so the requests passed here should be small.
    if (::send(s, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return false;
    std::string got;
    char buf[4096];
    // The text may arrive split over several receives, so the search covers everything read so
    // far. Ask for the end of the reply: bytes that come after the text can stay unread and would
    // mislead closedAlready later.
    while (got.find(text) == std::string::npos) {
        const ssize_t n = ::recv(s, buf, sizeof buf, 0);
        if (n <= 0) return false;
        got.append(buf, static_cast<size_t>(n));
    }
    return true;
}

// Whether the server closed the socket, waiting as long as its wait limit.
bool closedByServer(int s) {
    char b;
    const ssize_t n = ::recv(s, &b, 1, 0);
    // A server that closes with input still unread causes a reset instead of an orderly end, so
    // both count as closed. A time-out does not, nor does a byte of a reply.
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

// Whether the server has closed the socket by now.
bool closedAlready(int s) {
    // A zero wait only asks for the present state. Unread reply bytes also make the socket
    // readable, so this holds only for a socket whose replies have been read to the end.
    pollfd p{s, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

// Each request is 28 bytes: 17 for the request line, 9 for the Host line and 2 for the blank line.
std::string pipelined(int requests) {
    std::string out;
    for (int i = 0; i < requests; ++i) out += "GET /t HTTP/1.1\r\nHost: h\r\n\r\n";
    return out;
}

using processWatch::eventually;

// Answers every queued request of a listener with its method, path, query,
// body and peer port until stopped.
class application {
public:
    // The thread starts inside the initializer list and uses listener_ and stop_ at once. Members
    // are built in the order they are declared, so thread_ has to stay the last one.
    explicit application(listenerPtr l) : listener_(l), thread_([this] { serve(); }) {}
    ~application() {
        stop_ = true;
        thread_.join();
    }

private:
    void serve() {
        while (!stop_) {
            // The wait gives up after 20 ms so that a stop is noticed. After a wake-up the queue
            // is popped until it gives null, so several requests that were queued together are all
            // answered.
            if (WaitForSingleObject(listener_->requestEvent, 20) != 1) continue;
            while (refPtr<httpServer_RequestEntry> r = listener_->popRequest()) {
                std::string out = r->method + " " + r->path;
                for (const auto& [n, v] : r->query) out += " " + n + "=" + v;
                out += " peer=" + std::to_string(r->peerPort) + " body=" + r->body;
                r->respond(out.data(), static_cast<int>(out.size()), "text/plain");
            }
        }
    }
    listenerPtr listener_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Google Test builds a new fixture for each test, so each one starts with its own runner and a
// listener without handlers. The members depend on each other from top to bottom and have to keep
// this order: the limit, the runner, its listener, the listener's port.
struct serverFixture : ::testing::Test {
    int stopLimit = 200000;
    httpServer_Runner runner{stopLimit};
    listenerPtr listener = runner.createListener(socketOps::endpoint("127.0.0.1", 0), {}, {});
    int port = portOf(listener);
};

// Sends one request on the given connection and waits for the reply. The port has to be the
// connection's own, since the two are compared when the request is queued. A failure or ten
// seconds without an answer comes out as an exception.
refPtr<httpClient_RequestResponseEntry> fetch(httpClient_Connection& c, int port, const std::string& method,
                                              const std::string& path, const std::string& body = "",
                                              const urlParts::queryPairs& query = {}) {
    urlParts url;
    url.scheme = "http";
    url.host = "127.0.0.1";
    url.port = std::to_string(port);
    url.path = path;
    url.query = query;
    refPtr<httpClient_Request> r(new httpClient_Request(url, method));
    r->body = body;
    r->timeoutMs = 10000;
    refPtr<httpClient_RequestResponseEntry> reply;
    r->perform(reply, c);
    return reply;
}

// One kept connection goes through the queue, text, callback and file handlers in turn. Queued
// requests are answered by the application object's thread, the others by the server itself.
TEST_F(serverFixture, libraryClientAgainstLibraryServer) {
    listener->addQueueHandler("/q", 7);
    listener->addTextHandler("/t", "text/plain", "");
    // Static because the callback has no captures to reach a local through.
    static std::atomic<int> calls{0};
    listener->addCallbackHandler("/cb", [](refPtr<httpServer_RequestEntry> r) {
        // Calls 1 to 3 return false and leave the request pending; call 4 stores the response and
        // returns true.
        if (++calls < 4) return false;
        r->response = httpServer_okResponse("text/plain", "four", 4);
        return true;
    }, 0);
    // mkstemp writes the final name over the X characters, so this has to be a writable array.
    char path[] = "/tmp/httplibFileXXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "file bytes", 10), 10);
    close(fd);
    listener->addFileHandler("/f", "application/x-test", path);
    listener->addFileHandler("/gone", "text/plain", "/nonexistent/file");
    application app(listener);

    httpClient_Runner clients{httpClient_RunnerTiming()};
    auto c = clients.createConnection(httpClient_Endpoint("127.0.0.1", port));
    auto first = fetch(*c, port, "POST", "/q", "payload", {{"x", "1"}, {"y", "A"}});
    // Cuts "peer=" and the port out of the reply, since the client's port is not known beforehand.
    const std::string peer = first->body.substr(first->body.find("peer="), first->body.find(" body") - first->body.find("peer="));
    EXPECT_EQ(first->body, "POST /q x=1 y=A " + peer + " body=payload");
    auto second = fetch(*c, port, "GET", "/q");
    // The trailing space keeps a port from matching the start of a longer one, such as 5000 in
    // 50001.
    EXPECT_NE(second->body.find(peer + " "), std::string::npos) << "kept alive: the same peer port";

    // An empty text is a valid answer: the reply has a length of 0 and is not taken for a missing
    // handler.
    auto empty = fetch(*c, port, "GET", "/t");
    EXPECT_EQ(empty->body, "");
    EXPECT_EQ(empty->headers["Content-Length"], "0");
    EXPECT_EQ(fetch(*c, port, "GET", "/cb")->body, "four");
    // One request drew exactly four calls, none of them after the answer.
    EXPECT_EQ(calls, 4);
    auto file = fetch(*c, port, "GET", "/f");
    EXPECT_EQ(file->body, "file bytes");
    EXPECT_EQ(file->headers["Content-Type"], "application/x-test");
    // A file that cannot be opened, an unknown path and a known path with a slash added get the
    // same 404 page. Paths are thus matched exactly: "/q/" is not "/q".
    for (const char* missing : {"/gone", "/nothing", "/q/"}) {
        auto r = fetch(*c, port, "GET", missing);
        EXPECT_EQ(r->statusCode, 404) << missing;
        EXPECT_EQ(r->body.size(), 90u);
    }
    clients.removeConnection(c);
    unlink(path);
}

// The callback refuses until the test sets ready. In the meantime a second connection has to get
// five answers, which works only if the server returns to its other connections between two calls
// of the callback.
TEST_F(serverFixture, aCallbackThatKeepsSayingNoStarvesNobody) {
    static std::atomic<bool> ready{false};
    static std::atomic<int> asked{0};
    listener->addCallbackHandler("/slow", [](refPtr<httpServer_RequestEntry> r) {
        ++asked;
        if (!ready) return false;
        r->response = httpServer_okResponse("text/plain", "at last", 7);
        return true;
    }, 0);
    listener->addTextHandler("/t", "text/plain", "quick");
    httpClient_Runner clients{httpClient_RunnerTiming()};
    auto slow = clients.createConnection(httpClient_Endpoint("127.0.0.1", port));
    std::string slowBody;
    std::thread waiter([&] {
        refPtr<httpClient_Request> r(new httpClient_Request("127.0.0.1", port, "/slow"));
        r->perform(slowBody, *slow);
    });
    while (asked == 0) usleep(1000);
    // From here on the slow request is known to be pending in the server.
    auto quick = clients.createConnection(httpClient_Endpoint("127.0.0.1", port));
    for (int i = 0; i < 5; ++i) EXPECT_EQ(fetch(*quick, port, "GET", "/t")->body, "quick");
    ready = true;
    // slowBody is written on the waiter's thread and may be read only after this join.
    waiter.join();
    EXPECT_EQ(slowBody, "at last");
    clients.removeConnection(quick);
    clients.removeConnection(slow);
}

// One client always has further requests waiting, so a server that worked through a connection's
// input until none was left would never reach another client.
TEST_F(serverFixture, aPipeliningClientDoesNotHoldTheThread) {
    listener->addTextHandler("/t", "text/plain", "quick");
    // A client that sends requests without pause and reads every reply.
    const int pipeliner = rawConnect(port);
    ASSERT_GE(pipeliner, 0);
    std::atomic<bool> stop{false};
    std::atomic<size_t> replyBytes{0};
    // 2000 requests of 28 bytes, 56000 bytes for each send.
    const std::string batch = pipelined(2000);
    std::thread writer([&] {
        while (!stop && ::send(pipeliner, batch.data(), batch.size(), MSG_NOSIGNAL) > 0) {
        }
    });
    // The replies have to be drained, or the server could not send any more and would stop reading
    // this client's requests, which would take away the load.
    std::thread reader([&] {
        char buf[65536];
        ssize_t n;
        while (!stop && (n = ::recv(pipeliner, buf, sizeof buf, 0)) > 0) replyBytes += static_cast<size_t>(n);
    });
    ASSERT_TRUE(eventually([&] { return replyBytes > 0; }));
    // Meanwhile a second client asks once.
    const int other = rawConnect(port);
    // Starvation shows up as a failed check after ten seconds instead of a test that hangs.
    limitWaits(other, 10);
    EXPECT_TRUE(askAndGet(other, "GET /t HTTP/1.1\r\nHost: h\r\n\r\n", "quick"))
        << "no reply while the first client pipelines";
    ::close(other);
    // The flag alone would not wake a thread blocked in send or receive; the shutdown that follows
    // makes both calls return, so the joins can finish.
    stop = true;
    ::shutdown(pipeliner, SHUT_RDWR);
    writer.join();
    reader.join();
    ::close(pipeliner);
}

TEST_F(serverFixture, aClientThatReadsNoRepliesGetsLittleOfItsInputRead) {
    listener->addTextHandler("/t", "text/plain", "quick");
    // A small receive buffer fills after a few replies, and from then on the server cannot get rid
    // of its output.
    const int s = rawConnect(port, 4096);
    ASSERT_GE(s, 0);
    // Once the server stops reading, the writer's send blocks; after five seconds it fails and the
    // writer returns.
    limitWaits(s, 5);
    // Half a megabyte of requests, none of whose replies is read.
    const std::string batch = pipelined(20000);
    std::thread writer([&] {
        for (size_t sent = 0; sent < batch.size();) {
            const ssize_t n = ::send(s, batch.data() + sent, batch.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<size_t>(n);
        }
    });
    // The requests are read only as they are answered: a line at a time,
    // one receive ahead at most.
    size_t most = 0;
    // Samples for about 1.5 seconds and keeps the largest value. The 560000 bytes of requests are
    // well above the 64 KiB allowed, so a server that read ahead freely would be noticed.
    for (int i = 0; i < 300; ++i) {
        most = std::max(most, listener->bufferedInputBytes());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_LE(most, 64u * 1024) << "the input of requests not yet answered";
    ::shutdown(s, SHUT_RDWR);
    writer.join();
    ::close(s);
}

namespace notices {
std::mutex lock;
// Shared by the tests of this file and not emptied between them. A test that waits for a notice
// therefore needs a text that no earlier test can have produced, for instance through different
// limits.
std::vector<std::string> told;
void collect(const std::string& text) {
    std::lock_guard<std::mutex> hold(lock);
    told.push_back(text);
}
bool has(const std::string& text) {
    std::lock_guard<std::mutex> hold(lock);
    // Compares whole notices, so the wording and the numbers in them are part of what the tests
    // fix.
    return std::find(told.begin(), told.end(), text) != told.end();
}
}  // namespace notices

// Twelve clients meet a bound of eight, then those that got in send far more than the shared input
// limit allows. The listener has to close some of them, keep its total within the limit throughout
// and return to zero once they are gone.
TEST_F(serverFixture, theListenerBoundsItsConnectionsAndTheInputTheyHold) {
    httpServer_Limits limits;
    limits.maxConnections = 8;
    // Equal to the overall bound, so with a single client address the share per address is what
    // refuses, and the notice says so.
    limits.maxConnectionsPerAddress = 8;
    limits.maxBufferedBytes = 256 * 1024;
    listener->setLimits(limits);
    listener->setNoticeCallback(notices::collect);
    listener->addTextHandler("/t", "text/plain", "quick");

    std::vector<int> clients;
    for (int i = 0; i < 12; ++i) {
        clients.push_back(rawConnect(port));
        // Refused clients connect as well: the system completes the connection before the server
        // decides to close it.
        ASSERT_GE(clients.back(), 0);
        limitWaits(clients.back(), 5);
    }
    EXPECT_TRUE(eventually(
        [] { return notices::has("Refused a connection from 127.0.0.1: it holds its share of 8 connections"); }));
    EXPECT_EQ(listener->connectionCount(), 8u);

    // Each sends a head of 30 header lines of 8000 bytes and never ends it:
    // far more than the listener may hold for all of them.
    std::string head = "GET /t HTTP/1.1\r\nHost: h\r\n";
    // "X-Pad: ", 7991 letters and the line break make 8000 bytes. Thirty lines come to 240000
    // bytes per client, so the 262144 bytes allowed in total hardly hold more than one client's
    // head.
    for (int i = 0; i < 30; ++i) head += "X-Pad: " + std::string(7991, 'p') + "\r\n";
    std::atomic<bool> sending{true};
    size_t most = 0;
    // Samples every millisecond while the heads are being sent, to catch a peak that a check at
    // the end would miss. The result is read only after the join.
    std::thread watcher([&] {
        while (sending) {
            most = std::max(most, listener->bufferedInputBytes());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    for (int c : clients) {
        for (size_t sent = 0; sent < head.size();) {
            const ssize_t n = ::send(c, head.data() + sent, head.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;  // refused, or closed to make room
            sent += static_cast<size_t>(n);
        }
    }
    EXPECT_TRUE(eventually([] {
        return notices::has(
            "Closed a connection from 127.0.0.1: the connections hold 262144 bytes of unanswered input");
    }));
    sending = false;
    watcher.join();
    EXPECT_LE(most, limits.maxBufferedBytes);
    EXPECT_LE(listener->bufferedInputBytes(), limits.maxBufferedBytes);

    // Once they are gone, everything they held is given back and a new
    // client is served.
    for (int c : clients) ::close(c);
    EXPECT_TRUE(eventually([&] { return listener->connectionCount() == 0; }));
    EXPECT_EQ(listener->bufferedInputBytes(), 0u);
    const int fresh = rawConnect(port);
    limitWaits(fresh, 10);
    EXPECT_TRUE(askAndGet(fresh, "GET /t HTTP/1.1\r\nHost: h\r\n\r\n", "quick"));
    ::close(fresh);
}

// Follows the listener through three decisions: an address at its share is refused, a full
// listener drops the connection idle longest, and with no idle connection the newcomer is refused.
// The steps build on each other, and the counts and notices hold only in this order.
TEST_F(serverFixture, oneAddressHoldsItsShareAndTheLongestIdleMakesRoomForANewcomer) {
    httpServer_Limits limits;
    limits.maxConnections = 8;
    limits.maxConnectionsPerAddress = 4;
    listener->setLimits(limits);
    listener->setNoticeCallback(notices::collect);
    listener->addTextHandler("/t", "text/plain", "quick");
    const std::string ask = "GET /t HTTP/1.1\r\nHost: h\r\n\r\n";
    std::vector<int> all;
    // Opens a client from the given loopback address and notes it in all, so that the end of the
    // test can close every socket, the refused ones included.
    auto open = [&](const char* from) {
        const int s = rawConnect(port, 0, from);
        EXPECT_GE(s, 0) << from;
        limitWaits(s, 10);
        all.push_back(s);
        return s;
    };

    // One address holds its share, idle; what more it opens is refused...
    std::vector<int> a;
    for (int i = 0; i < 6; ++i) a.push_back(open("127.0.0.1"));
    EXPECT_TRUE(closedByServer(a[4]));
    EXPECT_TRUE(closedByServer(a[5]));
    EXPECT_TRUE(notices::has("Refused a connection from 127.0.0.1: it holds its share of 4 connections"));
    // ...while another address is served.
    const int b = open("127.0.0.2");
    EXPECT_TRUE(askAndGet(b, ask, "quick"));
    // Four from the first address and one from the second.
    EXPECT_EQ(listener->connectionCount(), 5u);

    // Served now, the first is no longer the one idle longest.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Moves a[0] to the back of the idle order, which leaves a[1] as the one idle longest. The
    // pause before it keeps their times apart.
    EXPECT_TRUE(askAndGet(a[0], ask, "quick"));
    // a[1] is left out because it is the one expected to go. With the three opened next, the
    // listener holds 4 + 1 + 3 = 8.
    std::vector<int> held = {a[0], a[2], a[3], b};
    for (const char* from : {"127.0.0.2", "127.0.0.2", "127.0.0.3"}) held.push_back(open(from));
    EXPECT_TRUE(eventually([&] { return listener->connectionCount() == 8; }));

    // Past the overall bound the connection idle longest goes, not the newcomer.
    const int newcomer = open("127.0.0.4");
    // Being served shows that the newcomer was kept; the close of a[1] paid for its place.
    EXPECT_TRUE(askAndGet(newcomer, ask, "quick"));
    EXPECT_TRUE(closedByServer(a[1]));
    EXPECT_TRUE(notices::has(
        "Closed the connection idle longest, from 127.0.0.1, for one from 127.0.0.4: 8 connections are open"));
    for (int s : {a[0], a[2], a[3], b}) EXPECT_FALSE(closedAlready(s));
    EXPECT_EQ(listener->connectionCount(), 8u);
    // held now lists exactly the eight connections that are open.
    held.push_back(newcomer);

    // A connection in the middle of a request is left to finish it: with
    // none idle, the newcomer is the one refused.
    const std::string begun = "GET /t HTTP/1.1\r\n";
    for (int s : held)
        EXPECT_EQ(::send(s, begun.data(), begun.size(), MSG_NOSIGNAL), static_cast<ssize_t>(begun.size()));
    // Each client sent 17 bytes, a request line without the rest of the head, so 8 times 17 makes
    // 136. Only when the listener has counted them all is none of its connections idle, and the
    // next step depends on that.
    EXPECT_TRUE(eventually([&] { return listener->bufferedInputBytes() == held.size() * begun.size(); }));
    EXPECT_TRUE(closedByServer(open("127.0.0.5")));
    EXPECT_TRUE(notices::has("Refused a connection from 127.0.0.5: 8 connections are open"));
    // No reply is due for an unfinished head, so a readable socket here could only mean a close.
    for (int s : held) EXPECT_FALSE(closedAlready(s));
    EXPECT_EQ(listener->connectionCount(), 8u);
    for (int s : all) ::close(s);
}

// Compares the process's open descriptors before and after sixteen idle clients. Client and server
// share the process, so both ends of each connection appear in the difference.
TEST_F(serverFixture, anIdleConnectionHoldsOnlyItsSocket) {
    listener->addTextHandler("/t", "text/plain", "quick");
    // Taken after the fixture has built the runner and listener, so their own descriptors do not
    // count as added.
    const auto before = processWatch::descriptorTargets();
    std::vector<int> idle;
    for (int i = 0; i < 16; ++i) {
        idle.push_back(rawConnect(port));
        ASSERT_GE(idle.back(), 0) << std::strerror(errno);
    }
    EXPECT_TRUE(eventually([&] { return listener->connectionCount() == 16; }));
    // By the reply to another client every idle connection has had its turns.
    const int other = rawConnect(port);
    limitWaits(other, 10);
    // "Connection: close" makes the server drop this helper connection too, which brings the count
    // back to the sixteen idle ones.
    EXPECT_TRUE(askAndGet(other, "GET /t HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", "quick"));
    ::close(other);
    EXPECT_TRUE(eventually([&] { return listener->connectionCount() == 16; }));
    // The two ends of each connection, the test's socket and the server's:
    // no pipe, file or timer of its own. Compared by descriptor, so what the
    // process had open only for a moment before is no part of the sum.
    const auto added = processWatch::descriptorsAdded(before, processWatch::descriptorTargets());
    std::string seen;
    size_t sockets = 0;
    for (const auto& [fd, target] : added) {
        seen += " " + std::to_string(fd) + "=" + target;
        // On Linux the link of a socket descriptor reads "socket:" followed by its number, so
        // anything else is a file, pipe or timer.
        if (target.rfind("socket:", 0) == 0) ++sockets;
    }
    EXPECT_EQ(sockets, added.size()) << seen;
    // 16 client ends and 16 server ends make 32.
    EXPECT_EQ(sockets, 16 + listener->connectionCount()) << seen;
    for (int s : idle) ::close(s);
}

// The second handler for the same path has an empty content type. Had the two been merged, the old
// type or the old file path would show in the reply.
TEST_F(serverFixture, aReplacedHandlerLeavesNothingOfTheOldOne) {
    listener->addFileHandler("/p", "text/x-old", "/nonexistent");
    listener->addTextHandler("/p", "", "new");
    httpClient_Runner clients{httpClient_RunnerTiming()};
    auto c = clients.createConnection(httpClient_Endpoint("127.0.0.1", port));
    auto r = fetch(*c, port, "GET", "/p");
    EXPECT_EQ(r->body, "new");
    EXPECT_EQ(r->headers["Content-Type"], "");
    listener->removeHandler("/p");
    // Without a handler the path falls to the default answer.
    EXPECT_EQ(fetch(*c, port, "GET", "/p")->statusCode, 404);
    clients.removeConnection(c);
}

TEST_F(serverFixture, theListenerListNamesWhatIsThereAndWhatIsNot) {
    const socketOps::endpoint ep("127.0.0.1", 0);
    try {
        runner.createListener(ep, {}, {});
        FAIL();
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(),
                     "void httpServer_Runner::addListener(refPtr<refCountedTimeSlicer<httpServer_SocketListener, "
                     "trigger> >) -  Listener for 127.0.0.1:0 already exists");
    }
    auto other = runner.createListener(socketOps::endpoint("127.0.0.2", 0), {}, {});  // another endpoint
    runner.removeListener(other);
    try {
        runner.removeListener(other);
        FAIL();
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(),
                     "void httpServer_Runner::removeListener(refPtr<refCountedTimeSlicer<httpServer_SocketListener, "
                     "trigger> >) -  Listener for 127.0.0.2:0 does not exist");
    }
    // The form that takes an endpoint finds the listener by the same key, port 0 included.
    runner.removeListener(ep);
    // Closed before the call returned.
    EXPECT_EQ(rawConnect(port), -1);
    try {
        runner.removeListener(ep);
        FAIL();
    } catch (const std::logic_error& e) {
        // This text has the signature of the endpoint form, unlike the one above for the handle
        // form.
        EXPECT_STREQ(e.what(),
                     "void httpServer_Runner::removeListener(const socketOps::endpoint&) -  Listener for 127.0.0.1:0 "
                     "does not exist");
    }
}

// A bad entry makes the constructor throw, before the listener is put to use. An address needs
// four parts; empty parts, letters and a part of four digits are refused.
TEST(httpServer_SocketListener, addressListsAreCheckedWhenGiven) {
    const char* bad[] = {"10.0.0", "1..2.3", "a.b.c.d", "1.2.3.4.5", "", "1.2.3.1000"};
    for (const char* entry : bad) {
        try {
            httpServer_SocketListener l(socketOps::endpoint("127.0.0.1", 0), {}, {socketOps::endpoint(entry, 0)});
            ADD_FAILURE() << entry;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Bad address format in white or black list.");
        }
    }
    // A star stands for any value of its one part. The other parts are compared as text: "01" does
    // not match "1", although the numbers are equal.
    struct row {
        const char* peer;
        const char* entry;
        bool matches;
    } rows[] = {{"192.168.1.7", "192.168.1.*", true}, {"10.0.0.1", "192.168.1.*", false},
                {"10.0.0.1", "*.*.*.*", true},       {"10.0.0.1", "10.0.0.01", false}};
    for (const row& r : rows)
        EXPECT_EQ(httpServer_addressMatches(socketOps::endpoint(r.peer, 0), socketOps::endpoint(r.entry, 0)), r.matches)
            << r.peer << " " << r.entry;
}

// Destroys a runner while one client is in the middle of its head, one waits for an answer and one
// is in the middle of its body. The answer then comes after the runner has gone.
TEST(httpServer_Runner, stoppingWithWorkInFlightAndAnAnswerAfterTheRunnerIsGone) {
    // Declared outside the block so that the entry outlives the runner and listener.
    refPtr<httpServer_RequestEntry> late;
    std::vector<int> clients;
    {
        int stopLimit = 100000;
        httpServer_Runner runner(stopLimit);
        auto l = runner.createListener(socketOps::endpoint("127.0.0.1", 0), {}, {});
        // Queues requests for any path without a handler of its own, so none has to be added here.
        l->setDefaultQueueHandler(1);
        const int port = portOf(l);
        // Only the middle request is complete. The first has no end to its head, and the third
        // announces nine bytes of body but sends two, so neither may reach the queue.
        for (const char* text : {"GET /half", "GET /whole HTTP/1.1\r\nHost: h\r\n\r\n",
                                 "POST /b HTTP/1.1\r\nHost: h\r\nContent-Length: 9\r\n\r\nab"}) {
            const int s = rawConnect(port);
            ASSERT_GE(s, 0);
            ASSERT_EQ(::send(s, text, strlen(text), 0), static_cast<ssize_t>(strlen(text)));
            clients.push_back(s);
        }
        // Tries for about two seconds. A wait that ends without a request gives null from
        // popRequest and simply leads to another round.
        for (int i = 0; i < 200 && !late; ++i) {
            WaitForSingleObject(l->requestEvent, 10);
            late = l->popRequest();
        }
        ASSERT_TRUE(late);
        EXPECT_EQ(late->path, "/whole");
    }
    // The runner, its listener and the connection are gone: answering
    // touches only the entry.
    late->respond("late", 4, "text/plain");
    EXPECT_EQ(late->response.substr(0, 15), "HTTP/1.1 200 OK");
    for (int s : clients) {
        char b;
        // Either an orderly close or a reset will do; a byte received would mean that a reply had
        // been sent.
        EXPECT_LE(::recv(s, &b, 1, 0), 0) << "closed by the stop";
        ::close(s);
    }
}

TEST(httpServer_Runner, aStopLimitOfZeroEndsWithoutAFurtherPass) {
    int stopLimit = 0;
    // On the heap so that the test decides when the destructor runs.
    auto* runner = new httpServer_Runner(stopLimit);
    auto l = runner->createListener(socketOps::endpoint("127.0.0.1", 0), {}, {});
    l->setDefaultQueueHandler(0);
    const int s = rawConnect(portOf(l));
    const std::string head = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
    ASSERT_GT(::send(s, head.data(), head.size(), 0), 0);
    usleep(50000);  // queued, never answered
    delete runner;
    ::close(s);
    // The handle l keeps the listener alive after the runner, so its queue can still be examined.
    // The unanswered request is still in it: the stop neither waited for an answer nor dropped the
    // entry.
    EXPECT_FALSE(l->requestQueueEmpty());
}

}  // namespace

// The expected text fixes the head exactly, with no space after the colons and the length taken
// from the argument. Control bytes are left out and the rest of the type is kept, so "text/plain",
// a line break and "Set-Cookie: a=1" become one Content-Type value.
TEST(httpServer_Handler, okResponseKeepsItsHeadWholeWhateverTheType) {
    EXPECT_EQ(httpServer_okResponse("text/plain", "four", 4),
              "HTTP/1.1 200 OK\r\nContent-Type:text/plain\r\nContent-Length:4\r\n\r\nfour");
    // A type with a line break or another control byte cannot add a header line.
    EXPECT_EQ(httpServer_okResponse("text/plain\r\nSet-Cookie: a=1\x01\x7F", "", 0),
              "HTTP/1.1 200 OK\r\nContent-Type:text/plainSet-Cookie: a=1\r\nContent-Length:0\r\n\r\n");
}
