// The relay connector driven slice by slice: the end at state 2, a moved
// stream, and a host name answered late by a stand-in resolver.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/hostResolver.h"
#include "base/socketOps.h"
#include "config/config.h"
#include "relay/protocol_relay.h"
#include "server/streamData.h"
#include "support/logCapture.h"
#include "support/slowDns.h"

using uniString::utf8;

namespace {

class RelayConnectorSlices : public ::testing::Test {
protected:
    void SetUp() override {
        gOptions.clearAll();
        gOptions.relayreconnecttime_assign(0, "1");
    }
    void TearDown() override {
        hostResolver::setResolveFunction(nullptr);
        gOptions.clearAll();
    }

    // A configured stream, as every connector's is.
    static config::streamConfig stream(size_t sid, const std::string& url) {
        gOptions.streamid_assign(sid, utf8(std::to_string(sid)));
        config::streamConfig c(sid);
        c.relayUrl = config::urlObj(utf8(url));
        return c;
    }

    // Slices until done or ms pass; true when done.
    static bool runUntilDone(runnable& r, int ms) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < until) {
            const runnable::timeSliceResult res = r.timeSlice();
            if (res.m_done) return true;
            if (!res.m_runAgain) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    static int relayState(size_t sid) {
        bool notFound = false;
        return streamData::getRelayState(sid, notFound);
    }
};

// A port nothing listens on: bound and closed again.
int closedPort() {
    socketOps::tSOCKET s = socketOps::createTCPSocket();
    socketOps::bind(s, 0, "127.0.0.1");
    socketOps::endpoint ep;
    socketOps::getSockName(s, ep);
    socketOps::closeTCPSocket(s);
    return ep.port;
}

}  // namespace

TEST_F(RelayConnectorSlices, StopRequestedAbortsBeforeConnecting) {
    logCapture log;
    const size_t sid = 51;
    protocol_relay r(stream(sid, "http://127.0.0.1:" + std::to_string(closedPort()) + "/"), 0);
    EXPECT_EQ(relayState(sid), 1);
    streamData::setRelayState(sid, 2);  // a kick meanwhile
    // The first attempt is not made at all: the state is checked before connecting.
    EXPECT_TRUE(runUntilDone(r, 3000));
    EXPECT_TRUE(log.waitFor('I', "sid=51] Aborting trying to connect to the source relay"));
    EXPECT_EQ(relayState(sid), 0);
}

TEST_F(RelayConnectorSlices, MovedStreamNeverConnects) {
    logCapture log;
    const size_t sid = 52;
    gOptions.streammovedurl_assign(sid, "http://elsewhere.invalid/");
    protocol_relay r(stream(sid, "http://127.0.0.1:1/"), 0);
    EXPECT_TRUE(runUntilDone(r, 1000));
    EXPECT_TRUE(log.waitFor('E', "sid=52] Relay connection aborted. Stream is configured as having moved."));
    EXPECT_EQ(log.count('E', "configured as having moved"), 1u);
    EXPECT_EQ(relayState(sid), 0);
}

TEST_F(RelayConnectorSlices, HostNameAnsweredLateStillConnects) {
    logCapture log;
    socketOps::tSOCKET listener = socketOps::createTCPSocket();
    ASSERT_EQ(socketOps::bind(listener, 0, "127.0.0.1"), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socketOps::endpoint ep;
    socketOps::getSockName(listener, ep);
    hostResolver::setResolveFunction([](const std::string& host, std::string& error) -> std::string {
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        if (host == "late.example.test") return "127.0.0.1";
        error = "unknown";
        return "";
    });
    const size_t sid = 53;
    protocol_relay r(stream(sid, "http://late.example.test:" + std::to_string(ep.port) + "/x"), 0);
    // Slices return at once while the look-up runs: no slice blocks.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::string request;
    socketOps::tSOCKET peer = socketOps::cINVALID_SOCKET;
    while (std::chrono::steady_clock::now() < until && request.find("\r\n\r\n") == std::string::npos) {
        const auto t0 = std::chrono::steady_clock::now();
        r.timeSlice();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
        if (peer == socketOps::cINVALID_SOCKET) {
            pollfd p{listener, POLLIN, 0};
            if (::poll(&p, 1, 10) == 1) peer = ::accept(listener, nullptr, nullptr);
        } else {
            char buf[512];
            const ssize_t n = ::recv(peer, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) request.append(buf, static_cast<size_t>(n));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    EXPECT_EQ(request.rfind("GET /x HTTP/1.1\r\nHost:late.example.test\r\n", 0), 0u) << request;
    socketOps::closeTCPSocket(peer);
    socketOps::closeTCPSocket(listener);
}

TEST_F(RelayConnectorSlices, UnknownHostFailsTheAttempt) {
    logCapture log;
    hostResolver::setResolveFunction([](const std::string&, std::string& error) -> std::string {
        error = "unknown";
        return "";
    });
    const size_t sid = 54;
    gOptions.relayconnectretries_assign(0, "1");
    protocol_relay r(stream(sid, "http://nowhere.example.test:8000/"), 0);
    EXPECT_FALSE(runUntilDone(r, 0));
    // The retry limit of 1 is reached at the first failure: the text goes to
    // the runner and the relay state to 0.
    try {
        runUntilDone(r, 3000);
        ADD_FAILURE() << "no throw at the retry limit";
    } catch (const std::runtime_error& ex) {
        EXPECT_EQ(std::string(ex.what()).find("[RELAY nowhere.example.test:8000 sid=54] Could not resolve host address"),
                  0u)
            << ex.what();
    }
    EXPECT_EQ(relayState(sid), 0);
}

// Names whose DNS does not answer hold every helper: the relay says that
// its host was not looked up at all, not that it has no address.
TEST_F(RelayConnectorSlices, AFullResolverIsToldApartFromAnUnknownHost) {
    logCapture log;
    fullResolver full;
    ASSERT_TRUE(full.full);
    const size_t sid = 56;
    gOptions.relayconnectretries_assign(0, "1");
    protocol_relay r(stream(sid, "http://relay.example.test:8000/"), 0);
    std::string text;
    try {
        runUntilDone(r, 3000);
    } catch (const std::runtime_error& ex) {
        text = ex.what();
    }
    EXPECT_EQ(text.find("[RELAY relay.example.test:8000 sid=56] Host address not looked up: too many names are being "
                        "looked up at once"),
              0u)
        << text;
    EXPECT_EQ(text.find("Could not resolve"), std::string::npos) << text;
}

TEST_F(RelayConnectorSlices, LookUpWithoutAnswerIsGivenUpAfterTenSeconds) {
    logCapture log;
    hostResolver::setResolveFunction([](const std::string&, std::string&) -> std::string {
        std::this_thread::sleep_for(std::chrono::milliseconds(10500));
        return "127.0.0.1";
    });
    const size_t sid = 55;
    protocol_relay r(stream(sid, "http://slow.example.test:8000/"), 0);
    const auto start = std::chrono::steady_clock::now();
    while (!log.count('E', "sid=55] Could not resolve host address") &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(13)) {
        const auto t0 = std::chrono::steady_clock::now();
        r.timeSlice();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(log.waitFor('E', "[RELAY slow.example.test:8000 sid=55] Could not resolve host address"));
    EXPECT_GE(waited, std::chrono::seconds(10));
    EXPECT_LT(waited, std::chrono::seconds(12));
}
