// The HTTP client's request bytes, its connections and name look-ups, its
// debug lines and its queue.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/hostResolver.h"
#include "support/scriptedHttpServer.h"
#include "support/slowDns.h"
#include "base/tempDir.h"
#include "webClientProbe.h"

namespace {

using clock_type = std::chrono::steady_clock;

const std::string agent = "User-Agent:Tessaron/2.1 Marovia Server 2.2.1.109 \r\n";

// Every connection: one request, an empty 200.
const char* const answerEmpty =
    R"({"servers":[{"then":[["request"],["send","HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"]]}]})";

std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

double secondsSince(clock_type::time_point t) { return std::chrono::duration<double>(clock_type::now() - t).count(); }

// ---------------------------------------------------------------- request bytes

struct requestBytesCase {
    const char* name;
    webClient::requestRecord request;  // host and port are filled in
    std::string expected;              // "{host}" stands for the Host value
};

std::vector<requestBytesCase> requestBytesCases() {
    std::vector<requestBytesCase> t;
    webClient::requestRecord r;
    r.path = "/p";
    r.formFields = {{"a", "1 2"}, {"b", ""}};
    t.push_back({"GetWithFields", r,
                 "GET /p?a=1%202&b HTTP/1.1\r\nHost:{host}\r\n" + agent + "Accept:*/*\r\nContent-Length:0\r\n\r\n"});

    r = {};
    r.method = webClient::POST;
    r.path = "/form";
    r.formFields = {{"a", "1"}, {"b", "2"}};
    t.push_back({"FormPost", r,
                 "POST /form HTTP/1.1\r\nHost:{host}\r\n" + agent +
                     "Accept:*/*\r\nContent-Type:application/x-www-form-urlencoded\r\nContent-Length:7\r\n\r\na=1&b=2"});

    r = {};
    r.method = webClient::POST;
    r.path = "/empty";
    t.push_back({"FormPostWithoutFields", r,
                 "POST /empty HTTP/1.1\r\nHost:{host}\r\n" + agent +
                     "Accept:*/*\r\nContent-Type:application/x-www-form-urlencoded\r\nContent-Length:0\r\n\r\n"});

    r = {};
    r.method = webClient::POST;
    r.path = "/yp2";
    r.body = bytes("<yp/>");
    r.contentType = "text/xml";
    r.formFields = {{"never", "sent"}};
    t.push_back({"PostWithBodyAndType", r,
                 "POST /yp2 HTTP/1.1\r\nHost:{host}\r\n" + agent +
                     "Accept:*/*\r\nContent-Type:text/xml\r\nContent-Length:5\r\n\r\n<yp/>"});

    r = {};
    r.path = "/f";
    r.forwardedFor = "192.0.2.7";
    r.keepAlive = true;
    t.push_back({"ForwardedForAndKeepAlive", r,
                 "GET /f HTTP/1.1\r\nHost:{host}\r\n" + agent +
                     "X-Forwarded-For:192.0.2.7 \r\nConnection:Keep-Alive\r\nAccept:*/*\r\nContent-Length:0\r\n\r\n"});

    // A configured text with a line break adds no header line.
    r = {};
    r.path = "/f";
    r.forwardedFor = "192.0.2.7\r\nX-Injected: 1";
    t.push_back({"ForwardedForWithALineBreak", r,
                 "GET /f HTTP/1.1\r\nHost:{host}\r\n" + agent +
                     "X-Forwarded-For:192.0.2.7X-Injected: 1 \r\nAccept:*/*\r\nContent-Length:0\r\n\r\n"});
    return t;
}

void PrintTo(const requestBytesCase& c, std::ostream* os) { *os << c.name; }

class webClientRequestBytes : public webClientTest, public ::testing::WithParamInterface<requestBytesCase> {};

TEST_P(webClientRequestBytes, AsSentOnTheWire) {
    const requestBytesCase& c = GetParam();
    scriptedHttpServer srv(answerEmpty);
    webClientProbe* client = startProbe();
    webClient::requestRecord r = c.request;
    r.host = "127.0.0.1";
    r.port = srv.port();
    ASSERT_TRUE(client->queueRequest(r));
    ASSERT_TRUE(srv.waitForRequests(1));
    ASSERT_TRUE(drained(client, 5000));

    std::string expected = c.expected;
    const std::string host = "127.0.0.1:" + std::to_string(srv.port());  // the port, as it is not 80
    expected.replace(expected.find("{host}"), 6, host);
    EXPECT_EQ(srv.requests()[0], expected);
    const std::vector<uint8_t> formatted = webClient::formatRequest(r);
    EXPECT_EQ(std::string(formatted.begin(), formatted.end()), expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, webClientRequestBytes, ::testing::ValuesIn(requestBytesCases()),
                         [](const ::testing::TestParamInfo<requestBytesCase>& info) { return std::string(info.param.name); });

TEST(webClientRequest, HostOfPort80HasNoPort) {
    gServerIdent = "Tessaron/2.1 Marovia Server 2.2.1.109";
    webClient::requestRecord r;
    r.host = "dir.example";
    r.port = 80;
    r.path = "";
    const std::vector<uint8_t> text = webClient::formatRequest(r);
    EXPECT_EQ(std::string(text.begin(), text.end()),
              "GET / HTTP/1.1\r\nHost:dir.example\r\n" + agent + "Accept:*/*\r\nContent-Length:0\r\n\r\n");
    EXPECT_EQ(webClient::requestURL(r), "http://dir.example:80");
}

// ---------------------------------------------------------------- python's own server

TEST_F(webClientTest, FetchesAFileFromPythonsHttpServerWithoutReusingItsConnection) {
    gOptions.setOption("webclientdebug", "1");
    tempDir dir;
    std::string content(200000, '\0');
    std::mt19937 rng(7);
    for (char& ch : content) ch = static_cast<char>(rng());
    std::ofstream(dir.path() + "/package.bin", std::ios::binary) << content;

    scriptedHttpServer srv("", dir.path());
    webClientProbe* client = startProbe();
    for (int i = 0; i < 2; ++i) {
        webClient::requestRecord r = get(srv.port(), "/package.bin");
        r.keepAlive = true;
        ASSERT_TRUE(client->queueRequest(r));
    }
    ASSERT_TRUE(drained(client, 10000));
    ASSERT_EQ(record->replyCount(), 2u);
    for (const auto& reply : record->replies)
        EXPECT_TRUE(std::string(reply.response.body.begin(), reply.response.body.end()) == content)
            << "the file arrived whole";
    EXPECT_EQ(record->failureCount(), 0u);
    // An HTTP/1.0 reply without keep-alive closes its connection: the second
    // request connects anew instead of failing on the closed one.
    EXPECT_EQ(log.count('D', "[PROBE] Connecting to 127.0.0.1"), 2u);
    EXPECT_EQ(log.count('W', ""), 0u);
}

// ---------------------------------------------------------------- connect time-out

TEST_F(webClientTest, ConnectTimesOutAgainstAFullBacklog) {
    setOptions(1, 1);
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    socklen_t len = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);

    // Fill the backlog: connects that nobody accepts, until one hangs.
    std::vector<int> fillers;
    bool full = false;
    for (int i = 0; i < 8 && !full; ++i) {
        const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        fillers.push_back(s);
        ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
        pollfd p{s, POLLOUT, 0};
        full = ::poll(&p, 1, 300) == 0;
    }
    ASSERT_TRUE(full) << "the backlog never filled";

    webClientProbe* client = startProbe();
    const auto started = clock_type::now();
    ASSERT_TRUE(client->queueRequest(get(ntohs(a.sin_port))));
    ASSERT_TRUE(drained(client, 8000));
    const double seconds = secondsSince(started);
    EXPECT_TRUE(log.contains("ERROR [PROBE] Connect timeout Restarting in 1 seconds."));
    EXPECT_GE(seconds, 2.0) << "more than the limit, then the wait";
    EXPECT_LE(seconds, 5.0);
    EXPECT_EQ(record->failureCount(), 2u);
    for (int s : fillers) ::close(s);
    ::close(listener);
}

// ---------------------------------------------------------------- name look-ups

// A runnable that asks to be woken every 20 ms and notes the longest gap
// between its slices.
struct pacer : runnable {
    std::shared_ptr<std::atomic<long long>> longestGapMs;
    clock_type::time_point last = clock_type::now();
    explicit pacer(std::shared_ptr<std::atomic<long long>> gap) : longestGapMs(std::move(gap)) {}
    timeSliceResult timeSlice() override {
        const auto t = clock_type::now();
        const long long gap = std::chrono::duration_cast<std::chrono::milliseconds>(t - last).count();
        if (gap > *longestGapMs) *longestGapMs = gap;
        last = t;
        timeSliceResult r;
        r.timeout(0, 20000);
        return r;
    }
    uniString::utf8 name() const override { return "pacer"; }
};

class webClientResolve : public webClientTest {
protected:
    void TearDown() override {
        webClientTest::TearDown();
        hostResolver::setResolveFunction(nullptr);
    }
};

TEST_F(webClientResolve, ALateAnswerFailsTheAttemptWithoutStallingTheThread) {
    setOptions(1, 1);
    std::atomic<bool> answered{false};
    hostResolver::setResolveFunction([&answered](const std::string& host, std::string& error) -> std::string {
        if (host == "slow.test") {
            std::this_thread::sleep_for(std::chrono::milliseconds(3500));
            answered = true;
            return "127.0.0.1";
        }
        error = "unknown";
        return {};
    });
    auto gap = std::make_shared<std::atomic<long long>>(0);
    ASSERT_TRUE(runner.addRunnable(new pacer(gap)));
    webClientProbe* client = startProbe();
    webClient::requestRecord r = get(9);
    r.host = "slow.test";
    const auto started = clock_type::now();
    ASSERT_TRUE(client->queueRequest(r));
    ASSERT_TRUE(drained(client, 8000));
    EXPECT_LT(secondsSince(started), 3.4) << "given up before the look-up answered";
    EXPECT_FALSE(answered);
    EXPECT_TRUE(log.contains("ERROR [PROBE] Could not resolve host address slow.test Restarting in 1 seconds."));
    EXPECT_EQ(record->failureCount(), 2u);
    EXPECT_LT(gap->load(), 500) << "the network thread kept its pace during the look-up";
    // The late answer arrives after the client has moved on, and is dropped.
    ASSERT_TRUE(waitUntil([&] { return answered.load(); }, 5000));
}

TEST_F(webClientResolve, ANameWithoutAnAddressCountsAsAFailedAttempt) {
    setOptions(1, 2);
    hostResolver::setResolveFunction([](const std::string&, std::string& error) -> std::string {
        error = "no such name";
        return {};
    });
    webClientProbe* client = startProbe();
    webClient::requestRecord r = get(80);
    r.host = "missing.test";
    ASSERT_TRUE(client->queueRequest(r));
    ASSERT_TRUE(drained(client, 6000)) << "given up, not retried for ever";
    // The last line is queued just before the request leaves the queue.
    log.flush();
    EXPECT_EQ(log.count('E', "[PROBE] Could not resolve host address missing.test Restarting in 1 seconds."), 2u);
    EXPECT_EQ(log.count('E', "[PROBE] Request [http://missing.test:80/x] failed. Retries exceeded."), 1u);
    EXPECT_EQ(record->failureCount(), 3u);
}

// Names whose DNS does not answer hold every helper: the directory's host
// was not looked up at all, which the line says instead of naming it unknown.
TEST_F(webClientResolve, AFullResolverIsToldApartFromAnUnknownHost) {
    setOptions(1, 1);
    fullResolver full;
    ASSERT_TRUE(full.full);
    webClientProbe* client = startProbe();
    webClient::requestRecord r = get(80);
    r.host = "directory.test";
    ASSERT_TRUE(client->queueRequest(r));
    ASSERT_TRUE(drained(client, 8000));
    log.flush();
    EXPECT_EQ(log.count('E', "[PROBE] Host address of directory.test not looked up: too many names are being looked "
                             "up at once Restarting in 1 seconds."),
              1u);
    EXPECT_EQ(log.count('E', "Could not resolve"), 0u);
}

TEST_F(webClientResolve, RequestsNoLongerWantedGoAtOnceAlsoFromAWaitForTheirName) {
    // Long limits: only the drop can end these requests on time.
    setOptions(30, 10);
    auto released = std::make_shared<std::atomic<bool>>(false);
    auto asked = std::make_shared<std::atomic<int>>(0);
    hostResolver::setResolveFunction([released, asked](const std::string&, std::string& error) -> std::string {
        ++*asked;
        while (!*released) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        error = "unknown";
        return {};
    });
    scriptedHttpServer srv(answerEmpty);
    webClientProbe* client = startProbe();
    webClient::requestRecord old = get(80);
    old.host = "old-directory.test";
    ASSERT_TRUE(client->queueRequest(old));
    ASSERT_TRUE(client->queueRequest(old));
    ASSERT_TRUE(client->queueRequest(get(srv.port())));
    ASSERT_TRUE(waitUntil([asked] { return *asked > 0; }, 5000));
    // A reload names another server while the first waits for the old name.
    record->stopWanting("old-directory.test");
    client->recheckFront();
    const bool sent = drained(client, 5000);
    *released = true;
    ASSERT_TRUE(sent) << "the requests for the old server held up the new one";
    EXPECT_EQ(record->replyCount(), 1u);
    ASSERT_EQ(record->failureCount(), 2u);
    for (const auto& f : record->failures) EXPECT_TRUE(f.givenUp);
    log.flush();
    EXPECT_EQ(log.count('E', "[PROBE] Request [http://old-directory.test:80/x] failed. Its server is no longer the "
                             "one configured."),
              2u);
}

TEST_F(webClientResolve, ANameIsResolvedOffTheThreadAndSentAsTheHost) {
    hostResolver::setResolveFunction([](const std::string& host, std::string& error) -> std::string {
        if (host == "scripted.test") return "127.0.0.1";
        error = "unknown";
        return {};
    });
    scriptedHttpServer srv(answerEmpty);
    webClientProbe* client = startProbe();
    webClient::requestRecord r = get(srv.port());
    r.host = "scripted.test";
    ASSERT_TRUE(client->queueRequest(r));
    ASSERT_TRUE(drained(client, 5000));
    ASSERT_EQ(record->replyCount(), 1u);
    ASSERT_EQ(srv.requests().size(), 1u);
    EXPECT_NE(srv.requests()[0].find("\r\nHost:scripted.test:" + std::to_string(srv.port()) + "\r\n"), std::string::npos);
}

TEST_F(webClientResolve, TheDirectoryHostResolvesWhileRelayNamesGoUnanswered) {
    // Relay and backup hosts whose DNS never answers (until the test ends).
    auto released = std::make_shared<std::atomic<bool>>(false);
    hostResolver::setResolveFunction([released](const std::string& host, std::string& error) -> std::string {
        if (host == "scripted.test") return "127.0.0.1";
        while (!*released) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        error = "unknown";
        return {};
    });
    std::vector<std::shared_ptr<hostResolver::lookup>> relays;
    for (int i = 0; i < 3; ++i) relays.push_back(hostResolver::start("relay" + std::to_string(i) + ".test"));
    scriptedHttpServer srv(answerEmpty);
    webClientProbe* client = startProbe();
    webClient::requestRecord r = get(srv.port());
    r.host = "scripted.test";
    ASSERT_TRUE(client->queueRequest(r));
    const bool sent = drained(client, 5000);
    *released = true;
    ASSERT_TRUE(sent) << "the directory host waited behind the relay names";
    EXPECT_EQ(record->replyCount(), 1u);
    for (auto& l : relays) EXPECT_FALSE(l->done());
}

// ---------------------------------------------------------------- debug lines

TEST_F(webClientTest, DebugLinesNeverShowDirectoryKeys) {
    gOptions.setOption("webclientdebug", "1");
    const std::string replyBody = "<yp><authhash>SECRET-REPLY</authhash><ok/></yp>";
    scriptedHttpServer srv(R"({"servers":[{"then":[["request"],["send","HTTP/1.1 200 OK\r\nContent-Length: )" +
                           std::to_string(replyBody.size()) + R"(\r\n\r\n)" + replyBody + R"("]]}]})");
    webClientProbe* client = startProbe();
    webClient::requestRecord r = get(srv.port(), "/createauthhash");
    r.formFields = {{"k", "SECRET-K"}, {"authhash", "SECRET-GET"}, {"stationname", "Shown"}};
    ASSERT_TRUE(client->queueRequest(r));
    r.method = webClient::POST;
    r.formFields["authhash"] = "SECRET-FORM";
    ASSERT_TRUE(client->queueRequest(r));
    r.formFields.clear();
    r.body = bytes("<yp><authhash>SECRET-XML</authhash><authhashes>1</authhashes></yp>");
    r.contentType = "text/xml";
    ASSERT_TRUE(client->queueRequest(r));
    ASSERT_TRUE(drained(client, 5000));
    ASSERT_EQ(record->replyCount(), 3u);

    EXPECT_EQ(log.linesWith("SECRET"), std::vector<std::string>{});
    EXPECT_EQ(log.count('D', "GET /createauthhash?authhash=***&k=***&stationname=Shown HTTP/1.1"), 1u);
    EXPECT_EQ(log.count('D', "authhash=***&k=***&stationname=Shown"), 2u) << "the GET query and the form body";
    EXPECT_EQ(log.count('D', "<yp><authhash>***</authhash><authhashes>1</authhashes></yp>"), 1u);
    EXPECT_EQ(log.count('D', "<yp><authhash>***</authhash><ok/></yp>"), 3u) << "each reply body";
    // The server got the real values.
    EXPECT_NE(srv.requests()[0].find("k=SECRET-K"), std::string::npos);
}

// ---------------------------------------------------------------- the queue

TEST(webClientQueue, HoldsAThousandRequestsAndRefusesMore) {
    auto record = std::make_shared<probeRecord>();
    webClientProbe client(record);  // never scheduled: nothing is taken off
    webClient::requestRecord r;
    r.host = "127.0.0.1";
    r.port = 9;
    r.path = "/";
    for (size_t i = 0; i < webClient::maxQueuedRequests; ++i) ASSERT_TRUE(client.queueRequest(r));
    EXPECT_FALSE(client.queueRequest(r));
    EXPECT_EQ(client.queueLength(), static_cast<int>(webClient::maxQueuedRequests));
}

}  // namespace
