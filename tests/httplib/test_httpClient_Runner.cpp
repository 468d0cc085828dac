// The client runner: synchronous calls, callbacks that misbehave, and the
// ways a connection or a runner can go while requests are still queued.

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

#include "httplib/httpClient_Runner.h"
#include "loopbackServer.h"

namespace {

// The length matches the five bytes of "hello". The client needs it to find the end of the reply,
// because loopbackServer keeps the connection open afterwards.
const char* const kOk = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";

// The default timing, unchanged.
httpClient_RunnerTiming quick() { return httpClient_RunnerTiming(); }

refPtr<httpClient_Request> get(int port, int timeoutMs = 30000) {
    refPtr<httpClient_Request> r(new httpClient_Request("127.0.0.1", port, "/"));
    r->timeoutMs = timeoutMs;
    return r;
}

// Three overloads of perform run in turn on one connection, and the server's count of one accept
// shows that it was reused. performOnce takes no connection object.
TEST(httpClient_Runner, performOnAKeptConnectionAndTheOtherForms) {
    loopbackServer server(kOk, true);
    httpClient_Runner runner(quick());
    auto c = runner.createConnection(httpClient_Endpoint("127.0.0.1", server.port()));
    std::string body;
    get(server.port())->perform(body, *c);
    EXPECT_EQ(body, "hello");
    int code = 0;
    get(server.port())->perform(code, body, *c);
    EXPECT_EQ(code, 200);
    std::string version;
    std::map<std::string, std::string> headers;
    get(server.port())->perform(version, code, headers, body, *c);
    EXPECT_EQ(version, "HTTP/1.1");
    EXPECT_EQ(headers["Content-Length"], "5");
    EXPECT_EQ(server.accepted(), 1);
    // loopbackServer serves one client until that client closes, and only then accepts again. The
    // kept connection therefore has to go before a request on another one can be answered.
    runner.removeConnection(c);

    get(server.port())->performOnce(code, body);
    EXPECT_EQ(body, "hello");
}

// The silent server never accepts, but the system still completes the connect. The request is then
// left without a reply until its 300 ms run out, and performOnce throws the error text.
TEST(httpClient_Runner, aFailedRequestThrowsItsText) {
    loopbackServer silent;
    refPtr<httpClient_Request> r = get(silent.port(), 300);
    try {
        std::string body;
        r->performOnce(body);
        FAIL() << "no failure";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Timeout");
    }
}

// Both checks run inside queueRequest and throw to the caller, so nothing has to listen on port
// 81. "localhost" is refused although it leads to the same machine, because the host is compared
// as text.
TEST(httpClient_Runner, queueingChecksHostTextAndPort) {
    httpClient_Runner runner(quick());
    auto c = runner.createConnection(httpClient_Endpoint("127.0.0.1", 81));
    refPtr<httpClient_Request> otherPort(new httpClient_Request("127.0.0.1", 82, "/"));
    refPtr<httpClient_Request> byName(new httpClient_Request("localhost", 81, "/"));
    try {
        c->queueRequest(otherPort);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(" - IP port in request does not match connection object"),
                  std::string::npos);
    }
    EXPECT_THROW(c->queueRequest(byName), std::runtime_error);
    runner.removeConnection(c);
}

TEST(httpClient_Runner, removingAConnectionTwiceNamesIt) {
    httpClient_Runner runner(quick());
    auto c = runner.createConnection(httpClient_Endpoint("127.0.0.1", 81));
    runner.removeConnection(c);
    try {
        runner.removeConnection(c);
        FAIL();
    } catch (const std::logic_error& e) {
        // The expected text holds the method's full signature with its template types, followed by
        // the endpoint.
        EXPECT_STREQ(e.what(),
                     "void httpClient_Runner::removeConnection(refPtr<refCountedTimeSlicer<httpClient_Connection, "
                     "trigger> >) Connection for 127.0.0.1:81 does not exist");
    }
}

// perform blocks its thread until the request ends. With the default time limit of 30 seconds, the
// removal is what ends it here, and perform throws the text that the removal gives the request.
TEST(httpClient_Runner, removeConnectionEndsAWaitingPerform) {
    loopbackServer silent;
    httpClient_Runner runner(quick());
    auto c = runner.createConnection(httpClient_Endpoint("127.0.0.1", silent.port()));
    std::string failure;
    std::thread waiter([&] {
        try {
            std::string body;
            get(silent.port())->perform(body, *c);
        } catch (const std::exception& e) {
            failure = e.what();
        }
    });
    usleep(100000);  // the request is sent and waits for its reply
    runner.removeConnection(c);
    waiter.join();
    // Read after the join, so the waiter's write to the string is complete.
    EXPECT_EQ(failure, "Connection removed");
}

// The runner is destroyed at the end of the inner block. Its destructor has to deliver every error
// callback before it returns, since the count is checked right after. The counter is declared
// outside the block because those callbacks still write to it.
TEST(httpClient_Runner, aRunnerDestroyedWithRequestsInFlightAnswersThemAll) {
    loopbackServer silent;
    std::atomic<int> removed{0};
    {
        httpClient_Runner runner(quick());
        auto a = runner.createConnection(httpClient_Endpoint("127.0.0.1", silent.port()));
        // A second connection to the same endpoint is accepted, so each handle stands for a
        // connection of its own.
        auto b = runner.createConnection(httpClient_Endpoint("127.0.0.1", silent.port()));
        for (auto* c : {&a, &b})
            for (int i = 0; i < 3; ++i)
                (*c)->queueRequest(
                    get(silent.port()), nullptr,
                    [](refPtr<httpClient_Request>, const std::string& text, void* user) {
                        // Only the removal text counts, so a time-out or connect error would leave
                        // the sum short of 2 connections times 3 requests.
                        if (text == "Connection removed") ++*static_cast<std::atomic<int>*>(user);
                    },
                    nullptr, &removed);
        usleep(50000);
    }
    EXPECT_EQ(removed, 6);
}

// Counts callbacks through memory that the test frees right after
// removeConnection returns: a late callback would be a use after free.
struct userData {
    // Atomic because the callbacks run on the runner's thread while the test reads the count.
    std::atomic<int> calls{0};
};

// The error and progress callbacks have the same signature, so this serves as both.
void countCall(refPtr<httpClient_Request>, const std::string&, void* user) { ++static_cast<userData*>(user)->calls; }
// Returning true lets the request go on; false would end it with "User abort".
bool countContinue(refPtr<httpClient_Request>, void* user) {
    ++static_cast<userData*>(user)->calls;
    return true;
}

// The pause before each removal grows from 0 to 9.5 ms in steps of 0.5 ms, so that the removal
// meets the request at different stages of its progress.
TEST(httpClient_Runner, noCallbackRunsOnceRemoveConnectionHasReturned) {
    loopbackServer silent;
    httpClient_Runner runner(quick());
    for (int round = 0; round < 20; ++round) {
        auto* data = new userData;
        auto c = runner.createConnection(httpClient_Endpoint("127.0.0.1", silent.port()));
        c->queueRequest(get(silent.port()), nullptr, countCall, countCall, countContinue, data);
        usleep(static_cast<useconds_t>(round * 500));
        runner.removeConnection(c);
        EXPECT_GE(data->calls, 1);  // at least "Connection removed"
        delete data;
        // Leaves time for a late callback to touch the freed memory, where a memory checker would
        // report it.
        usleep(2000);
    }
}

// Three requests share one connection. The first calls perform from its own callback, which would
// wait for the very thread it runs on, and gets a logic_error. The second throws from its progress
// callback, and the text reaches its error callback. The third succeeds, showing that the thread
// and the connection survived both.
TEST(httpClient_Runner, performOnTheRunnerThreadIsRefusedAndAThrowingCallbackEndsOnlyItsRequest) {
    loopbackServer server(kOk, true);
    httpClient_Runner runner(quick());
    auto c = runner.createConnection(httpClient_Endpoint("127.0.0.1", server.port()));
    // The callbacks are plain functions without captures, so what they need and what they report
    // travels through the user pointer. The object has to outlive the requests that point to it.
    struct seen {
        httpClient_Connection* connection;
        int port;
        std::string refusal;
        std::string error;
    } s{c.get(), server.port(), "", ""};
    c->queueRequest(
        get(server.port()),
        [](refPtr<httpClient_Request>, refPtr<httpClient_RequestResponseEntry>, void* user) {
            auto* s = static_cast<seen*>(user);
            try {
                std::string body;
                get(s->port)->perform(body, *s->connection);
            } catch (const std::logic_error& e) {
                s->refusal = e.what();
            }
        },
        nullptr, nullptr, &s);
    c->queueRequest(
        get(server.port()), nullptr, [](refPtr<httpClient_Request>, const std::string& t, void* user) {
            static_cast<seen*>(user)->error = t;
        },
        [](refPtr<httpClient_Request>, const std::string&, void*) { throw std::runtime_error("progress broke"); },
        &s);
    // Requests on a connection run in order, so when this returns both earlier ones have ended and
    // their results in s can be read.
    std::string body;
    get(server.port())->perform(body, *c);  // queued last: the thread went on
    EXPECT_EQ(body, "hello");
    EXPECT_NE(s.refusal.find("runner thread"), std::string::npos) << s.refusal;
    EXPECT_EQ(s.error, "Callback failed: progress broke");
    runner.removeConnection(c);
}

TEST(httpClient_Runner, aContinueCallbackSayingNoEndsTheRequestWithUserAbort) {
    loopbackServer server(kOk, true);
    httpClient_Runner runner(quick());
    auto c = runner.createConnection(httpClient_Endpoint("127.0.0.1", server.port()));
    struct outcome {
        std::atomic<bool> done{false};
        std::string error;
    } o;
    c->queueRequest(
        get(server.port()), nullptr,
        [](refPtr<httpClient_Request>, const std::string& text, void* user) {
            auto* o = static_cast<outcome*>(user);
            o->error = text;
            // Set after the text, so once the test sees done the string is complete.
            o->done = true;
        },
        nullptr, [](refPtr<httpClient_Request>, void*) { return false; }, &o);
    // Waits up to about a second. If the callback's refusal were ignored until then, the removal
    // or a normal reply would leave a different text and the check would fail.
    for (int i = 0; i < 500 && !o.done; ++i) usleep(2000);
    runner.removeConnection(c);
    EXPECT_EQ(o.error, "User abort");
}

// The handle keeps the connection object alive after its removal, but no thread works on it any
// more. perform has to refuse, or its caller would wait for an answer that nobody gives.
TEST(httpClient_Runner, performOnAConnectionNoRunnerHoldsIsRefused) {
    httpClient_Runner runner(quick());
    auto c = runner.createConnection(httpClient_Endpoint("127.0.0.1", 81));
    runner.removeConnection(c);
    std::string body;
    EXPECT_THROW(get(81)->perform(body, *c), std::logic_error);
}

}  // namespace
