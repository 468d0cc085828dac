// The v1 listener on a real loopback connection, driven by a network thread,
// fed by writing into the stream directly.

#include "protocols/protocol_marovia1Client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <cstring>
#include <map>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/monotonicClock.h"
#include "base/stringUtil.h"
#include "base/tempDir.h"
#include "config/config.h"
#include "config/serverIdentity.h"
#include "protocols/responseTemplates.h"
#include "server/stats.h"
#include "server/streamData.h"
#include "server/threadedRunner.h"
#include "server/w3cLog.h"
#include "support/logCapture.h"
#include "support/wallClock.h"

namespace {

using bytes = std::vector<uint8_t>;

// A connected loopback TCP pair: the server side goes to the listener.
struct connection {
    // The struct has no destructor, so copies are free and somebody else must close both ends;
    // listen puts the client end on the fixture's list for TearDown.
    int server = -1;
    int client = -1;
};

// One thread can do the whole handshake: the kernel completes a connect against the listening
// socket's backlog before accept is called. A size of 0 leaves that socket buffer at the system
// default.
connection connectPair(int clientReceiveBuffer = 0, int serverSendBuffer = 0) {
    connection c;
    const int l = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so bind picks a free one and getsockname writes it back into the same
    // structure, which connect then uses. Tests running side by side therefore cannot collide on a
    // port.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(l, 4), 0);
    ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
    c.client = ::socket(AF_INET, SOCK_STREAM, 0);
    // This has to come before connect, because TCP settles its window scaling during the
    // handshake.
    if (clientReceiveBuffer) ::setsockopt(c.client, SOL_SOCKET, SO_RCVBUF, &clientReceiveBuffer, sizeof(int));
    EXPECT_EQ(::connect(c.client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Only the server end is non-blocking, as one network thread must not hang on a slow player.
    // Linux does not pass the flag on from the listening socket, so accept4 sets it. The client
    // end blocks, and its readers poll first.
    c.server = ::accept4(l, nullptr, nullptr, SOCK_NONBLOCK);
    if (serverSendBuffer) ::setsockopt(c.server, SOL_SOCKET, SO_SNDBUF, &serverSendBuffer, sizeof(int));
    ::close(l);
    return c;
}

// Reads exactly n bytes (false on time-out or close).
bool readExactly(int fd, size_t n, std::string& out, int timeoutMs = 3000) {
    // The deadline is fixed once for the whole call, so a peer that trickles bytes cannot extend
    // it by restarting the wait.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (n > 0) {
        const int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count());
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, left) <= 0) return false;
        char buf[65536];
        // Asking for no more than n leaves what follows in the socket. readHead and readFramed
        // depend on that to stay in step with the stream.
        const ssize_t r = ::recv(fd, buf, std::min(n, sizeof buf), 0);
        // Zero is an orderly close and a negative value an error. Bytes that came earlier stay in
        // out, so a caller can still show a partial result.
        if (r <= 0) return false;
        out.append(buf, static_cast<size_t>(r));
        n -= static_cast<size_t>(r);
    }
    return true;
}

// Everything until the peer closes (or the time-out).
std::string readToClose(int fd, int timeoutMs = 3000) {
    std::string out;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count());
        // A time-out, a close and an error all return what has arrived so far; the caller judges
        // by comparing the text.
        if (left <= 0) return out;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, left) <= 0) return out;
        char buf[4096];
        const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        if (r <= 0) return out;
        out.append(buf, static_cast<size_t>(r));
    }
}

// Bytes that still arrive are read and thrown away, since the end of the stream only shows once
// the data before it is consumed. Use it when the remaining data no longer matters.
bool peerClosed(int fd, int timeoutMs = 3000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        // Waiting in slices of 50 ms brings the loop back to its deadline check even when nothing
        // arrives.
        if (::poll(&p, 1, 50) > 0) {
            char buf[4096];
            const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
            // A reset counts as closed too. EAGAIN only means that there was nothing to read after
            // all, so the loop goes on.
            if (r == 0 || (r < 0 && errno != EAGAIN)) return true;
        }
    }
    return false;
}

// Reads one byte at a time so that it stops exactly behind the blank line: a larger read would
// swallow the first audio bytes and shift the count of the first interval. On a time-out or close
// the partial head is returned.
std::string readHead(int fd) {
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos)
        if (!readExactly(fd, 1, head)) return head;
    return head;
}

// Reads interval audio bytes and the block after them, count times.
struct deframed {
    std::string audio;
    std::vector<std::string> blocks;  // each block's text, zero padding removed
    // Lengths include the length byte itself, so 1 stands for an empty block, the sign of an
    // unchanged title.
    std::vector<size_t> blockLengths;
    // False once a read came up short. What was collected before that stays usable, which the
    // lapping test relies on to read until the stream falls silent.
    bool ok = true;
};

// The time-out applies to each stretch of audio; the length byte and the block text use the
// default of readExactly. It stops at the first short read.
deframed readFramed(int fd, unsigned interval, int count, int timeoutMs = 3000) {
    deframed d;
    for (int i = 0; i < count && d.ok; ++i) {
        std::string chunk;
        // Reading into a separate chunk keeps a partial interval out of d.audio, whose size
        // therefore stays a multiple of interval.
        if (!readExactly(fd, interval, chunk, timeoutMs)) {
            d.ok = false;
            break;
        }
        d.audio += chunk;
        std::string n;
        if (!readExactly(fd, 1, n)) {
            d.ok = false;
            break;
        }
        std::string text;
        // The first byte counts units of 16 bytes. Without the cast a value above 127 would turn
        // negative where char is signed; 255 must give 4080.
        const size_t len = static_cast<uint8_t>(n[0]) * 16u;
        if (len && !readExactly(fd, len, text)) d.ok = false;
        d.blockLengths.push_back(1 + len);
        // With no zero byte in the text, find returns npos and substr keeps the whole of it.
        d.blocks.push_back(text.substr(0, text.find('\0')));
    }
    return d;
}

// A file that does not exist yet reads as an empty string, so slurpOnce can start polling before
// the log is there.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The file's contents once they hold needle (or whatever is there at the time-out).
std::string slurpOnce(const std::string& path, const std::string& needle, int timeoutMs = 3000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string text = slurp(path);
    while (text.find(needle) == std::string::npos && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        text = slurp(path);
    }
    // The text is returned even without the needle, so that the failing expectation can print what
    // the file did hold.
    return text;
}

// Bytes the peer sent that the socket holds unread.
int pendingBytes(int fd) {
    int n = 0;
    // FIONREAD only looks and consumes nothing, so the stream can still be read from its first
    // byte afterwards. A failing call counts as nothing pending.
    return ::ioctl(fd, FIONREAD, &n) == 0 ? n : 0;
}

// Compared byte for byte, so the order of the lines matters as much as their values. The values
// are those startSource announces: change both together. The default interval is the one listeners
// use when a test sets no metainterval.
std::string expectedHead(bool http, bool metaint, unsigned interval = 8192) {
    std::string h = responseTemplates::withVersion(http ? responseTemplates::HTTP_OK_HEAD : responseTemplates::ICY_OK_HEAD,
                                                   getVersionString().toStdString());
    h += "icy-name:Test Radio\r\nicy-genre:Rock\r\nicy-url:http://example.com/\r\ncontent-type:audio/mpeg\r\n";
    h += "icy-pub:0\r\n";
    if (metaint) h += "icy-metaint:" + std::to_string(interval) + "\r\n";
    h += "icy-br:128\r\n\r\n";
    return h;
}

// Fixture with one stream, one network thread and captured logs for each test. The usual order is
// options, startSource, listen, readHead, waitForLiveEdge, then write: a listener joins at the
// live edge, so bytes written before it got there may not reach it.
class V1ListenerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Every test its own stream, so no stream state carries over.
        static size_t lastId = 0;
        sid = ++lastId;
        gOptions.setOption("w3clog", dir / "w3c.log");
        // The directory's tools are told by its address: a dotted one that
        // no listener here comes from.
        gOptions.setOption("ypaddr", "127.0.0.9");
        w3cLog::open(dir / "w3c.log", 0);
        // Started last, so that the options and the W3C log are in place before the network thread
        // can run a listener.
        runner.start();
    }
    void TearDown() override {
        // The captured log goes to the console only for a failed test, and before the teardown
        // adds lines of its own.
        if (HasFailure())
            for (const auto& t : log.texts()) std::cerr << "  log: " << t << "\n";
        // The network thread has to be finished first: the steps below close the players' sockets,
        // drop the stream and clear the options that a running listener would still use.
        runner.stop(true);
        runner.join();
        for (int fd : clients) ::close(fd);
        dropSource();
        w3cLog::close(0);
        // The statistics are global. Left as they are, clients of this test would show up in a
        // later test's totalClients.
        stats::reset();
        gOptions.clearAll();
    }

    void startSource(const char* name = "Test Radio") {
        streamData::headerMap h;
        h["icy-name"] = name;
        h["icy-genre"] = "Rock";
        h["icy-url"] = "http://example.com/";
        h["icy-br"] = "128";
        h["content-type"] = "audio/mpeg";
        h["icy-pub"] = "0";
        // The token belongs to this source: write and dropSource present it again to act on the
        // stream.
        stream = streamData::createStreamV1("[T] ", sid, "", "", h, "127.0.0.1", 4000, urlParts{}, "", "", 0, 0, true,
                                            false, token);
        ASSERT_NE(stream, nullptr);
    }
    void dropSource() {
        // Makes a second call harmless, so a test may drop its source itself and TearDown can
        // still call this.
        if (!stream) return;
        streamData::streamSourceLost("[T] ", stream, token);
        stream = nullptr;
    }
    // Until n listeners have caught up with the live edge and sleep on the ring.
    void waitForLiveEdge(size_t n = 1) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (stream->v1Ring.waiterCount() < n && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // A failed ASSERT returns from this helper only. The test is marked as failed but carries
        // on with its next line.
        ASSERT_GE(stream->v1Ring.waiterCount(), n) << "no listener reached the live edge";
    }
    // Goes straight into the stream, with no source connection in between, so a test decides
    // exactly where one write ends and the next begins.
    void write(const std::string& b) { ASSERT_TRUE(stream->writeV1Source(b.data(), static_cast<int>(b.size()), token)); }

    // A listener for the request; returns the player's end.
    int listen(const std::string& path = "/", std::map<std::string, std::string> headers = {{"icy-metadata", "1"}},
               std::map<std::string, std::string> query = {}, connection c = connectPair()) {
        // The request is put together by hand, without parsing. Headers passed by a test replace
        // the default ones, so an empty map means a player that does not ask for metadata.
        httpRequestInfo r;
        r.method = "GET";
        r.path = path;
        for (auto& [k, v] : headers) r.headers[k] = v;
        for (auto& [k, v] : query) r.query[k] = v;
        // The log tests look for this name; only a request without an agent of its own gets it.
        if (!r.headers.count("user-agent")) r.headers["user-agent"] = "TestPlayer/1.0";
        // The test never deletes the listener: it is handed to the runner, whose thread may start
        // on it at once. Options, peerAddress and stream state it should see must therefore be set
        // before this call.
        auto* l = new protocol_marovia1Client(c.server, sid, "localhost", peerAddress, 5555, r);
        EXPECT_TRUE(threadedRunner::scheduleRunnable(l));
        clients.push_back(c.client);
        return c.client;
    }

    // Where listeners seem to come from. One address's refusal lines share
    // a line a second, so a test of several gives each its own.
    std::string peerAddress = "127.0.0.1";

    // Builds the key of an option for this stream alone, for example streammovedurl_3 when sid is
    // 3.
    std::string opt(const char* key) const { return std::string(key) + "_" + std::to_string(sid); }
    std::string prefix() const { return "[DST localhost sid=" + std::to_string(sid) + "] "; }

    size_t sid = 0;
    tempDir dir;
    logCapture log;
    // Declared after dir and log, so it is destroyed before them.
    threadedRunner runner;
    // Null while no source is connected. The helpers that feed or watch the stream dereference it
    // without a check, so startSource has to come first.
    streamData* stream = nullptr;
    streamData::writerToken token = 0;
    std::vector<int> clients;
};

// ---------------------------------------------------------------- pure parts

TEST(V1ListenerParts, MetadataBlockLayout) {
    struct Case {
        const char* name;
        std::string text;
        bool changed;
        // Size of the whole block with its length byte, so 1 + 16 * n.
        size_t length;
        uint8_t n;
    } cases[] = {
        {"unchanged text is one zero byte", "StreamTitle='x';", false, 1, 0},
        {"empty text is one zero byte", "", true, 1, 0},
        {"15 bytes get one unit", "StreamTitle='';", true, 17, 1},
        {"16 bytes get two units", "StreamTitle='ab';", true, 33, 2},
        {"4079 bytes is the largest uncut", "StreamTitle='" + std::string(4079 - 15, 'a') + "';", true, 4081, 255},
    };
    // Text is padded so that at least one zero byte follows it: 15 bytes fill one unit with their
    // zero, and 4079 bytes plus one zero make exactly 255 * 16 = 4080, the most a single length
    // byte can express.
    for (const auto& c : cases) {
        std::vector<uint8_t> block;
        protocol_marovia1Client::formatMetadataBlock(c.text, c.changed, block);
        EXPECT_EQ(block.size(), c.length) << c.name;
        ASSERT_FALSE(block.empty()) << c.name;
        EXPECT_EQ(block[0], c.n) << c.name;
        if (c.n) {
            EXPECT_EQ(std::string(block.begin() + 1, block.begin() + 1 + c.text.size()), c.text) << c.name;
            for (size_t i = 1 + c.text.size(); i < block.size(); ++i) EXPECT_EQ(block[i], 0) << c.name;
        }
    }
}

TEST(V1ListenerParts, OverlongTextIsCutAtACharacterKeepingItsClose) {
    // 3-byte characters straddle every possible cut position across the cases.
    for (size_t pad = 0; pad < 3; ++pad) {
        // The padding shifts where the characters start. With room for 4079 bytes, 15 go to the
        // frame, leaving 4064: at pad 0 that holds 1354 euro signs (4062 bytes) with 2 bytes over,
        // at pad 1 one byte is over, at pad 2 they fit exactly.
        std::string title(pad, 'p');
        while (title.size() < 5000) title += "\xE2\x82\xAC";  // the euro sign
        const std::string text = "StreamTitle='" + title + "';";
        std::vector<uint8_t> block;
        protocol_marovia1Client::formatMetadataBlock(text, true, block);
        ASSERT_EQ(block[0], 255) << pad;
        ASSERT_EQ(block.size(), 1u + 255 * 16) << pad;
        std::string kept(block.begin() + 1, block.end());
        kept = kept.substr(0, kept.find('\0'));
        EXPECT_LE(kept.size(), protocol_marovia1Client::maxMetadataText);
        EXPECT_EQ(kept.substr(kept.size() - 2), "';") << pad;
        // Leaves just the euro signs: 13 is the length of the opening StreamTitle=' and 15 adds
        // the closing quote and semicolon. Whole characters make the length a multiple of 3.
        const std::string body = kept.substr(13 + pad, kept.size() - 15 - pad);
        EXPECT_EQ(body.size() % 3, 0u) << "a character was split, pad " << pad;
        uniString::utf8(kept).validate();  // throws on a broken sequence
    }
}

// A character outside ASCII becomes one question mark however many bytes it has, and control
// characters vanish except the tab. The client names are found anywhere in the text, as the libvlc
// row shows, while the word Marovia alone does not make a relay.
TEST(V1ListenerParts, UserAgentCleaningAndTypeFlags) {
    struct Case {
        std::string raw;
        std::string clean;
        int flags;
    } cases[] = {
        {"VLC/3.0.18 LibVLC/3.0.18", "VLC/3.0.18 LibVLC/3.0.18", protocol_marovia1Client::typeVlc},
        {"Lavf/58 libvlc/1", "Lavf/58 libvlc/1", protocol_marovia1Client::typeVlc},
        {"PlyoraMPEG/5.09", "PlyoraMPEG/5.09", protocol_marovia1Client::typePlyoramp},
        {"Icecast 2.4", "Icecast 2.4", protocol_marovia1Client::typeIcecast},
        {"foobar2000/1.6", "foobar2000/1.6", protocol_marovia1Client::typeFoobar},
        {"Marovia Relay", "Marovia Relay", protocol_marovia1Client::typeRelay},
        {"Marovia Directory Tester", "Marovia Directory Tester", 0},
        {"Caf\xC3\xA9 \xE2\x82\xAC", "Caf? ?", 0},
        {"a\x01" "b\x1b[31mc\td", "ab[31mc\td", 0},
    };
    for (const auto& c : cases) {
        const auto clean = protocol_marovia1Client::cleanUserAgent(c.raw);
        EXPECT_EQ(clean.toStdString(), c.clean) << c.raw;
        // The flags are looked up in the cleaned, lower-cased agent, so the rows cover the
        // spelling in mixed case as well.
        EXPECT_EQ(protocol_marovia1Client::agentTypeFlags(stringUtil::toLower(clean)), c.flags) << c.raw;
    }
}

TEST(V1ListenerParts, TitleOfMetadataText) {
    EXPECT_EQ(protocol_marovia1Client::titleOf("StreamTitle='A - B';StreamUrl='u';"), "A - B");
    EXPECT_EQ(protocol_marovia1Client::titleOf("StreamTitle='';"), "");
    // Without the closing quote there is no title at all, rather than the rest of the text.
    EXPECT_EQ(protocol_marovia1Client::titleOf("StreamTitle='unterminated"), "");
    EXPECT_EQ(protocol_marovia1Client::titleOf(""), "");
}

TEST(V1ListenerParts, NoDescriptorForTheWakeUpLeavesTheSocketToTheCaller) {
    const connection c = connectPair();
    {
        // One made while descriptors are plenty: the sanitizer's type checks
        // of the construction then need no descriptor of their own later.
        const connection spare = connectPair();
        protocol_marovia1Client warm(spare.server, 1, "h", "127.0.0.1", 1, httpRequestInfo{});
        ::close(spare.client);
    }
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    // The lowest free descriptor number is the count in use: allow no more.
    const int probe = ::dup(0);
    ASSERT_GE(probe, 0);
    ::close(probe);
    rlimit tight = saved;
    // The limit is one above the highest number allowed. If 0 to 11 are in use, probe is 12 and a
    // limit of 12 refuses the next descriptor. Only the soft limit drops, so the process may raise
    // it again without privileges.
    tight.rlim_cur = static_cast<rlim_t>(probe);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    std::exception_ptr failure;
    try {
        protocol_marovia1Client l(c.server, 1, "h", "127.0.0.1", 1, httpRequestInfo{});
    } catch (...) {
        // Only stored here, since descriptors are still short; the message is taken out after the
        // limit is restored.
        failure = std::current_exception();
    }
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    // Looked at only now: the sanitizers' checks want descriptors too.
    std::string text;
    try {
        // If the constructor did not throw, failure is null, text stays empty and the comparison
        // below fails.
        if (failure) std::rethrow_exception(failure);
    } catch (const std::runtime_error& e) {
        text = e.what();
    }
    EXPECT_EQ(text, "[MICROSERVER] Could not create signal pipe [Increase the open files (ulimit -n) limit]");
    // Still open: closing it is the caller's business.
    EXPECT_EQ(::send(c.server, "x", 1, MSG_NOSIGNAL), 1);
    ::close(c.server);
    ::close(c.client);
}

// ---------------------------------------------------------------- on a socket

TEST_F(V1ListenerTest, ReplyHeadFormsByteForByte) {
    struct Case {
        const char* name;
        std::string path;
        std::map<std::string, std::string> headers, query;
        const char* disableicy;
        bool http, metaint;
    } cases[] = {
        {"ICY head with metadata", "/", {{"icy-metadata", "1"}}, {}, "0", false, true},
        {"icy=http gives the HTTP head without metaint", "/", {{"icy-metadata", "1"}}, {{"icy", "http"}}, "0", true, false},
        {"disableicy gives the HTTP head", "/", {{"icy-metadata", "1"}}, {}, "1", true, false},
        {"another icy value overrides disableicy", "/", {{"icy-metadata", "1"}}, {{"icy", "yes"}}, "1", false, true},
        {"no icy-metadata header, no metaint", "/", {}, {}, "0", false, false},
        {"icy-metadata 0 is off", "/", {{"icy-metadata", "0"}}, {}, "0", false, false},
        {"icy-metadata n is off", "/", {{"icy-metadata", "no"}}, {}, "0", false, false},
        {"icy-metadata y is on", "/", {{"icy-metadata", "yes"}}, {}, "0", false, true},
        {"topspeed path is off", "/;&topspeed=on", {{"icy-metadata", "1"}}, {}, "0", false, false},
    };
    startSource();
    for (const auto& c : cases) {
        // Set before listen, as the listener may build its head as soon as it is scheduled.
        // Reading the complete head below makes sure that it is done with this value before the
        // next case changes it.
        gOptions.setOption("disableicy", c.disableicy);
        const int fd = listen(c.path, c.headers, c.query);
        EXPECT_EQ(readHead(fd), expectedHead(c.http, c.metaint)) << c.name;
    }
}

TEST_F(V1ListenerTest, HeadValuesFromTheSourceCannotSplitTheHead) {
    startSource("Evil\r\nSet-Cookie: x=1");
    const int fd = listen();
    const std::string head = readHead(fd);
    // The line break is removed, not replaced, so both halves join into one harmless name on a
    // single header line.
    EXPECT_NE(head.find("icy-name:EvilSet-Cookie: x=1\r\n"), std::string::npos) << head;
    EXPECT_EQ(head.find("\r\nSet-Cookie"), std::string::npos);
}

TEST_F(V1ListenerTest, MetadataBlocksEveryIntervalWithTheSourceBytes) {
    gOptions.setOption("metainterval", "100");  // below the floor: 256
    startSource();
    stream->updateSongTitle("First Song", "");
    const std::string firstText = stream->getV1Metadata(newestStampPosition).v1Text.toStdString();
    const int fd = listen();
    ASSERT_EQ(readHead(fd), expectedHead(false, true, 256));

    std::string sent;
    // i * 7 alone repeats after 256 bytes, exactly one interval, and a lost or doubled interval
    // would go unnoticed. Adding i / 256 makes each stretch of 256 differ from its neighbours.
    for (int i = 0; i < 3000; ++i) sent += static_cast<char>((i * 7 + i / 256) & 0xFF);
    // The listener joins at the live edge once the head is out.
    waitForLiveEdge();
    // 333 does not divide evenly into the interval of 256, so block boundaries fall at changing
    // places inside the writes.
    for (size_t at = 0; at < sent.size(); at += 333) write(sent.substr(at, 333));

    // 3000 bytes hold 11 whole intervals (2816 bytes). The 184 bytes left over start the twelfth,
    // which the next write completes.
    const deframed d = readFramed(fd, 256, 11);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.audio, sent.substr(0, 256 * 11));
    EXPECT_EQ(d.blocks[0], firstText);
    // Rounds up with room for at least one zero: a text of 15 bytes gives 31 / 16 = 1 unit, one of
    // 16 bytes gives 32 / 16 = 2.
    EXPECT_EQ(d.blockLengths[0], 1 + 16 * ((firstText.size() + 16) / 16));
    for (size_t i = 1; i < d.blocks.size(); ++i) EXPECT_EQ(d.blockLengths[i], 1u) << i;

    // A new title shows in the next block, and the old stretch gets its W3C line.
    stream->updateSongTitle("Second Song", "");
    // The twelfth interval takes 72 of these bytes after the 184 old ones. Its block therefore
    // comes behind the title change at byte 3000 and must carry the new title.
    write(std::string(600, 'x'));
    const deframed e = readFramed(fd, 256, 1);
    ASSERT_TRUE(e.ok);
    EXPECT_EQ(e.blocks[0], stream->getV1Metadata(newestStampPosition).v1Text.toStdString());
    const std::string needle = "/stream?title=First%20Song 200 TestPlayer%2F1.0 ";
    const std::string w3c = slurpOnce(dir / "w3c.log", needle);
    EXPECT_NE(w3c.find(needle), std::string::npos) << w3c;
}

// The block grows with the titles it carries (no block is sized for the
// longest text in advance): a longer text than any before, one cut to the
// limit, then a short one again, each in whole in its block between audio.
TEST_F(V1ListenerTest, BlocksGrowAndShrinkWithTheirTitles) {
    gOptions.setOption("metainterval", "256");
    startSource();
    const std::vector<std::string> titles = {"A", std::string(300, 'b'), std::string(5000, 'c'), "D"};
    stream->updateSongTitle(titles[0], "");
    const int fd = listen();
    ASSERT_EQ(readHead(fd), expectedHead(false, true, 256));
    waitForLiveEdge();
    std::vector<std::string> expected;
    std::string sent;
    for (size_t i = 0; i < titles.size(); ++i) {
        if (i > 0) stream->updateSongTitle(titles[i], "");
        std::vector<uint8_t> block;
        // The expected text comes from the same formatter, so the title of 5000 characters is
        // expected in its cut form. Passing true asks for the full text rather than the single
        // zero byte.
        protocol_marovia1Client::formatMetadataBlock(stream->getV1Metadata(newestStampPosition).v1Text, true, block);
        const std::string text(block.begin() + 1, block.end());
        expected.push_back(text.substr(0, text.find('\0')));
        // 600 bytes are more than one interval, so at least one block falls into each title's
        // stretch and none is skipped. The second title, for example, holds from byte 600 to 1200
        // and meets the blocks at 768 and 1024.
        const std::string part(600, static_cast<char>('0' + i));
        write(part);
        sent += part;
    }
    write(std::string(600, 'z'));
    sent += std::string(600, 'z');

    // One interval less than the bytes sent would fill: 3000 / 256 is 11, so 10 are read.
    const deframed d = readFramed(fd, 256, static_cast<int>(sent.size() / 256) - 1);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.audio, sent.substr(0, d.audio.size()));
    std::vector<std::string> shown;
    // Empty blocks only say that the title has not changed. Without them each title must appear
    // once, in order.
    for (const std::string& b : d.blocks)
        if (!b.empty()) shown.push_back(b);
    EXPECT_EQ(shown, expected);
    // One-byte characters can be cut anywhere, so the overlong title uses the limit to the last
    // byte.
    EXPECT_EQ(expected[2].size(), protocol_marovia1Client::maxMetadataText);
}

TEST_F(V1ListenerTest, WithoutMetadataOnlyTheBytesArrive) {
    startSource();
    stream->updateSongTitle("Song", "");
    const int fd = listen("/", {});
    readHead(fd);
    waitForLiveEdge();
    std::string sent;
    // 20000 bytes run past two default intervals, so a block inserted at 8192 or 16384 would break
    // the comparison.
    for (int i = 0; i < 20000; ++i) sent += static_cast<char>(i * 13);
    write(sent);
    std::string got;
    ASSERT_TRUE(readExactly(fd, sent.size(), got));
    EXPECT_EQ(got, sent);
}

TEST_F(V1ListenerTest, LappedListenerResynchronisesWithoutCorruptBytes) {
    gOptions.setOption("metainterval", "1000");
    startSource();
    stream->updateSongTitle("Song", "");
    // Small buffers on both ends, so the ring laps the listener quickly.
    const int fd = listen("/", {{"icy-metadata", "1"}}, {}, connectPair(4096, 4096));
    readHead(fd);
    waitForLiveEdge();

    // 4-byte counters, each write a whole number of them, so any byte sent
    // from an overwritten stretch breaks the sequence.
    uint32_t counter = 0;
    // The counter is captured by reference and runs on across calls, so the words of successive
    // writes form one rising sequence.
    auto chunk = [&](size_t words) {
        std::string s;
        for (size_t i = 0; i < words; ++i, ++counter) {
            const uint32_t be = htonl(counter);
            s.append(reinterpret_cast<const char*>(&be), 4);
        }
        return s;
    };
    const uint32_t ringWords = stream->v1Ring.size() / 4;
    // The listener fills the socket buffers and stalls inside the first
    // chunk; the rest, five rings' worth, laps it while nothing is read.
    write(chunk(ringWords / 4));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    // Unread bytes at the player prove that the listener has begun to send. Lapping it before that
    // would not test a send in progress.
    while (pendingBytes(fd) == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_GT(pendingBytes(fd), 0) << "the listener sent nothing of the first chunk";
    for (int i = 0; i < 20; ++i) write(chunk(ringWords / 4));

    // Everything the listener still sends, until it has caught up.
    const deframed d = readFramed(fd, 1000, 100000, 500);
    // readFramed ends here by running into its time-out, so d.ok is not checked; this asks for a
    // fair amount of audio instead.
    ASSERT_GT(d.audio.size(), stream->v1Ring.size() / 8);
    // The interval of 1000 is a multiple of 4, so no counter is split by a metadata block.
    ASSERT_EQ(d.audio.size() % 4, 0u);
    uint32_t previous = 0;
    size_t jumps = 0;
    for (size_t i = 0; i + 4 <= d.audio.size(); i += 4) {
        uint32_t be;
        std::memcpy(&be, d.audio.data() + i, 4);
        const uint32_t v = ntohl(be);
        // A step forward by more than one is the skip of a lapped listener and is allowed. A step
        // back or a repeat would be bytes from a stretch already overwritten.
        if (i > 0 && v != previous + 1) {
            ASSERT_GT(v, previous) << "a word went backwards at byte " << i;
            ++jumps;
        }
        previous = v;
    }
    EXPECT_GE(jumps, 1u) << "the listener was never lapped; got " << d.audio.size() << " of ring " << stream->v1Ring.size() << " first " << previous;
    // The title never changes, so after the first block each must be a single zero. Another length
    // would mean that audio was taken for a length byte.
    for (size_t i = 1; i < d.blockLengths.size(); ++i) EXPECT_EQ(d.blockLengths[i], 1u);
}

TEST_F(V1ListenerTest, RefusalsAndRedirects) {
    struct Case {
        const char* name;
        bool source;
        const char* movedUrl;
        std::map<std::string, std::string> query;
        std::string expected;
        const char* logLine;
    } cases[] = {
        {"no source, ICY", false, "", {},
         responseTemplates::withVersion(responseTemplates::ICY_UNAVAILABLE, getVersionString().toStdString()),
         "Stream not available as there is no source connected"},
        {"no source, HTTP", false, "", {{"icy", "http"}},
         responseTemplates::withVersion(responseTemplates::HTTP_UNAVAILABLE, getVersionString().toStdString()),
         "Stream not available as there is no source connected"},
        {"moved without a source", false, "new.example.com:8000/x", {},
         responseTemplates::redirect("http://new.example.com:8000/x"), "Stream has moved. Redirecting to http://new.example.com:8000/x"},
        {"moved with a source", true, "http://other.example/\r\nX: 1", {},
         responseTemplates::redirect("http://other.example/X: 1"), "Stream has moved. Redirecting to http://other.example/"},
        {"upper-case scheme gets its own", true, "HTTP://a.example/", {},
         responseTemplates::redirect("http://HTTP://a.example/"), "Redirecting to http://HTTP://a.example/"},
    };
    int n = 0;
    for (const auto& c : cases) {
        gOptions.setOption(opt("streammovedurl"), c.movedUrl);
        if (c.source) startSource();
        peerAddress = "10.7.1." + std::to_string(++n);
        const char type = c.source || *c.movedUrl ? 'W' : 'E';
        // The first two cases log the same line, so each case is measured by how much the count
        // grows.
        const size_t before = log.count(type, c.logLine);
        const int fd = listen("/", {{"icy-metadata", "1"}}, c.query);
        EXPECT_EQ(readToClose(fd), c.expected) << c.name;
        log.flush();
        EXPECT_EQ(log.count(type, c.logLine), before + 1) << c.name;
        EXPECT_EQ(log.count('I', "connection closed"), 0u) << c.name;  // quiet
        // The next case starts without a source unless it asks for one.
        dropSource();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

TEST_F(V1ListenerTest, FullStreamRefusesOrRedirectsToTheDirectoryBackup) {
    gOptions.setOption("maxuser", "1");
    startSource();
    const int first = listen();
    // Waiting for the head makes sure the first listener holds the only place before the next ones
    // ask for it.
    ASSERT_EQ(readHead(first), expectedHead(false, true));

    peerAddress = "10.7.2.1";
    EXPECT_EQ(readToClose(listen()), responseTemplates::withVersion(responseTemplates::ICY_FULL, getVersionString().toStdString()));
    peerAddress = "10.7.2.2";
    EXPECT_EQ(readToClose(listen("/", {}, {{"icy", "http"}})), responseTemplates::text(responseTemplates::SERVER_LIMIT));
    {
        // The network thread uses the same stream information, so the change is made under its
        // lock.
        std::lock_guard<std::mutex> hold(stream->streamLock);
        stream->info.backupServer = "backup.example:8000";
    }
    peerAddress = "10.7.2.3";
    EXPECT_EQ(readToClose(listen()), responseTemplates::redirect("http://backup.example:8000"));
    log.flush();
    // The two refusals log errors, while the redirect logs a warning and no error.
    EXPECT_EQ(log.count('E', "Max users reached. Agent: `TestPlayer/1.0'"), 2u);
    EXPECT_EQ(log.count('W', "Max users reached. Redirecting to http://backup.example:8000"), 1u);
}

TEST_F(V1ListenerTest, KickClosesWithOneLineAndCloseWritesLogAndW3C) {
    startSource();
    stream->updateSongTitle("Kick Me", "");
    const int fd = listen();
    readHead(fd);
    ASSERT_TRUE(log.waitFor('I', "Marovia 1 client connection accepted. User-Agent: `TestPlayer/1.0', UID: "));
    waitForLiveEdge();
    write(std::string(9000, 'a'));
    ASSERT_TRUE(readFramed(fd, 8192, 1).ok);
    // Every byte is out before the kick, so the close line counts them all.
    std::string rest;
    // The 808 bytes behind the first full interval; no further block follows, as the second
    // interval is incomplete.
    ASSERT_TRUE(readExactly(fd, 9000 - 8192, rest));
    stats::kickAllClients(sid);
    EXPECT_TRUE(peerClosed(fd));
    ASSERT_TRUE(log.waitFor('I', "Marovia 1 client connection closed ("));
    log.flush();
    EXPECT_EQ(log.count('I', prefix() + "Kicked"), 1u);
    // 9000 is the audio alone: the head and the metadata block are not part of the count. The W3C
    // line below gives the same figure.
    EXPECT_EQ(log.count('I', "[Bytes: 9000] Agent: `TestPlayer/1.0', UID: "), 1u);
    EXPECT_EQ(stats::totalClients(), 0u);
    const std::string needle = "/stream?title=Kick%20Me 200 TestPlayer%2F1.0 9000 ";
    const std::string w3c = slurpOnce(dir / "w3c.log", needle);
    EXPECT_NE(w3c.find(needle), std::string::npos) << w3c;
}

// Sleeping listeners are sliced on their thread's tick, not on every write:
// a byte written just after a tick (the slice that sent the bytes before it)
// still arrives within a tick, long before the listener's own time-out.
TEST_F(V1ListenerTest, ByteJustAfterATickArrivesWithinTheBound) {
    startSource();
    const int fd = listen("/", {});
    readHead(fd);
    waitForLiveEdge();
    std::chrono::steady_clock::duration worst{};
    for (int i = 0; i < 6; ++i) {
        write("ab");
        // Receiving these two bytes shows that a slice has just run, so the next write falls right
        // behind it, the worst moment for a sleeping listener.
        std::string got;
        ASSERT_TRUE(readExactly(fd, 2, got));
        const auto written = std::chrono::steady_clock::now();
        write("c");
        ASSERT_TRUE(readExactly(fd, 1, got));
        worst = std::max(worst, std::chrono::steady_clock::now() - written);
        EXPECT_EQ(got, "abc");
    }
    // The listener's own time-out is a second, so half a second tells a wake-up by the tick from
    // one by the time-out.
    EXPECT_LT(worst, std::chrono::milliseconds(500)) << "the byte waited for the listener's time-out";
}

// A kick wakes a listener that sleeps with nothing to send: it does not wait
// for its next time-out to notice.
TEST_F(V1ListenerTest, KickOfASleepingListenerClosesItPromptly) {
    startSource();
    const int fd = listen("/", {});
    readHead(fd);
    waitForLiveEdge();
    write("abc");
    std::string got;
    ASSERT_TRUE(readExactly(fd, 3, got));
    // Its last slice sent these: its own time-out is a second away now.
    const auto kicked = std::chrono::steady_clock::now();
    stats::kickAllClients(sid);
    EXPECT_TRUE(peerClosed(fd));
    // Well below the one second that the listener would otherwise sleep.
    EXPECT_LT(std::chrono::steady_clock::now() - kicked, std::chrono::milliseconds(600));
    EXPECT_TRUE(log.waitFor('I', prefix() + "Kicked"));
}

// The send time limit counts from the last send to the microsecond: a send
// late in one wall-clock second and a look early in the next, with a limit
// of one second, is no time-out; a whole second without a send is.
TEST_F(V1ListenerTest, SendLateInASecondIsNotTimedOutEarlyInTheNext) {
    gOptions.setOption("autodumptime", "1");
    startSource();
    const int fd = listen("/", {});
    readHead(fd);
    waitForLiveEdge();
    std::string got;
    // Fed until a send lands early enough in its second for the next one
    // to go out late in it.
    for (int i = 0; i < 40; ++i) {
        // Forty rounds of 40 ms cover more than a full second, and the window of 100 ms is wider
        // than one step, so the loop does not jump over it. The steady sends also keep the
        // listener from timing out meanwhile.
        write(".");
        ASSERT_TRUE(readExactly(fd, 1, got));
        const long long into = wallClock::nowMicroseconds() % 1000000;
        if (into >= 600000 && into < 700000) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    wallClock::sleepUntilIntoSecond(880000);
    got.clear();
    write("a");
    ASSERT_TRUE(readExactly(fd, 1, got));
    const long long sent = monotonicMicroseconds();
    // From 0.88 s to 0.05 s of the next second is only about 170 ms, yet a count in whole seconds
    // would see one second gone by.
    wallClock::sleepUntilIntoSecond(50000);
    // Measured on the monotonic clock, which a change of the wall clock does not move. On a
    // machine this slow a time-out would prove nothing, so the test is skipped.
    if (monotonicMicroseconds() - sent > 500000) GTEST_SKIP() << "too slow here to tell";
    write("b");
    EXPECT_TRUE(readExactly(fd, 1, got)) << "timed out early";
    EXPECT_EQ(got, "ab");
    EXPECT_TRUE(peerClosed(fd, 2500)) << "a whole second without a send is a time-out";
}

TEST_F(V1ListenerTest, IntroFirstWithEmptyTitleBlocksThenTheLiveStream) {
    gOptions.setOption("metainterval", "256");
    startSource();
    stream->updateSongTitle("Live", "");
    std::vector<uint8_t> intro(600);
    for (size_t i = 0; i < intro.size(); ++i) intro[i] = static_cast<uint8_t>('A' + i % 26);
    // Set before the listener joins, as the intro is the first thing it plays.
    stream->introFile.setData(intro, 0, 0x7000);
    const int fd = listen();
    readHead(fd);
    waitForLiveEdge();
    write(std::string(2000, 'z'));

    const deframed d = readFramed(fd, 256, 4);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.audio.substr(0, 600), std::string(intro.begin(), intro.end()));
    // Four intervals are 1024 bytes: 600 of intro, then 424 of the live stream.
    EXPECT_EQ(d.audio.substr(600), std::string(256 * 4 - 600, 'z'));
    // The blocks at 256 and 512 fall inside the intro and the one at 768 behind it, so only the
    // third shows the live title.
    EXPECT_EQ(d.blocks[0], "StreamTitle='';");
    EXPECT_EQ(d.blockLengths[1], 1u);  // same empty title
    EXPECT_EQ(d.blocks[2], stream->getV1Metadata(newestStampPosition).v1Text.toStdString());
}

TEST_F(V1ListenerTest, BackupFileLoopsWhileTheSourceIsAway) {
    gOptions.setOption("metainterval", "256");
    startSource();
    std::vector<uint8_t> backup(300);
    for (size_t i = 0; i < backup.size(); ++i) backup[i] = static_cast<uint8_t>('a' + i % 26);
    stream->backupFile.setData(backup, 0, 0x7000);
    const int fd = listen();
    readHead(fd);
    waitForLiveEdge();
    write(std::string(100, '#'));
    // The stream object stays while the listener holds it.
    streamData::streamSourceLost("[T] ", stream, token);

    const deframed d = readFramed(fd, 256, 3);
    ASSERT_TRUE(d.ok);
    const std::string b(backup.begin(), backup.end());
    // Three intervals are 768 bytes: 100 live ones, then 668 from the backup, which is two full
    // rounds of 300 and 68 bytes of a third.
    EXPECT_EQ(d.audio, std::string(100, '#') + (b + b + b).substr(0, 256 * 3 - 100));
    EXPECT_EQ(d.blocks[0], "StreamTitle='';");
    // The loss of the source was already reported above; clearing the pointer keeps TearDown from
    // reporting it again.
    stream = nullptr;
}

TEST_F(V1ListenerTest, MetadataPullerGetsOneBlockAndTheClose) {
    startSource();
    stream->updateSongTitle("Now", "");
    const std::string text = stream->getV1Metadata(newestStampPosition).v1Text.toStdString();
    // This agent is recognised by its name. It sends no icy-metadata header, so the head has no
    // icy-metaint line, yet one block follows it directly.
    const int fd = listen("/", {{"user-agent", "Marovia Metadata Puller"}});
    std::vector<uint8_t> block;
    protocol_marovia1Client::formatMetadataBlock(text, true, block);
    EXPECT_EQ(readToClose(fd), expectedHead(false, false) + std::string(block.begin(), block.end()));
    ASSERT_TRUE(log.waitFor('I', "Marovia Metadata Puller request processed [Bytes: " + std::to_string(block.size()) + "]"));
}

TEST_F(V1ListenerTest, MessageSenderSetsAMessageOnlyFromTheDirectory) {
    startSource();
    for (const char* directory : {"127.0.0.9", "127.0.0.1"}) {
        gOptions.setOption("ypaddr", directory);
        const int fd = listen("/", {{"user-agent", "Marovia-to-VRAN Message Sender [message:Hello]"}});
        readHead(fd);
    }
    const std::string line = "[MESSAGE sid=" + std::to_string(sid) + "] Hello";
    ASSERT_TRUE(log.waitFor('W', line));
    log.flush();
    // Two requests but one line: the message from the wrong address was dropped.
    EXPECT_EQ(log.count('W', line), 1u);
    std::lock_guard<std::mutex> hold(stream->streamLock);
    EXPECT_EQ(stream->info.message, "Hello");
}

}  // namespace
