#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "server/microConnection.h"
#include "server/microServer.h"
#include "server/threadedRunner.h"
#include "support/logCapture.h"

namespace {

int freePort() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
    close(s);
    return ntohs(a.sin_port);
}

int connectTo(int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// True when the server closes the connection within the time without sending.
bool closedByServer(int s, int ms = 3000) {
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return false;
    char c;
    return recv(s, &c, 1, 0) <= 0;
}

// What a maker was asked to make.
struct made {
    std::string kind, peerAddress, text;
    int protocols = 0, listenPort = 0;
    bool isPost = false;
    std::string received = {};  // what came after the bytes that chose the protocol
};

class microServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        runner = new threadedRunner();
        runner->start();
        auto& m = microConnection::makers();
        auto record = [this](made x, const microConnection::peer& p) {
            ::close(p.socket);
            x.received.assign(p.received.data(), p.received.data() + p.received.size());
            std::lock_guard<std::mutex> g(lock);
            seen.push_back(x);
            cond.notify_all();
            return nullptr;
        };
        m.v2Source = [record](const microConnection::peer& p, const uniString::utf8& frame) -> runnable* {
            return record({"v2", p.address, frame.toStdString()}, p);
        };
        m.http = [record](const microConnection::peer& p, const std::string& line, int bits, bool post) -> runnable* {
            made x{"http", p.address, line, bits};
            x.isPost = post;
            return record(x, p);
        };
        m.v1Source = [record](const microConnection::peer& p, int listenPort, const uniString::utf8& line) -> runnable* {
            made x{"v1", p.address, line.toStdString()};
            x.listenPort = listenPort;
            return record(x, p);
        };
        m.flashPolicy = [record](const microConnection::peer& p) -> runnable* {
            return record({"flash", p.address, ""}, p);
        };
    }

    void TearDown() override {
        runner->stop(true);
        runner->join();
        delete runner;
        microConnection::makers() = {};
        gOptions.setOption("maxheaderlinesize", "4096");
    }

    void listenOn(int port, int bits, int kind = 3) {
        threadedRunner::scheduleRunnable(new microServer("127.0.0.1", port, bits, kind));
    }

    bool waitMade(size_t count, int ms = 3000) {
        std::unique_lock<std::mutex> g(lock);
        return cond.wait_for(g, std::chrono::milliseconds(ms), [&] { return seen.size() >= count; });
    }

    logCapture log;
    threadedRunner* runner = nullptr;
    std::mutex lock;
    std::condition_variable cond;
    std::vector<made> seen;
};

TEST_F(microServerTest, FirstBytesChooseTheProtocolObject) {
    const int port = freePort();
    listenOn(port, 0x17 | 0x08);
    std::string frame = std::string("\x5A\0\x10\x09\0\x02", 6) + "\n\n" + std::string(1, '\0');
    const std::string nextFrame = std::string("\x5A\0\x10\x01\0\x01\n\0", 8);
    // Each sent in one piece: what follows the deciding bytes is handed on
    // whole, never lost to the block the sniffer read.
    struct { const char* name; std::string bytes; const char* kind; std::string text; std::string rest; } cases[] = {
        {"GET", "GET /x HTTP/1.0\r\n", "http", "GET /x HTTP/1.0", ""},
        {"GET and its head", "GET /x HTTP/1.0\r\nHost: y\r\n\r\n", "http", "GET /x HTTP/1.0", "Host: y\r\n\r\n"},
        {"POST", "POST /admin.cgi HTTP/1.1\r\n", "http", "POST /admin.cgi HTTP/1.1", ""},
        {"password", "  sourcepass \r\n", "v1", "sourcepass", ""},
        {"password, headers and audio", "pw\r\nicy-br:128\r\n\r\n\xFF\xFB\x90", "v1", "pw",
         "icy-br:128\r\n\r\n\xFF\xFB\x90"},
        {"frame", frame, "v2", frame, ""},
        {"frame and the next", frame + nextFrame, "v2", frame, nextFrame},
        {"policy", std::string("<policy-file-request/>\0", 23), "flash", "", std::string(1, '\0')},
    };
    size_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int s = connectTo(port);
        ASSERT_GE(s, 0);
        ASSERT_EQ(send(s, c.bytes.data(), c.bytes.size(), 0), ssize_t(c.bytes.size()));
        ASSERT_TRUE(waitMade(++n));
        close(s);
        std::lock_guard<std::mutex> g(lock);
        EXPECT_EQ(seen.back().kind, c.kind);
        EXPECT_EQ(seen.back().text, c.text);
        EXPECT_EQ(seen.back().received, c.rest);
        EXPECT_EQ(seen.back().peerAddress, "127.0.0.1");
        if (seen.back().kind == "http") {
            EXPECT_EQ(seen.back().protocols, 0x1F);
            EXPECT_EQ(seen.back().isPost, std::string(c.name) == "POST");
        }
        if (seen.back().kind == "v1") {
            EXPECT_EQ(seen.back().listenPort, port);
        }
    }
}

TEST_F(microServerTest, ProtocolNotAllowedClosesSilently) {
    const int legacy = freePort();
    listenOn(legacy, 0x08, 2);
    const int flash = freePort();
    listenOn(flash, 0x40, 4);
    struct { int port; std::string bytes; } cases[] = {
        {legacy, "GET / HTTP/1.0\r\n\r\n"},
        {flash, "GET / HTTP/1.0\r\n\r\n"},
        {flash, "password\r\n"},
        {flash, std::string("\x5A\0\x10\x09\0\0\0", 7)},
    };
    for (const auto& c : cases) {
        int s = connectTo(c.port);
        ASSERT_GE(s, 0);
        send(s, c.bytes.data(), c.bytes.size(), 0);
        EXPECT_TRUE(closedByServer(s)) << c.bytes;
        close(s);
    }
    std::lock_guard<std::mutex> g(lock);
    EXPECT_TRUE(seen.empty());
}

TEST_F(microServerTest, OverlongLineIsLoggedAndClosed) {
    gOptions.setOption("maxheaderlinesize", "10");
    const int port = freePort();
    listenOn(port, 0x17);
    int s = connectTo(port);
    ASSERT_GE(s, 0);
    send(s, "0123456789A", 11, 0);
    EXPECT_TRUE(closedByServer(s));
    close(s);
    EXPECT_TRUE(log.waitFor('E', "[SRC 127.0.0.1] Protocol header line is too large - exceeds 10 bytes"));
}

TEST_F(microServerTest, ListeningLinesAndBusyPort) {
    const int port = freePort();
    listenOn(port, 0x17, 3);
    EXPECT_TRUE(log.waitFor('I', "[MICROSERVER] Listening for source and client connections on port " +
                                      std::to_string(port)));
    try {
        microServer again("127.0.0.1", port, 0x17, 3);
        ADD_FAILURE() << "second listener on a busy port";
    } catch (const std::runtime_error& e) {
        const std::string p = std::to_string(port);
        EXPECT_EQ(std::string(e.what()), "[MICROSERVER] Error opening port " + p +
                                             " because could not bind to 127.0.0.1:" + p +
                                             " because address already in use");
    }
}

TEST(microServerText, ListeningWordingByLogKind) {
    struct { int kind; const char* text; } cases[] = {
        {3, "Listening for source and client connections on port "},
        {7, "Listening for source and client connections on port "},
        {4, "Listening for flash policy server connection on port "},
        {6, "Listening for flash policy server connection on port "},
        {2, "Listening for legacy source connections on port "},
        {10, "Listening for legacy source connections on port "},
        {8, "Listening for source connections on port "},
        {9, "Listening for source connections on port "},
        {1, "Listening for client connections on port "},
        {0, "Listening for connections on port "},
    };
    for (const auto& c : cases) EXPECT_STREQ(microServer::listeningText(c.kind), c.text) << c.kind;
}

TEST(logPrefixes, Texts) {
    EXPECT_EQ(srcLogString("1.2.3.4"), "[SRC 1.2.3.4] ");
    EXPECT_EQ(dstLogString("host", 80), "[DST host] ");
    EXPECT_EQ(srcSidLogString("1.2.3.4", size_t(7)), "[SRC 1.2.3.4 sid=7] ");
    EXPECT_EQ(dstSidLogString("1.2.3.4", 8000, size_t(12)), "[DST 1.2.3.4 sid=12] ");
}

}  // namespace
