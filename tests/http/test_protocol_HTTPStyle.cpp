// The request object over a socket pair: head reading and its limits, the
// dispatch replies, refusals held back without blocking, and the hand-off of
// the socket to a listener.

#include "http/protocol_HTTPStyle.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "config/config.h"
#include "http/listenerMakers.h"
#include "server/banList.h"
#include "server/ripList.h"
#include "server/streamData.h"
#include "server/threadedRunner.h"
#include "base/tempDir.h"
#include "support/logCapture.h"
#include "http/requestConnection.h"
#include <fstream>

using uniString::utf8;
using clk = std::chrono::steady_clock;

namespace {

// A listener stand-in that remembers what it was given.
struct fakeListener : runnable {
    // The record is static because the makers are plain functions that carry no test object, and
    // because the listener may already be deleted when a test looks. SetUp resets just the two
    // counters; the other values stay from the last hand-off until the next one.
    static inline std::atomic<int> made{0};
    static inline std::atomic<int> deleted{0};
    static inline std::atomic<bool> v2{false};
    static inline size_t streamId = 0;
    static inline std::string path, host, address;
    static inline int port = 0;
    int socket;
    // From here on the listener owns the socket, and its destructor is what closes it.
    explicit fakeListener(int s) : socket(s) { ++made; }
    ~fakeListener() override {
        ::close(socket);
        ++deleted;
    }
    // One slice writes the text and reports the end, so the runner is finished with the listener
    // after it. The client then reads exactly "LISTENER"; the size less 1 leaves out the
    // terminating null.
    timeSliceResult timeSlice() override {
        timeSliceResult r;
        const char text[] = "LISTENER";
        (void)::write(socket, text, sizeof text - 1);
        r.done();
        return r;
    }
    utf8 name() const override { return "fakeListener"; }

    // Runs before the listener exists and copies the texts, since the references need not outlive
    // the call. The request is dereferenced and must not be null.
    static runnable* make(socketOps::tSOCKET s, size_t sid, const utf8& h, const utf8& a, int p,
                          const httpRequestInfo* request, bool isV2) {
        streamId = sid;
        host = h.toStdString();
        address = a.toStdString();
        port = p;
        path = request->path.toStdString();
        v2 = isV2;
        return new fakeListener(s);
    }
    // The maker table takes a function with this fixed signature, so the kind of listener is bound
    // by having one function for each.
    static runnable* makeV1(socketOps::tSOCKET s, size_t sid, const utf8& h, const utf8& a, int p,
                            const httpRequestInfo* r) {
        return make(s, sid, h, a, p, r, false);
    }
    static runnable* makeV2(socketOps::tSOCKET s, size_t sid, const utf8& h, const utf8& a, int p,
                            const httpRequestInfo* r) {
        return make(s, sid, h, a, p, r, true);
    }
    // Stands for a listener whose constructor fails. It throws without touching the socket, which
    // therefore stays with the caller.
    static runnable* makeThrowing(socketOps::tSOCKET, size_t, const utf8&, const utf8&, int, const httpRequestInfo*) {
        throw std::runtime_error("[MICROSERVER] Could not create signal pipe [Increase the open files (ulimit -n) limit]");
    }
};

// Waits up to ms milliseconds for the other end to close: a read of 0 bytes is the end of the
// stream. Silence gives false. So do waiting bytes, one of which is consumed, so a reply has to be
// read before asking.
bool isClosed(int fd, int ms = 1000) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    char c;
    return ::read(fd, &c, 1) == 0;
}

class httpStyle : public ::testing::Test {
protected:
    // Options and listener makers are shared by the whole process, so a value left by an earlier
    // test would change the replies here.
    void SetUp() override {
        gOptions.clearAll();
        listenerMakers::get() = {};
        fakeListener::made = fakeListener::deleted = 0;
    }
    void TearDown() override {
        gOptions.clearAll();
        listenerMakers::get() = {};
        // Bans and rip entries outlive a test as well. Removing them here keeps the client address
        // usable for the next test even when one stops at a failed assertion.
        banList::remove(clientAddress, 255, 0);
        banList::remove(clientAddress, 255, 2);
        ripList::remove(clientAddress, 0);
    }
    void set(const char* key, const char* value) { gOptions.setOption(key, value); }
    // Options as a configuration file gives them, so per-stream keys count
    // as set by their stream even where they hold the default.
    void load(const std::string& text) {
        tempDir dir;
        // The stream is a temporary that ends with this statement, so the text is flushed and the
        // file closed before the options are read. The directory object must live until the load
        // is done.
        std::ofstream(dir / "t.conf") << text;
        ASSERT_TRUE(gOptions.load(utf8(dir / "t.conf"), false));
    }
};

// A runner for the hand-off, stopped and joined at the end.
struct runningRunner {
    threadedRunner r;
    runningRunner() { r.start(); }
    // Being a destructor, this also runs when an ASSERT leaves the test early, so no runner thread
    // lives on into the next test. The join has to follow the stop, or it would wait for a thread
    // nobody told to end.
    ~runningRunner() {
        r.stop(true);
        r.join();
    }
};

}  // namespace

TEST_F(httpStyle, dispatchReplies) {
    struct cas {
        const char* what;
        std::string requestLine;
        std::string head;
        // The same request can be answered differently by these flags: GET / from a browser goes
        // to /index.html with 0x03 and to /setup with 0x83.
        int flags;
        std::string replyStart;  // "" : closed without a reply
        std::string location;
    };
    const std::string firefox = "User-Agent: Mozilla/5.0 Firefox\r\n";
    const cas cases[] = {
        {"a browser on / goes to the index", "GET / HTTP/1.1", firefox, 0x03, "HTTP/1.1 302 Found", "/index.html"},
        {"in setup mode to the setup page", "GET / HTTP/1.1", firefox, 0x83, "HTTP/1.1 302 Found", "/setup"},
        {"a stream saver gets 403 on every path", "GET /index.html HTTP/1.1", "User-Agent: Stripper 1.0\r\n", 0x03,
         "HTTP/1.1 403 Service Forbidden\r\nConnection:close\r\n\r\n", ""},
        {"so does a copying tool", "GET /x HTTP/1.0", "user-agent: MegaCOPY\r\n", 0x03,
         "HTTP/1.1 403 Service Forbidden", ""},
        {"/stream/N without its slash is redirected", "GET /stream/2 HTTP/1.1", "", 0x03, "HTTP/1.1 302 Found",
         "/index.html?sid=2"},
        {"history without a stream goes to the index", "GET /played.html HTTP/1.1", "", 0x03, "HTTP/1.1 302 Found",
         "/index.html"},
        {"the style sheet in setup mode", "GET /index.css HTTP/1.1", "", 0x80,
         "HTTP/1.1 200 OK\r\nContent-Type:text/css\r\n", ""},
        {"/setup without setup mode goes to the index", "GET /setup HTTP/1.1", "", 0x02, "HTTP/1.1 302 Found",
         "/index.html"},
        {"a port without listeners closes a stream request", "GET /stream/1/ HTTP/1.1", "", 0x01, "", ""},
        {"a page path without page flag is a stream request", "GET /played.html HTTP/1.1", "", 0x01 & 0, "", ""},
        {"paths are case-sensitive", "GET /INDEX.HTML HTTP/1.1", "", 0x01, "", ""},
    };
    for (const auto& c : cases) {
        // The added line end closes the head. For a row with an empty head it is the whole head,
        // an empty line right after the request line.
        connection conn(c.requestLine, c.head + "\r\n", c.flags);
        const auto o = conn.run();
        EXPECT_TRUE(o.done) << c.what << ": " << o.error;
        const std::string reply = conn.reply();
        // These rows need a branch of their own, because a prefix test with an empty string would
        // accept whatever reply came.
        if (c.replyStart.empty()) {
            EXPECT_EQ(reply, "") << c.what;
            continue;
        }
        EXPECT_EQ(reply.rfind(c.replyStart, 0), 0u) << c.what << "\n" << reply;
        if (!c.location.empty()) {
            EXPECT_NE(reply.find("\r\nLocation:" + c.location + "\r\n"), std::string::npos) << c.what << "\n" << reply;
        }
    }
}

TEST_F(httpStyle, relayPermissionFollowsTheNamedStream) {
    logCapture capture;
    // Relaying is off in general and on for stream 2, so the outcome of a row shows which stream
    // the permission was looked up for.
    load("allowrelay=0\nstreamallowrelay_2=1\n");
    struct cas {
        const char* path;
        bool refused;
    };
    // A stream in the path wins over sid. /stream/3/?sid=2 is refused although stream 2 allows
    // relays, and /stream/2/?sid=3 passes although stream 3 does not. Without a stream in the
    // path, sid decides.
    const cas cases[] = {
        {"/", true},
        {"/stream/2/", false},  // the stream the path names allows it
        {"/?sid=2", false},
        {"/stream/3/", true},
        {"/stream/3/?sid=2", true},  // the path's stream is the one served
        {"/stream/2/?sid=3", false},
    };
    // With a maker set, a permitted relay gets as far as the hand-off. With no runner that ends in
    // an exception, which tells it apart from a refusal that ends as done.
    listenerMakers::get().v1 = fakeListener::makeV1;
    for (const auto& c : cases) {
        connection conn(std::string("GET ") + c.path + " HTTP/1.0", "User-Agent: Marovia Server/2\r\n\r\n", 0x03);
        const auto o = conn.run();
        const std::string reply = conn.reply();
        if (c.refused) {
            EXPECT_TRUE(o.done) << c.path;
            EXPECT_EQ(reply.rfind("HTTP/1.1 403", 0), 0u) << c.path;
        } else {
            // No runner runs: the listener was made, then dropped.
            EXPECT_TRUE(o.threw) << c.path;
            EXPECT_EQ(reply, "") << c.path;
        }
    }
    capture.flush();
    // Three refusals within a second from one address: one line.
    EXPECT_EQ(capture.count('I', "[DST host-10.9.8.7] Relay not allowed."), 1u);
}

TEST_F(httpStyle, debugHeaderLinesCarryNoPassword) {
    logCapture capture;
    set("httpstyledebug", "1");
    // The X-Note value is split into two literals because a hex escape takes as many hex digits as
    // follow: "\x01b" in one piece would be a single character and not the byte 1 and a "b".
    connection conn("GET /robots.txt HTTP/1.0",
                    "Referer: http://h/admin.cgi?sid=1&pass=topsecret&mode=viewxml\r\n"
                    "Authorization: Basic dG9wc2VjcmV0\r\nX-Note: a\x01"
                    "b\r\n\r\n",
                    0x03);
    EXPECT_TRUE(conn.run().done);
    capture.flush();
    // Masking stops at the next "&", so mode=viewxml stays readable in the log. Header names are
    // logged in lower case, whatever case the client used.
    EXPECT_EQ(capture.count('D', "HTTP Header [referer:http://h/admin.cgi?sid=1&pass=*****&mode=viewxml]"), 1u);
    EXPECT_EQ(capture.count('D', "HTTP Header [authorization:*****]"), 1u);
    EXPECT_EQ(capture.count('D', "HTTP Header [x-note:a\\x01b]"), 1u);
    // The counts above check the masked lines; this looks for the password in the other captured
    // lines too. Comparing with an empty list makes a failure print the lines that hold it.
    EXPECT_EQ(capture.linesWith("topsecret"), std::vector<std::string>{});
    EXPECT_EQ(capture.linesWith("dG9wc2VjcmV0"), std::vector<std::string>{});
}

TEST_F(httpStyle, handOffGivesTheSocketAndRequestToTheListener) {
    // Must run before the requests do: without a runner to take the listener, the hand-off fails,
    // as failedListenersCloseTheSocket shows.
    runningRunner runner;
    listenerMakers::get() = {fakeListener::makeV1, fakeListener::makeV2};
    struct cas {
        const char* requestLine;
        const char* agent;
        int flags;
        bool v2;
        size_t streamId;
    };
    // The stream number comes from a path in sp, else from sid, else it is 1: sp=stream/4/ gives
    // 4, and sp=nothing&sid=5 gives 5. The second maker is used for the Tessaron agent with flags
    // 0x07; with 0x03, or with PlyoramPEG/5.5 in the agent, the first one is.
    const cas cases[] = {
        {"GET /stream/3/ HTTP/1.1", "VLC/3.0", 0x03, false, 3},
        {"GET /?sid=2 HTTP/1.1", "Mozilla/5.0", 0x03, false, 1},  // the browser asked for the index, see below
        {"GET /;?icy=HTTP&sid=2 HTTP/1.1", "Mozilla/5.0", 0x03, false, 2},
        {"GET /?icy=http HTTP/1.1", "Mozilla/5.0", 0x03, false, 1},
        {"GET /x?sp=stream/4/ HTTP/1.1", "curl", 0x07, false, 4},
        {"GET /x?sp=nothing&sid=5 HTTP/1.1", "curl", 0x07, false, 5},
        {"GET / HTTP/1.1", "Tessaron/2.1 player", 0x07, true, 1},
        {"GET / HTTP/1.1", "Tessaron/2.1 player", 0x03, false, 1},
        {"GET / HTTP/1.1", "Tessaron/2.1 PlyoramPEG/5.5", 0x07, false, 1},
    };
    for (const auto& c : cases) {
        fakeListener::made = 0;
        connection conn(c.requestLine, std::string("User-Agent: ") + c.agent + "\r\n\r\n", c.flags);
        const auto o = conn.run();
        ASSERT_TRUE(o.done) << c.requestLine << " " << o.error;
        // A browser asking for / is redirected, and no listener is made even though sid names a
        // stream. An icy=http in the query, in either case, turns the same path into a stream
        // request in the rows after it. The stream number of this row is not compared.
        if (std::string(c.requestLine) == "GET /?sid=2 HTTP/1.1") {
            EXPECT_EQ(fakeListener::made, 0);
            EXPECT_EQ(conn.reply().rfind("HTTP/1.1 302", 0), 0u);
            continue;
        }
        // A count of 1 also shows that the static values compared next were written by this row
        // and not left over from the one before.
        EXPECT_EQ(fakeListener::made, 1) << c.requestLine;
        EXPECT_EQ(fakeListener::v2, c.v2) << c.requestLine << " " << c.agent;
        EXPECT_EQ(fakeListener::streamId, c.streamId) << c.requestLine;
        EXPECT_EQ(fakeListener::address, clientAddress);
        EXPECT_EQ(fakeListener::host, std::string("host-") + clientAddress);
        EXPECT_EQ(fakeListener::port, 4321);
        // The socket now belongs to the listener: deleting the request
        // object leaves it open, and the listener's bytes arrive.
        EXPECT_EQ(conn.reply(), "LISTENER") << c.requestLine;
    }
}

TEST_F(httpStyle, failedListenersCloseTheSocket) {
    // No runner accepts the listener: it is deleted with its socket.
    listenerMakers::get().v1 = fakeListener::makeV1;
    {
        connection conn("GET /stream/1/ HTTP/1.1", "\r\n", 0x03);
        const auto o = conn.run();
        EXPECT_TRUE(o.threw);
        EXPECT_EQ(o.error, "[DST host-10.9.8.7] Could not schedule the listener, closing.");
        // The deletion must happen exactly once. The listener already owns the socket, so its
        // destructor does the closing that the next line sees.
        EXPECT_EQ(fakeListener::deleted, 1);
        EXPECT_TRUE(isClosed(conn.peer));
    }
    // The constructor throws: the request object closes the socket itself.
    listenerMakers::get().v1 = fakeListener::makeThrowing;
    {
        connection conn("GET /stream/1/ HTTP/1.1", "\r\n", 0x03);
        // Here nobody took the socket over, so nothing but the request object can close it. The
        // exception text is passed on in the error, as checked below.
        const auto o = conn.run();
        EXPECT_TRUE(o.threw);
        EXPECT_NE(o.error.find("Could not create signal pipe"), std::string::npos);
        EXPECT_TRUE(isClosed(conn.peer));
    }
    // No listener of the kind: closed without a reply.
    listenerMakers::get() = {};
    connection conn("GET /stream/1/ HTTP/1.1", "\r\n", 0x03);
    EXPECT_TRUE(conn.run().done);
    EXPECT_EQ(conn.reply(), "");
}

// An administration request object stand-in: keeps its copy of the request.
struct fakeAdmin : runnable {
    static inline httpRequestInfo request;
    static inline std::atomic<int> deleted{0};
    int socket;
    explicit fakeAdmin(int s) : socket(s) {}
    // Closing here lets the client see the end of the stream, both after the "ADMIN" reply and
    // when nobody took the object.
    ~fakeAdmin() override {
        ::close(socket);
        ++deleted;
    }
    timeSliceResult timeSlice() override {
        const char text[] = "ADMIN";
        (void)::write(socket, text, sizeof text - 1);
        return timeSliceResult::finished();
    }
    utf8 name() const override { return "fakeAdmin"; }
    static runnable* make(socketOps::tSOCKET s, const utf8&, const utf8&, int, const httpRequestInfo& r) {
        request = r;
        return new fakeAdmin(s);
    }
};

TEST_F(httpStyle, adminRequestsAreHandedOver) {
    listenerMakers::get().admin = fakeAdmin::make;
    {
        // The runner lives in this block alone. The next block depends on its having been stopped
        // and joined, since it tests the case that no runner takes the object.
        runningRunner runner;
        connection conn("GET /admin.cgi?mode=viewxml&sid=2 HTTP/1.1", "Accept-Encoding: gzip\r\n\r\n", 0x01);
        ASSERT_TRUE(conn.run().done);
        EXPECT_EQ(conn.reply(), "ADMIN");
        EXPECT_EQ(fakeAdmin::request.path, utf8("/admin.cgi"));
        EXPECT_EQ(fakeAdmin::request.queryValue("mode"), utf8("viewxml"));
        // The mask picks the one flag that Accept-Encoding sets, so other flags of the request do
        // not matter.
        EXPECT_EQ(fakeAdmin::request.flags & httpRequestInfo::acceptsGzip, httpRequestInfo::acceptsGzip);
    }
    // No runner takes it: the object is deleted with its socket, the
    // failure logged by its text.
    fakeAdmin::deleted = 0;
    {
        connection conn("GET /admin.cgi HTTP/1.1", "\r\n", 0x01);
        const auto o = conn.run();
        EXPECT_TRUE(o.threw);
        EXPECT_EQ(o.error, "[DST host-10.9.8.7] Could not schedule the administration request, closing.");
        EXPECT_EQ(fakeAdmin::deleted, 1);
        EXPECT_TRUE(isClosed(conn.peer));
    }
    // No administration interface in the build: not found.
    listenerMakers::get() = {};
    // The maker table is empty again, and the client gets a reply. That differs from a missing
    // listener maker, where the connection is closed without a word.
    connection conn("GET /admin.cgi HTTP/1.1", "\r\n", 0x01);
    EXPECT_TRUE(conn.run().done);
    EXPECT_EQ(conn.reply(), protocol_HTTPStyle::notFoundReply);
}

// What the sniffer read past the request line is the start of the head: it
// is read before the socket, as if it had come through it, and no wait for
// the socket holds it up.
TEST_F(httpStyle, headBytesReadWithTheRequestLineComeFirst) {
    listenerMakers::get().admin = fakeAdmin::make;
    runningRunner runner;
    struct cas {
        const char* what;
        std::string requestLine;
        std::string received;
        // "received" is what was read along with the request line and "sent" is what comes through
        // the socket. Joined in this order they must form one head.
        std::string sent;
        std::string reply;
        std::string postBody;
    };
    const std::string saver = "User-Agent: Stripper 1.0\r\n";
    const std::string forbidden = protocol_HTTPStyle::forbiddenReply;
    // The 403 depends on the agent, so it proves that the early bytes were parsed. In the split
    // row neither "User-Agent: Str" nor "ipper 1.0" names the stream saver; only the joined line
    // does. The two POST rows carry a body of 6 bytes, matching their Content-Length.
    const cas cases[] = {
        {"the whole head, nothing after it", "GET /x HTTP/1.1", saver + "\r\n", "", forbidden, ""},
        {"part of a line, the rest through the socket", "GET /x HTTP/1.1", "User-Agent: Str", "ipper 1.0\r\n\r\n",
         forbidden, ""},
        {"the head and bytes past it", "GET /x HTTP/1.1", saver + "\r\nGET / HTTP/1.1\r\n\r\n", "", forbidden, ""},
        {"a POST body with its head", "POST /admin.cgi HTTP/1.1", "Content-Length: 6\r\n\r\nmode=x", "", "ADMIN",
         "mode=x"},
        {"a POST body after its head", "POST /admin.cgi HTTP/1.1", "Content-Length: 6\r\n\r\n", "mode=y", "ADMIN",
         "mode=y"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Rows refused with 403 do not reach the administration maker and expect an empty body, so
        // one left from an earlier row would make them fail.
        fakeAdmin::request = httpRequestInfo();
        connection conn(c.requestLine, c.sent, 0x01, clientAddress, c.received);
        // Driven without waiting for the socket: if bytes at hand were held until more input
        // arrived, the rows that send nothing would not get through.
        EXPECT_TRUE(conn.runWhileReady());
        EXPECT_EQ(conn.reply(), c.reply);
        EXPECT_EQ(fakeAdmin::request.postBody.toStdString(), c.postBody);
    }
}

TEST_F(httpStyle, refusalIsHeldBackWithoutBlocking) {
    logCapture capture;
    banList::add(clientAddress, 255, "test", 0);
    connection banned("GET /stream/1/ HTTP/1.1", "\r\n", 0x03);
    // A different address, so the ban does not apply and the request can be served while the
    // banned one waits.
    connection other("GET /setup HTTP/1.1", "\r\n", 0x03, "10.1.1.1");

    // Drive the banned request until it waits: no slice may sleep.
    const auto start = clk::now();
    runnable::timeSliceResult r;
    // At most ten slices. The loop leaves early at the first one that neither wants to run again
    // nor waits for a descriptor, which is the state of waiting for time alone. Until then it
    // polls for input up to 100 ms between slices.
    for (int i = 0; i < 10; ++i) {
        const auto before = clk::now();
        r = banned.object->timeSlice();
        EXPECT_LT(clk::now() - before, std::chrono::milliseconds(200));
        if (!r.m_runAgain) {
            if (r.m_readSet.empty() && r.m_writeSet.empty()) break;
            pollfd p{banned.objectFd, POLLIN, 0};
            ::poll(&p, 1, 100);
        }
    }
    EXPECT_TRUE(r.m_readSet.empty() && r.m_writeSet.empty());
    // The two fields are added up in microseconds. More than half a second must be left, so the
    // delay is handed to the caller as a timeout and not spent inside a slice.
    EXPECT_GT(r.m_timeoutSeconds * 1000000 + r.m_timeoutMicroseconds, 500000);
    // Another request is served meanwhile.
    EXPECT_TRUE(other.run().done);
    EXPECT_EQ(other.reply().rfind("HTTP/1.1 302", 0), 0u);
    // Covers the slices of the banned request and the whole of the other one. Had the delay
    // blocked the thread, this limit would be passed.
    EXPECT_LT(clk::now() - start, std::chrono::milliseconds(500));

    const auto o = banned.run(3000);
    EXPECT_TRUE(o.done);
    // Measured from the first slice: the refusal must not arrive earlier than about one second,
    // while the 3000 given to run leaves room for it.
    EXPECT_GE(clk::now() - start, std::chrono::milliseconds(950));
    EXPECT_EQ(banned.reply(), "HTTP/1.1 403 Service Forbidden\r\nConnection:close\r\n\r\n");
    capture.flush();
    // The request went through several slices, but the ban is logged once.
    EXPECT_EQ(capture.count('I', "[10.9.8.7 sid=1] IP in banned list - disconnecting."), 1u);
}

TEST_F(httpStyle, headersCannotLiftABan) {
    banList::add(clientAddress, 255, "test", 0);
    set("ypaddr", "127.0.0.9");  // the directory, at an address of its own
    // Neither the directory's agent from elsewhere nor an admin referer pass.
    connection conn("GET /stream/1/ HTTP/1.1",
                    "User-Agent: Marovia Metadata Puller\r\nReferer: http://x/admin.cgi?sid=1\r\n\r\n", 0x03);
    EXPECT_TRUE(conn.run(3000).done);
    EXPECT_EQ(conn.reply().rfind("HTTP/1.1 403", 0), 0u);
}

TEST_F(httpStyle, headLimitsOverTheSocket) {
    struct cas {
        const char* what;
        std::string head;
        std::string error;  // "" : the request is dispatched
    };
    // The limit counts the line end. "X-A: " is 5 bytes, 4096 - 7 = 4089 letters follow, and
    // "\r\n" adds 2, which gives 4096. The failing row has one letter more, 4097 bytes, and needs
    // no empty line because it fails before the head ends.
    const std::string fill4096 = "X-A: " + std::string(4096 - 7, 'a') + "\r\n";
    const cas cases[] = {
        {"a line of exactly the limit passes", fill4096 + "\r\n", ""},
        {"one byte more fails", "X-A: " + std::string(4096 - 6, 'a') + "\r\n",
         "[DST host-10.9.8.7] Protocol header line is too large - exceeds 4096 bytes"},
        {"a line beginning with a colon", ": x\r\n\r\n", "[DST host-10.9.8.7] Connection rejected. Bad HTTP header string [: x]"},
    };
    for (const auto& c : cases) {
        connection conn("GET /stream/1/ HTTP/1.1", c.head, 0x01);
        const auto o = conn.run();
        EXPECT_EQ(o.error, c.error) << c.what;
        // The reply is empty in every row, since with flags 0x01 a dispatched stream request is
        // closed too. Only done and the error text tell a passed head from a refused one.
        EXPECT_EQ(o.done, c.error.empty()) << c.what;
        EXPECT_EQ(conn.reply(), "") << c.what;
    }
    // A bad request line is found once the head is in, and gets no reply.
    connection bad("GET / HTTP/1.1 junk", "\r\n", 0x03);
    // The head is a bare empty line and valid, so the error can come from the request line alone:
    // there is a word behind the protocol version.
    EXPECT_EQ(bad.run().error, "[DST host-10.9.8.7] Badly formed HTTP request [GET / HTTP/1.1 junk]");
    EXPECT_EQ(bad.reply(), "");
}

TEST_F(httpStyle, idleClientsAreClosed) {
    set("autodumptime", "1");
    struct cas {
        const char* what;
        std::string requestLine;
        std::string sent;
    };
    // The rows stop at three different points: before the head, inside a header line, and in a
    // body whose head gives no length. The time limit has to work in each of these states.
    const cas cases[] = {
        {"nothing after the request line", "GET / HTTP/1.1", ""},
        {"half a header line", "GET / HTTP/1.1", "Host: x"},
        {"a POST body without line end", "POST /config HTTP/1.1", "A: 1\r\n\r\nbody"},
    };
    for (const auto& c : cases) {
        connection conn(c.requestLine, c.sent, 0x83);
        const auto start = clk::now();
        // The limit for the run is above the 3000 ms checked below, so a close that comes late is
        // measured as late and not cut off.
        const auto o = conn.run(4000);
        EXPECT_TRUE(o.threw) << c.what;
        // The exception carries no text here. That is how a client that just went quiet differs
        // from a protocol error, which brings a message.
        EXPECT_EQ(o.error, "") << c.what;  // ordinary ends are not logged
        EXPECT_LT(clk::now() - start, std::chrono::milliseconds(3000)) << c.what;
        EXPECT_EQ(conn.reply(), "") << c.what;
    }
}

TEST_F(httpStyle, aReplyIsSentWholeAndCounted) {
    // The client sends two requests; it gets one reply and the close.
    connection conn("GET /robots.txt HTTP/1.1", "\r\nGET /robots.txt HTTP/1.1\r\n\r\n", 0x01);
    EXPECT_TRUE(conn.run().done);
    const std::string reply = conn.reply();
    // The length counts the body alone: "User-agent:*" is 12 bytes, the line end 2 and
    // "Disallow:/" 10, so 24. Comparing the whole reply also rules out a second one behind it.
    EXPECT_EQ(reply,
              "HTTP/1.1 200 OK\r\nContent-Type:text/plain\r\nConnection:close\r\nContent-Length:24\r\n\r\n"
              "User-agent:*\r\nDisallow:/");
}

TEST_F(httpStyle, theOneLiveStreamServesUnnamedRequests) {
    runningRunner runner;
    listenerMakers::get().v1 = fakeListener::makeV1;
    streamData::writerToken token = 0;
    // Gives stream 3 a source, which makes it the one live stream. The token filled in here is
    // needed again to end that source.
    streamData* s = streamData::createStreamV1("[T] ", 3, "dj", "", {{"content-type", "audio/mpeg"}}, "127.0.0.1",
                                               4000, urlParts{}, "", "", 0, 0, true, false, token);
    ASSERT_NE(s, nullptr);
    struct cas {
        const char* requestLine;
        const char* agent;
        size_t streamId;  // 0: a redirect to the one stream's index page
    };
    // Where handOffGivesTheSocketAndRequestToTheListener expects stream 1 for an unnamed request,
    // 3 is expected here. Streams 1 and 2 have no source, yet a request that names them keeps its
    // number and is not moved to 3.
    const cas cases[] = {
        {"GET /nothing HTTP/1.1", "VLC", 3},
        {"GET /; HTTP/1.1", "VLC", 3},
        {"GET /stream/1/ HTTP/1.1", "VLC", 1},  // a named stream stays named
        {"GET /?sid=2 HTTP/1.1", "VLC", 2},
        {"GET / HTTP/1.1", "Mozilla/5.0", 0},
    };
    for (const auto& c : cases) {
        fakeListener::made = 0;
        connection conn(c.requestLine, std::string("User-Agent: ") + c.agent + "\r\n\r\n", 0x03);
        ASSERT_TRUE(conn.run().done) << c.requestLine;
        const std::string reply = conn.reply();
        if (c.streamId == 0) {
            EXPECT_NE(reply.find("\r\nLocation:/index.html?sid=3\r\n"), std::string::npos) << reply;
            continue;
        }
        EXPECT_EQ(fakeListener::made, 1) << c.requestLine;
        EXPECT_EQ(fakeListener::streamId, c.streamId) << c.requestLine;
    }
    // Streams belong to the process and not to the test. Left live, stream 3 would change where
    // unnamed requests go in later tests.
    streamData::streamSourceLost("[T] ", s, token);
}

TEST_F(httpStyle, redirectsToIndexAndHome) {
    struct cas {
        const char* what;
        const char* streamUrl;  // nullptr: stream 5 has no source
        const char* hide;
        bool home;
        std::string location;  // "" : the 403 text
    };
    const cas cases[] = {
        {"home of a URL without scheme", "radio.example/live", "", true, "http://radio.example/live"},
        {"home of an https URL kept whole", "https://radio.example/", "", true, "https://radio.example/"},
        {"http:// anywhere keeps the URL", "radio.example/?u=http://x", "", true, "radio.example/?u=http://x"},
        {"another scheme in front is no link", "javascript:window.__x=1//http://a", "", true,
         "http://javascript:window.__x=1//http://a"},
        {"upper-case https kept whole", "HTTPS://radio.example/?u=http://x", "", true, "HTTPS://radio.example/?u=http://x"},
        {"home without a URL", "", "", true, "/index.html"},
        {"index with the one live stream", "", "", false, "/index.html?sid=5"},
        {"index with no live stream", nullptr, "", false, "/index.html"},
        {"hidden: the home page of a stream with a URL", "radio.example", "all", false, "/home.html?sid=5"},
        {"hidden, no URL: forbidden", "", "all", false, ""},
    };
    for (const auto& c : cases) {
        // Clears a hidestats value loaded for the row before, which would otherwise turn a
        // redirect to the index into one to the home page or a 403.
        gOptions.clearAll();
        if (*c.hide) load(std::string("hidestats=") + c.hide + "\n");
        streamData::writerToken token = 0;
        streamData* s = nullptr;
        // A null URL and an empty one mean different things: null creates no stream at all, while
        // an empty one creates a live stream 5 without an icy-url header.
        if (c.streamUrl) {
            streamData::headerMap h{{"content-type", "audio/mpeg"}};
            if (*c.streamUrl) h["icy-url"] = c.streamUrl;
            s = streamData::createStreamV1("[T] ", 5, "dj", "", h, "127.0.0.1", 4000, urlParts{}, "", "", 0, 0, true,
                                           false, token);
            ASSERT_NE(s, nullptr) << c.what;
        }
        // The redirects are called directly on the request object, so this request line is not
        // what picks the reply. The run afterwards only has to send what the call prepared.
        connection conn("GET /home HTTP/1.1", "", 0x01);
        runnable::timeSliceResult r;
        if (c.home)
            conn.object->redirectHome(5, r);
        else
            conn.object->redirectToIndex(5, false, false, r);
        EXPECT_TRUE(conn.run().done) << c.what;
        const std::string reply = conn.reply();
        if (c.location.empty())
            EXPECT_EQ(reply, protocol_HTTPStyle::forbiddenReply) << c.what;
        else
            EXPECT_NE(reply.find("\r\nLocation:" + c.location + "\r\n"), std::string::npos) << c.what << "\n" << reply;
        // Ends the source before the next row. Otherwise the row with a null URL would still find
        // stream 5 live and be sent to /index.html?sid=5.
        if (s) streamData::streamSourceLost("[T] ", s, token);
    }
}
