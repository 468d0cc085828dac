/*
 * Runs a real protocol_marovia2Client over a socket pair and checks how a listener is greeted,
 * fed, refused and ended. A typical test starts a source, writes framed audio into the stream,
 * connects, and then calls drive, which runs the listener's time slices and collects what reaches
 * the other end in received. body and parseFrames turn those bytes back into frames, so a torn or
 * misplaced frame fails the test. Options, statistics and streams are process-wide, so SetUp and
 * TearDown clear them around each fixture test. The plain TEST cases call the framing, pacing and
 * time limit helpers directly, with fixed inputs and chosen moments instead of sockets.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/monotonicClock.h"
#include "base/socketOps.h"
#include "config/config.h"
#include "config/serverIdentity.h"
#include "http/httpRequestInfo.h"
#include "protocols/listenerCommon.h"
#include "protocols/protocol_marovia2Client.h"
#include "server/audioFrames.h"
#include "server/bandwidth.h"
#include "server/stats.h"
#include "server/streamData.h"
#include "server/tsrnFrame.h"
#include "server/w3cLog.h"
#include "support/logCapture.h"
#include "support/wallClock.h"
#include "socketPairUtil.h"

using uniString::utf8;

namespace {

// Builds the bytes a source would send for one message. A frame is 7 bytes longer than its
// payload, so "abc" gives 10 bytes; several tests below count on that.
std::vector<uint8_t> frame(unsigned type, const std::string& payload) {
    std::vector<uint8_t> out;
    formMessage(reinterpret_cast<const uint8_t*>(payload.data()), static_cast<unsigned>(payload.size()), type, out);
    return out;
}

// One frame taken out of the received bytes. The payload is a copy, so it outlives the buffer it
// was parsed from.
struct parsedFrame {
    unsigned type;
    std::string payload;
};

// Splits bytes into frames; fails the test on anything that is not one.
std::vector<parsedFrame> parseFrames(const std::string& bytes, bool allowPartialTail = false) {
    std::vector<parsedFrame> out;
    size_t at = 0;
    while (at < bytes.size()) {
        const auto* p = reinterpret_cast<const uint8_t*>(bytes.data()) + at;
        const size_t left = bytes.size() - at;
        // The size is tested first, so the length field is read only when at least 7 bytes are
        // there. A tail shorter than its frame ends the loop and fails the test, unless the caller
        // may have stopped reading in mid-frame.
        if (left < 7 || left < tsrnFramePayloadLength(p) + 7u) {
            EXPECT_TRUE(allowPartialTail) << "torn frame at " << at;
            break;
        }
        EXPECT_EQ(p[0], 0x5A) << "at " << at;
        EXPECT_EQ(p[1], 0x00) << "at " << at;
        const unsigned len = tsrnFramePayloadLength(p);
        EXPECT_EQ(p[6 + len], 0x00) << "at " << at;
        // The expectations above only record a failure, and the ASSERT macros need a function
        // returning void, so the loop has to be left by hand. Going on would take a length from
        // bytes that are no frame head.
        if (p[0] != 0x5A || p[1] != 0 || p[6 + len] != 0) break;
        out.push_back({tsrnFrameType(p), std::string(bytes, at + 6, len)});
        // Six bytes of head, the payload and the closing zero byte: a payload of 3 moves on by 10.
        at += len + 7;
    }
    return out;
}

// The listener under test on one end of a socket pair, driven slice by
// slice like a network thread would; the test reads the other end.
class v2ListenerTest : public testing::Test {
public:
    // The number also appears in the request path, in option names such as streammovedurl_3 and in
    // the expected log prefix sid=3, so these change together.
    static constexpr size_t sid = 3;

    // Gives the test a known start: cleared options, a fixed ring of 65536 bytes and zeroed
    // statistics. The ring size matters to the tests that lap the listener or keep it just within
    // the ring. Some table tests also call this by hand between their cases.
    void SetUp() override {
        gOptions.clearAll();
        gOptions.setOption("buffertype", "0");
        gOptions.setOption("fixedbuffersize", "65536");
        gOptions.setOption("logclients", "1");
        stats::reset();
        char tmpl[] = "/tmp/mv_v2l_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    // The order counts. The listener goes first, while the stream it plays from still exists; then
    // the source is given up and the stream killed. The log is closed before the directory that
    // may hold it is removed.
    void TearDown() override {
        listener.reset();
        if (stream) streamData::streamSourceLost("[test] ", stream, token);
        streamData::killSource(sid);
        if (peer >= 0) ::close(peer);
        w3cLog::close(0);
        stats::reset();
        gOptions.clearAll();
        std::system(("rm -rf '" + dir + "'").c_str());
    }

    // Creates the stream and keeps the writer token that createStreamV2 hands back, which
    // writeAudio and streamSourceLost need later. Calling it again after a source was lost brings
    // a source back on the same stream number, with a new token.
    void startSource(const std::string& name = "Radio", int maxPayload = 1024) {
        tsrnStreamConfig cfg;
        cfg.mimeType = "audio/mpeg";
        cfg.maxPayloadSize = maxPayload;
        cfg.avgBitrate = 128000;
        cfg.maxBitrate = 128000;
        cfg.icyName = name;
        cfg.icyGenre = "Jazz";
        cfg.icyURL = "http://example.org/";
        cfg.icyPub = 1;
        stream = streamData::createStreamV2("[test] ", sid, "", "", cfg, "127.0.0.1", 9000, urlParts(), "", "", 0, 0,
                                            true, false, token);
        ASSERT_NE(stream, nullptr);
    }

    // Hands one end of the pair to the listener and keeps the other as the player. Tests of slow
    // or stalled players pass a send buffer of 2048 or 4096, so that the socket fills after a few
    // kilobytes.
    void connect(const std::string& agent = "Tessaron/2.1 testplayer", int sendBuffer = 0) {
        int sv[2];
        ASSERT_TRUE(makeSocketPair(sv, sendBuffer));
        peer = sv[1];
        httpRequestInfo req;
        req.method = "GET";
        req.path = "/stream/3/";
        // An empty agent leaves the header out altogether instead of sending an empty one.
        if (!agent.empty()) req.headers["user-agent"] = agent;
        listener = std::make_unique<protocol_marovia2Client>(sv[0], sid, "127.0.0.1", peerAddress, 4444, req);
    }
    // Where the listener seems to come from. One address's refusal lines
    // share a line a second, so a test of several gives each its own.
    std::string peerAddress = "127.0.0.1";

    // Slices until the listener is done, until stop() holds, or for at most
    // ms milliseconds; reads what arrives meanwhile.
    void drive(int ms, const std::function<bool()>& stop = nullptr, bool read = true) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        // Once done is set, further calls run no slice. A test that connects a second time has to
        // clear done first, and received as well, because both carry over.
        while (!done && std::chrono::steady_clock::now() < until) {
            // Asked before each slice, so a condition that already holds returns without running
            // the listener or reading the socket again.
            if (stop && stop()) return;
            runnable::timeSliceResult r;
            try {
                r = listener->timeSlice();
            } catch (const std::runtime_error& e) {
                // Keeps the text of a listener that ended by throwing. An end reported through
                // m_done leaves error as it was, which lets tests tell a silent end from one with
                // a message.
                error = e.what();
                done = true;
                break;
            }
            if (r.m_done) {
                done = true;
                break;
            }
            if (read) readAvailable();
            if (r.m_runAgain) continue;
            // Waits on the descriptors the listener asked for, but for 5 ms at most. The stop
            // condition and the deadline are therefore looked at often, even when no descriptor
            // becomes ready.
            std::vector<pollfd> fds;
            for (int fd : r.m_readSet) fds.push_back({fd, POLLIN, 0});
            for (int fd : r.m_writeSet) fds.push_back({fd, POLLOUT, 0});
            ::poll(fds.data(), fds.size(), 5);
        }
        // The loop is left before its own read when a slice ends the listener, so a refusal sent
        // in that last slice is picked up here.
        if (read) readAvailable();
    }
    // The qualified name is needed: the method hides the free function, and an unqualified call
    // would look for a member taking these arguments.
    void readAvailable() { ::readAvailable(peer, received); }
    // The received bytes after the head; the head goes to head.
    std::string body() {
        // Returns an empty string until the blank line after the head has arrived, and leaves head
        // untouched until then. The bytes stay in received, so each call covers everything since
        // the last clear, not just what is new.
        const size_t end = received.find("\r\n\r\n");
        if (end == std::string::npos) return "";
        head = received.substr(0, end + 4);
        return received.substr(end + 4);
    }
    // Wraps the payload in an audio frame and puts it into the stream as the source that holds the
    // token. A refused write fails the test here rather than later as missing audio.
    void writeAudio(const std::string& payload) {
        ASSERT_TRUE(stream->writeV2Source(frame(MSG_MP3_DATA, payload), token));
    }
    std::string readFile(const std::string& path) {
        std::ifstream f(path);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }

    logCapture logs;
    std::string dir;
    streamData* stream = nullptr;
    streamData::writerToken token = 0;
    std::unique_ptr<protocol_marovia2Client> listener;
    int peer = -1;
    // received gathers bytes over all drive calls of a connection; head is filled by body, and
    // error by drive.
    std::string received, head, error;
    bool done = false;
};

// Fixes the order in which a new listener is served: head, cached metadata, the two artwork
// frames, the intro, then live audio from the ring. The stream name carries a line break to show
// that it cannot add a header line.
TEST_F(v2ListenerTest, NewListenerGetsHeadThenCachedFramesIntroAndRingInOrder) {
    startSource("Radio\r\nX-Injected: 1");
    stream->updateSongTitle("First Song", "");
    stream->addV2Metadata(MSG_ARTWORK_FIRST, std::vector<uint8_t>{'J', 'P', 'G'});
    stream->addV2Metadata(MSG_ARTWORK_FIRST | MSG_ARTWORK_PLAYING, std::vector<uint8_t>{'P', 'N', 'G'});
    stream->introFile.setData(std::vector<uint8_t>{'i', 'n', 't', 'r', 'o'}, 1024, MSG_MP3_DATA);
    writeAudio("live-0");
    writeAudio("live-1");

    connect();
    drive(1000, [&] { return received.find("live-1") != std::string::npos; });
    const std::string b = body();
    // The whole head is compared, so order and spelling of each line count. The line break in the
    // name is dropped and the rest joined, giving RadioX-Injected: 1 inside the title line.
    EXPECT_EQ(head,
              "HTTP/1.1 200 OK\r\nServer:Tessaron/2.1 Marovia v" + getVersionString().toStdString() +
                  "/posix(linux x86)\r\nContent-Type:misc/tessaron\r\nicy-pub:1\r\nTessaron-SID:3\r\n"
                  "Tessaron-Bitrate:128000\r\nTessaron-Title:RadioX-Injected: 1\r\nTessaron-Genre:Jazz\r\n"
                  "Tessaron-URL:http://example.org/\r\nTessaron-Max-Msg:1024\r\nTessaron-Class-Type:7000\r\n\r\n");

    const std::vector<parsedFrame> frames = parseFrames(b);
    // Metadata, two artworks, the intro and at least one live frame make five. The check also
    // guards the fixed indexes used below.
    ASSERT_GE(frames.size(), 5u);
    EXPECT_EQ(frames[0].type, unsigned(MSG_XML_METADATA));
    EXPECT_NE(frames[0].payload.find("First Song"), std::string::npos);
    EXPECT_EQ(frames[1].type, unsigned(MSG_ARTWORK_FIRST));
    EXPECT_EQ(frames[2].type, unsigned(MSG_ARTWORK_FIRST | MSG_ARTWORK_PLAYING));
    EXPECT_EQ(frames[3].type, unsigned(MSG_MP3_DATA));
    EXPECT_EQ(frames[3].payload, "intro");
    // Then the ring from the start position: the live frames follow.
    std::vector<std::string> audio;
    // Only the last audio frame is pinned down. Where in the ring a new listener starts is left
    // open, so live-0 may or may not come before live-1.
    for (size_t i = 4; i < frames.size(); ++i)
        if (frames[i].type == MSG_MP3_DATA) audio.push_back(frames[i].payload);
    ASSERT_FALSE(audio.empty());
    EXPECT_EQ(audio.back(), "live-1");
    EXPECT_TRUE(logs.waitFor('I', "Marovia 2 client connection accepted. User-Agent: `Tessaron/2.1 testplayer', UID: "));

    // Frames written while the listener waits reach it, and only whole ones.
    for (int i = 0; i < 20; ++i) writeAudio("more-" + std::to_string(i));
    drive(1000, [&] { return received.find("more-19") != std::string::npos; });
    ASSERT_NE(received.find("more-19"), std::string::npos);
    // Called for its own expectations: without a partial tail allowed, the bytes received so far
    // must end exactly at the end of a frame.
    parseFrames(body());
}

// Artwork goes out only along with cached metadata. Here the stream has artwork but no title was
// ever set, so audio frames are all that may follow the head.
TEST_F(v2ListenerTest, WithoutCachedMetadataNoArtworkIsSent) {
    startSource();
    stream->addV2Metadata(MSG_ARTWORK_FIRST, std::vector<uint8_t>{'J', 'P', 'G'});
    writeAudio("only-audio");
    connect();
    drive(1000, [&] { return received.find("only-audio") != std::string::npos; });
    for (const parsedFrame& f : parseFrames(body())) EXPECT_EQ(f.type, unsigned(MSG_MP3_DATA));
}

// Walks through the answers given instead of a stream: 404 without a source, 302 to a moved or
// backup address, and 503 when full. A configured move wins even while a source is connected, and
// a backup server turns the 503 of a full stream into a redirect.
TEST_F(v2ListenerTest, RefusalsAndRedirects) {
    struct testCase {
        const char* what;
        std::function<void(v2ListenerTest&)> setup;
        std::string replyStart;
        std::string logLine;
        char logType;
    };
    const std::vector<testCase> cases = {
        {"no stream at all", [](v2ListenerTest&) {}, "HTTP/1.1 404 Not Found\r\nConnection:close\r\n\r\n",
         "Marovia 2 client connection rejected. Stream not available as there is no source connected. Agent: "
         "`Tessaron/2.1 testplayer'",
         'E'},
        {"moved stream without source",
         [](v2ListenerTest&) { gOptions.setOption("streammovedurl_3", "elsewhere.example/x"); },
         "HTTP/1.1 302 Found\r\nContent-Type:text/html;charset=utf-8\r\nLocation:http://elsewhere.example/x\r\n",
         "Stream has moved. Redirecting to http://elsewhere.example/x. Agent: `Tessaron/2.1 testplayer'", 'W'},
        {"moved stream with source, scheme in capitals",
         [](v2ListenerTest& t) {
             t.startSource();
             gOptions.setOption("streammovedurl_3", "HTTP://upper.example/");
         },
         "HTTP/1.1 302 Found\r\nContent-Type:text/html;charset=utf-8\r\nLocation:http://HTTP://upper.example/\r\n",
         "Redirecting to http://HTTP://upper.example/.", 'W'},
        {"full stream",
         [](v2ListenerTest& t) {
             t.startSource();
             gOptions.setOption("maxuser", "0");
         },
         "HTTP/1.1 503 Server limit reached\r\nConnection:close\r\n\r\n",
         "Marovia 2 client connection rejected. Max users reached. Agent: `Tessaron/2.1 testplayer'", 'E'},
        {"full stream with a backup server",
         [](v2ListenerTest& t) {
             t.startSource();
             gOptions.setOption("maxuser", "0");
             // The stream's info is shared with other users of the stream, so it is changed under
             // streamLock. The line break in the address must vanish from the Location header,
             // just as it does from the title in the accepted case.
             std::lock_guard<std::mutex> g(t.stream->streamLock);
             t.stream->info.backupServer = "backup.example:8000\r\nSet-Cookie: x";
         },
         "HTTP/1.1 302 Found\r\nContent-Type:text/html;charset=utf-8\r\nLocation:http://backup.example:8000Set-Cookie: "
         "x\r\n\r\n",
         "Max users reached. Redirecting to http://backup.example:8000", 'W'},
    };
    int n = 0;
    for (const testCase& c : cases) {
        SCOPED_TRACE(c.what);
        c.setup(*this);
        peerAddress = "10.7.0." + std::to_string(++n);
        connect();
        drive(1000);
        EXPECT_TRUE(done);
        EXPECT_EQ(error, "");
        // Compared as a prefix, since some of the expected texts stop before the end of the reply.
        EXPECT_EQ(received.substr(0, c.replyStart.size()), c.replyStart);
        EXPECT_EQ(received.find("Tessaron-SID"), std::string::npos);
        EXPECT_TRUE(logs.waitFor(c.logType, c.logLine)) << c.logLine;
        listener.reset();
        // A refused listener was not counted as a client, so its end writes no closing line and
        // leaves the total at 0.
        EXPECT_EQ(logs.count('I', "client connection closed"), 0u);
        EXPECT_EQ(stats::totalClients(), 0u);
        // Resets options, stream and statistics by hand, so that one case's maxuser or moved
        // address does not reach the next. These two do not touch received and done, which are
        // cleared separately.
        TearDown();
        SetUp();
        received.clear();
        done = false;
    }
}

// The configuration says icyPub 1, but the stream is created with the public relay argument false.
// An agent that names itself a Marovia server must then be told icy-pub:0.
TEST_F(v2ListenerTest, RelayOnStreamWithoutPublicRelaySeesPrivateStream) {
    tsrnStreamConfig cfg;
    cfg.maxPayloadSize = 1024;
    cfg.icyPub = 1;
    stream = streamData::createStreamV2("[test] ", sid, "", "", cfg, "127.0.0.1", 9000, urlParts(), "", "", 0, 0,
                                        false, false, token);
    ASSERT_NE(stream, nullptr);
    connect("Tessaron/2.1 Marovia Server relay");
    drive(500, [&] { return received.find("\r\n\r\n") != std::string::npos; });
    EXPECT_NE(received.find("icy-pub:0\r\n"), std::string::npos) << received;
    std::vector<stats::clientData> clients;
    stats::getClientDataForStream(sid, clients);
    ASSERT_EQ(clients.size(), 1u);
    // 0x01 marks a v2 client and 0x04 comes from the agent name; the plain client in
    // StreamZeroIsServedAsStreamOne has 0x01 alone.
    EXPECT_EQ(clients[0].clientType, 0x01 | 0x04);
}

// A listener that falls behind by more than the ring loses frames, but must pick up again at the
// start of a frame. Each frame here takes about 910 bytes, so 400 of them are some 360 KB against
// a ring that holds around 72.
TEST_F(v2ListenerTest, LappedListenerResumesOnFrameBoundaryWithoutTornFrames) {
    startSource("Radio", 1000);
    writeAudio("start");
    connect("Tessaron/2.1 slow", 4096);
    drive(300, [&] { return received.find("start") != std::string::npos; });
    // Far more than the 64 KiB ring while the player reads nothing.
    const std::string payload(900, 'x');
    for (int round = 0; round < 4; ++round) {
        for (int i = 0; i < 100; ++i) writeAudio(payload + std::to_string(round * 100 + i));
        // Slices run while the player reads nothing: the socket fills, the listener may be left
        // with part of a frame sent, and the next rounds overwrite what it has not yet read.
        drive(30, nullptr, false);
    }
    writeAudio("final");
    drive(2000, [&] { return received.find("final") != std::string::npos; });
    EXPECT_FALSE(done) << error;
    ASSERT_NE(received.find("final"), std::string::npos);
    // Strict parsing is the real test: a frame begun before the skip must be finished, or the
    // bytes after it would not line up.
    const std::vector<parsedFrame> frames = parseFrames(body());
    // It skipped ahead: far fewer than the 400 frames written.
    EXPECT_LT(frames.size(), 300u);
    EXPECT_EQ(frames.back().payload, "final");
}

// The counterpart of the lapped case: being behind is no reason to skip as long as the data is
// still in the ring. With 904 bytes of payload and 7 of framing, 50 frames take 45550 bytes, which
// is below 65536.
TEST_F(v2ListenerTest, ListenerBehindWithinTheRingGetsEveryFrameInOrder) {
    startSource("Radio", 1000);
    writeAudio("start");
    connect("Tessaron/2.1 behind", 4096);
    drive(300, [&] { return received.find("start") != std::string::npos; });
    // About 45 KiB: more than one copy's worth, less than the 64 KiB ring.
    const std::string payload(900, 'x');
    for (int i = 0; i < 50; ++i) writeAudio(payload + std::to_string(1000 + i));
    drive(3000, [&] { return received.find(payload + "1049") != std::string::npos; });
    ASSERT_NE(received.find(payload + "1049"), std::string::npos) << error;
    std::vector<int> sequence;
    // The number stands behind the 900 filler bytes, so a payload no longer than the filler, such
    // as "start", is passed over. Numbers from 1000 on keep the frames the same size.
    for (const parsedFrame& f : parseFrames(body()))
        if (f.payload.size() > payload.size()) sequence.push_back(std::stoi(f.payload.substr(payload.size())));
    ASSERT_EQ(sequence.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(sequence[i], 1000 + i);
}

// When the source goes away the listener stays and gets the backup file again and again. Ten bytes
// fit into one frame, so each pass through the file shows up as one frame of ten b's.
TEST_F(v2ListenerTest, BackupFilePlaysInLoopWhileSourceIsGone) {
    startSource();
    stream->backupFile.setData(std::vector<uint8_t>(10, 'b'), 1024, MSG_MP3_DATA);
    writeAudio("before");
    connect();
    drive(500, [&] { return received.find("before") != std::string::npos; });
    streamData::streamSourceLost("[test] ", stream, token);
    const streamData* held = stream;
    // Cleared so that TearDown does not report the same source lost a second time.
    stream = nullptr;
    // The source is looked for once a second.
    drive(2500, [&] { return parseFrames(body(), true).size() >= 4; });
    size_t backups = 0;
    for (const parsedFrame& f : parseFrames(body(), true))
        if (f.payload == std::string(10, 'b')) ++backups;
    EXPECT_GE(backups, 2u);
    EXPECT_FALSE(done) << error;
    (void)held;
}

// Switching back to the live source has to wait for the end of the backup frame being sent. With
// 12000 bytes of payload and a send buffer of 2048, the listener is stuck inside that frame when
// the source returns; cutting it short would make the strict parse fail.
TEST_F(v2ListenerTest, ReturningSourceTakesOverAfterTheBackupFrameInFlight) {
    startSource();
    // One backup frame far larger than the socket takes at once.
    stream->backupFile.setData(std::vector<uint8_t>(12000, 'b'), 12000, MSG_MP3_DATA);
    writeAudio("before");
    connect("Tessaron/2.1 backup", 2048);
    drive(500, [&] { return received.find("before") != std::string::npos; });
    streamData::streamSourceLost("[test] ", stream, token);
    stream = nullptr;
    // Sends part of a backup frame, then stalls on the full socket.
    drive(200, nullptr, false);
    startSource();
    writeAudio("back-again");
    drive(2000, [&] { return received.find("back-again") != std::string::npos; });
    ASSERT_NE(received.find("back-again"), std::string::npos) << error;
    const std::vector<parsedFrame> frames = parseFrames(body());
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().payload, "back-again");
}

// Covers two ends that come from outside the connection: a kick, and the stream being killed. The
// client count falls back to 0 once the kicked listener has been destroyed.
TEST_F(v2ListenerTest, KickedAndDeadStreamEndTheListener) {
    startSource();
    writeAudio("a");
    connect();
    drive(300, [&] { return received.find("\r\n\r\n") != std::string::npos; });
    EXPECT_EQ(stats::totalClients(), 1u);
    listener->kick();
    drive(300);
    EXPECT_TRUE(done);
    EXPECT_TRUE(logs.waitFor('I', "[DST 127.0.0.1 sid=3] Kicked"));
    listener.reset();
    EXPECT_EQ(stats::totalClients(), 0u);
    EXPECT_TRUE(logs.waitFor('I', "Marovia 2 client connection closed ("));

    // The first connection left done set and its bytes in received. Without clearing both, drive
    // would return at once and the old head would pass for the new one.
    done = false;
    received.clear();
    connect();
    drive(300, [&] { return received.find("\r\n\r\n") != std::string::npos; });
    streamData::killSource(sid);
    // Stream facts are looked at once a second.
    drive(1500);
    EXPECT_TRUE(done);
}

// A caught-up listener stays registered with the ring and skips the ring
// while its pipe is quiet: every write must still wake it, not leave the
// frame for its next time-out.
TEST_F(v2ListenerTest, FrameWrittenWhileCaughtUpArrivesWithoutWaitingForTheTimeOut) {
    startSource();
    writeAudio("<0>");
    connect();
    // Makes a stop condition for drive. It holds its own copy of the payload, so it does not
    // depend on how long the caller's string lives, and it reads the socket itself, so a frame is
    // noticed before the next slice.
    const auto heard = [&](const std::string& payload) {
        return [&, payload] {
            readAvailable();
            return body().find(payload) != std::string::npos;
        };
    };
    drive(1000, heard("<0>"));
    ASSERT_NE(body().find("<0>"), std::string::npos);
    std::chrono::steady_clock::duration worst{};
    for (int i = 1; i <= 6; ++i) {
        // Sliced once more with nothing new: it is caught up and asleep.
        drive(20);
        const std::string payload = "<" + std::to_string(i) + ">";
        const auto written = std::chrono::steady_clock::now();
        writeAudio(payload);
        drive(1500, heard(payload));
        ASSERT_NE(body().find(payload), std::string::npos) << "frame " << i << " never came";
        // Keeps the slowest of the six deliveries. drive runs a slice at least about every 5 ms,
        // so a delay near a second would come from the listener not looking at the ring. The limit
        // of 500 ms lies well between the two.
        worst = std::max(worst, std::chrono::steady_clock::now() - written);
    }
    EXPECT_LT(worst, std::chrono::milliseconds(500)) << "a frame waited for the listener's time-out";
    std::vector<parsedFrame> audio;
    for (const parsedFrame& f : parseFrames(body()))
        if (f.type == MSG_MP3_DATA) audio.push_back(f);
    // Seven frames, <0> to <6>, each once and in order: waking the listener must neither repeat
    // nor drop one.
    ASSERT_EQ(audio.size(), 7u);
    for (int i = 0; i <= 6; ++i) EXPECT_EQ(audio[i].payload, "<" + std::to_string(i) + ">");
}

// Each title gets its own log line, written with the title that was playing and not the one that
// replaces it. Titles and agents are percent-encoded, so "Song & One" becomes Song%20%26%20One.
TEST_F(v2ListenerTest, W3CLineCarriesTheTitleInForce) {
    const std::string log = dir + "/w3c.log";
    w3cLog::open(log, 0);
    startSource();
    stream->updateSongTitle("Song & One", "");
    writeAudio("audio-one");
    connect("Tessaron/2.1 w3c");
    drive(500, [&] { return received.find("audio-one") != std::string::npos; });
    stream->updateSongTitle("Second", "");
    writeAudio("audio-two");
    drive(500, [&] { return received.find("audio-two") != std::string::npos; });
    // The listener is destroyed before the log is read, so a line written at its end is in the
    // file too.
    listener.reset();
    const std::string text = readFile(log);
    // The first ring send writes a line without title for the time before.
    EXPECT_NE(text.find("/stream?title=Song%20%26%20One 200 Tessaron%2F2.1%20w3c"), std::string::npos) << text;
    EXPECT_NE(text.find("/stream?title=Second 200"), std::string::npos) << text;
    EXPECT_NE(text.find("Unknown 200"), std::string::npos) << text;
}

// A player that stops reading is dropped after autodumptime seconds, and 0 turns that off. The
// debug option decides only whether the end carries a text: with it the exception has a message,
// without it error stays empty.
TEST_F(v2ListenerTest, StalledPlayerTimesOutOnlyWithATimeLimit) {
    struct testCase {
        const char* autodumptime;
        bool debug;
        bool endsWithText;
        bool ends;
    };
    const std::vector<testCase> cases = {{"1", true, true, true}, {"1", false, false, true}, {"0", true, false, false}};
    for (const testCase& c : cases) {
        SCOPED_TRACE(std::string("autodumptime ") + c.autodumptime + (c.debug ? " debug" : ""));
        gOptions.setOption("autodumptime", c.autodumptime);
        if (c.debug) gOptions.setOption("marovia2clientdebug", "1");
        // The payload limit is raised to 4000 to admit the frames of 3900 bytes below. Thirty of
        // them are about 117 KB, far more than the 4096 byte send buffer is meant to take, so data
        // stays waiting to be sent.
        startSource("Radio", 4000);
        connect("Tessaron/2.1 stalled", 4096);
        drive(300, [&] { return received.find("\r\n\r\n") != std::string::npos; });
        // The player stops reading; the source goes on.
        for (int i = 0; i < 30; ++i) writeAudio(std::string(3900, 's'));
        // 2200 ms without reading is more than twice the limit of one second, which leaves slack
        // for a slow machine.
        drive(2200, nullptr, false);
        EXPECT_EQ(done, c.ends);
        if (c.endsWithText)
            EXPECT_EQ(error.find("[DST 127.0.0.1 sid=3] Timeout waiting to send data ("), 0u) << error;
        else
            EXPECT_EQ(error, "");
        TearDown();
        SetUp();
        received.clear();
        error.clear();
        done = false;
    }
}

// Stream number 0 in the constructor is taken as 1. The test makes stream 1 itself and keeps it in
// local variables, because the fixture's helpers and its TearDown deal with stream 3; that is why
// it also does its own clean-up at the end.
TEST_F(v2ListenerTest, StreamZeroIsServedAsStreamOne) {
    tsrnStreamConfig cfg;
    cfg.maxPayloadSize = 1024;
    streamData::writerToken one = 0;
    streamData* s = streamData::createStreamV2("[test] ", 1, "", "", cfg, "127.0.0.1", 9000, urlParts(), "", "", 0, 0,
                                               true, false, one);
    ASSERT_NE(s, nullptr);
    int sv[2];
    ASSERT_TRUE(makeSocketPair(sv));
    peer = sv[1];
    listener = std::make_unique<protocol_marovia2Client>(sv[0], 0, "127.0.0.1", "127.0.0.1", 4444, httpRequestInfo());
    drive(500, [&] { return received.find("\r\n\r\n") != std::string::npos; });
    EXPECT_NE(received.find("\r\nTessaron-SID:1\r\n"), std::string::npos) << received;
    // Without a User-Agent the listener is a plain v2 client.
    std::vector<stats::clientData> clients;
    stats::getClientDataForStream(1, clients);
    ASSERT_EQ(clients.size(), 1u);
    EXPECT_EQ(clients[0].clientType, 0x01);
    listener.reset();
    streamData::streamSourceLost("[test] ", s, one);
    streamData::killSource(1);
}

// The player hangs up and the next frame makes the listener notice. It must end, and without the
// debug option the broken connection leaves no error text.
TEST_F(v2ListenerTest, SocketErrorsEndQuietlyUnlessDebugging) {
    startSource();
    writeAudio("x");
    connect();
    drive(300, [&] { return received.find("x") != std::string::npos; });
    ::close(peer);
    // Keeps TearDown from closing a descriptor number that may belong to something else by then.
    peer = -1;
    writeAudio("y");
    drive(500);
    EXPECT_TRUE(done);
    EXPECT_EQ(error, "");
}

// wholeFrames tells how many leading bytes form complete frames, and returns whether the data
// starts like a frame at all. The two frames are 10 and 27 bytes: all 37 count as whole, but with
// the last byte missing only the first 10 do.
TEST(v2ListenerFrames, WholeFramesCutAtLastCompleteFrame) {
    const std::vector<uint8_t> a = frame(MSG_MP3_DATA, "abc");  // 10 bytes
    const std::vector<uint8_t> b = frame(MSG_MP3_DATA, std::string(20, 'z'));
    std::vector<uint8_t> both = a;
    both.insert(both.end(), b.begin(), b.end());
    struct testCase {
        const char* what;
        std::vector<uint8_t> bytes;
        size_t length;
        bool onBoundary;
        size_t whole;
    };
    std::vector<uint8_t> badLength = a;
    // A length that cannot be right is told apart from a frame still arriving. The first gives
    // false, while a cut frame or three bytes of a head give true with nothing more to send yet.
    badLength[4] = 0xFF;
    std::vector<uint8_t> badSecond = a;
    // The return value speaks for the start of the data only. With one stray byte after a good
    // frame it is still true, and the whole part ends at 10.
    badSecond.push_back(0x11);
    const std::vector<testCase> cases = {
        {"two frames", both, both.size(), true, both.size()},
        {"second frame cut", both, both.size() - 1, true, a.size()},
        {"only part of a head", both, 3, true, 0},
        {"nothing", both, 0, true, 0},
        {"not a sync byte", std::vector<uint8_t>(b.begin() + 1, b.end()), b.size() - 1, false, 0},
        {"impossible length", badLength, badLength.size(), false, 0},
        {"garbage after a frame", badSecond, badSecond.size(), true, a.size()},
    };
    for (const testCase& c : cases) {
        // 99 is no expected result, so a path that leaves whole unset is caught.
        size_t whole = 99;
        EXPECT_EQ(protocol_marovia2Client::wholeFrames(c.bytes.data(), c.length, whole), c.onBoundary) << c.what;
        EXPECT_EQ(whole, c.whole) << c.what;
    }
}

// An offset inside a frame moves up to the end of that frame, and one already on a boundary stays.
// With frames at 0 to 10 and 10 to 22, offset 9 gives 10 and 11 gives 22. The end of the data
// counts as a boundary too.
TEST(v2ListenerFrames, FrameBoundaries) {
    std::vector<uint8_t> frames = frame(MSG_MP3_DATA, "abc");  // 0..10
    const std::vector<uint8_t> b = frame(MSG_MP3_DATA, "defgh");  // 10..22
    frames.insert(frames.end(), b.begin(), b.end());
    const std::vector<std::pair<size_t, size_t>> cases = {{0, 0}, {1, 10}, {9, 10}, {10, 10}, {11, 22}, {22, 22}};
    for (const auto& [offset, boundary] : cases)
        EXPECT_EQ(protocol_marovia2Client::frameBoundaryAtOrAfter(frames.data(), frames.size(), offset), boundary) << offset;
}

// Six bytes at the start of each metadata payload are left out and the remaining texts are joined
// in order. A payload of two bytes is too short to have them and adds nothing.
TEST(v2ListenerFrames, MetadataTextJoinsPartsAndSkipsShortFrames) {
    // The length is given because the string begins with a zero byte and would otherwise come out
    // empty.
    auto part = [](const std::string& text) { return frame(MSG_XML_METADATA, std::string("\0\1\0\2\0\1", 6) + text); };
    std::vector<uint8_t> frames = part("<a>");
    const std::vector<uint8_t> shortFrame = frame(MSG_XML_METADATA, "ab");
    frames.insert(frames.end(), shortFrame.begin(), shortFrame.end());
    const std::vector<uint8_t> second = part("b</a>");
    frames.insert(frames.end(), second.begin(), second.end());
    EXPECT_EQ(protocol_marovia2Client::metadataText(frames), utf8("<a>b</a>"));
    // Dropping the closing byte makes the second part incomplete, so its text is left out as a
    // whole and not cut short.
    frames.pop_back();  // the last frame torn
    EXPECT_EQ(protocol_marovia2Client::metadataText(frames), utf8("<a>"));
    EXPECT_EQ(protocol_marovia2Client::metadataText({}), utf8(""));
}

TEST(listenerCommon, UserAgentCleaningAndTypeFlags) {
    // The two-byte letter becomes a single question mark and the 0x01 disappears, while tab, 0x7F
    // and the line end are kept.
    EXPECT_EQ(listenerCommon::cleanUserAgent(std::string("Pl\xC3\xA9yer\x01\tOK\x7F\r\n")),
              utf8("Pl?yer\tOK\x7F\r\n"));
    EXPECT_EQ(listenerCommon::cleanUserAgent(""), utf8(""));

    struct testCase {
        const char* agent;
        int flags;
    };
    // Names count at the start of the agent or after a space: "player libvlc/2" matches,
    // "player-libvlc/2" and "xvlc/3.0" do not. What follows the name matters as well, as "icecast
    // 2.4" matches and "icecast/2.4" does not.
    const std::vector<testCase> cases = {
        {"", 0},
        {"vlc/3.0.1 libvlc/3.0.1", 0x20},
        {"player libvlc/2", 0x20},
        {"xvlc/3.0", 0},
        {"player-libvlc/2", 0},
        {"plyorampeg/5.5", 0x08},
        {"icecast 2.4", 0x10},
        {"icecast/2.4", 0},
        {"foobar2000/1.6", 0x40},
        {"marovia server/2", 0x04},
        {"marovia directory tester", 0},
    };
    for (const testCase& c : cases) EXPECT_EQ(listenerCommon::agentTypeFlags(c.agent), c.flags) << c.agent;
}

// The send time limit, judged at moments the test chooses: it counts from
// the last send to the microsecond, so a last send late in its second and a
// look early in the next are no time-out with a limit of one second.
TEST(listenerCommon, SendTimeLimitPassesOnlyWithTheWholeLimit) {
    constexpr long long second = 1000000;
    const long long t0 = 5000 * second + 900000;  // the last send, late in its second
    struct testCase {
        const char* what;
        int limit;
        long long after;  // microseconds since the last send
        bool timedOut;
        long long wait;  // what a listener may sleep then
    };
    // The first case is the telling one. The last send was at 0.9 s of its second and 150000
    // microseconds later the next second has begun, yet 850000 remain of the limit. The wait is at
    // least 1 and at most a full second, also with a limit of 30 or none.
    const std::vector<testCase> cases = {
        {"early in the next second", 1, 150000, false, 850000},
        {"one microsecond short", 1, second - 1, false, 1},
        {"on the limit", 1, second, true, 1},
        {"a longer limit waits a second at most", 30, 150000, false, second},
        {"no limit", 0, 900 * second, false, second},
    };
    for (const testCase& c : cases) {
        SCOPED_TRACE(c.what);
        const idleTimer lastSend(t0);
        std::string text = "(none)";
        try {
            listenerCommon::checkSendTimeout(lastSend, c.limit, t0 + c.after, true, "[p] ");
        } catch (const std::runtime_error& e) {
            text = e.what();
        }
        if (c.timedOut) {
            EXPECT_EQ(text.rfind("[p] Timeout waiting to send data (", 0), 0u) << text;
            EXPECT_NE(text.find(" [1] )"), std::string::npos) << text;
        } else {
            EXPECT_EQ(text, "(none)");
        }
        EXPECT_EQ(listenerCommon::sendWait(lastSend, c.limit, t0 + c.after), c.wait);
    }
    // A time-out without debug still throws, so the caller learns that the listener is over, but
    // the message is empty.
    try {
        listenerCommon::checkSendTimeout(idleTimer(t0), 1, t0 + 2 * second, false, "[p] ");
        ADD_FAILURE() << "no time-out";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "") << "without debug the end is silent";
    }
}

// A file's pace: the burst at once, then the rate in pieces of a tenth of a
// second, and after a stall no more than the burst again.
TEST(listenerCommon, FilePaceGivesTheBurstThenTheRate) {
    constexpr long long second = 1000000;
    const long long t0 = 7000 * second;
    listenerCommon::filePace pace;
    pace.start(16000, 32768, t0);
    long long wait = -1;
    EXPECT_EQ(pace.allowed(100000, t0, wait), 32768u) << "the burst";
    EXPECT_EQ(wait, 0);
    pace.sent(32768);
    EXPECT_EQ(pace.allowed(100000, t0 + 50000, wait), 0u) << "half a piece is not worth a send";
    // Half a piece is still missing, which takes about 50000 microseconds. The range leaves room
    // for rounding.
    EXPECT_GT(wait, 49000);
    EXPECT_LE(wait, 50001);
    EXPECT_EQ(pace.allowed(100000, t0 + 100000, wait), 1600u);
    pace.sent(1000);  // the socket took part of it
    // 600 of the 1600 bytes are left. That is less than a piece, so a large rest waits, but a rest
    // of 500 fits and may go at once.
    EXPECT_EQ(pace.allowed(100000, t0 + 100000, wait), 0u);
    EXPECT_EQ(pace.allowed(500, t0 + 100000, wait), 500u) << "a short rest goes when it fits";
    pace.sent(500);
    EXPECT_EQ(pace.allowed(100000, t0 + 100 * second, wait), 32768u) << "a stall earns the burst, no more";

    listenerCommon::filePace zero;
    zero.start(0, 32768, t0);
    // With a rate of 0 the burst is still granted, but half a second later not even one piece has
    // been earned.
    EXPECT_EQ(zero.allowed(1 << 20, t0, wait), 32768u) << "a rate of 0 is no licence to go unpaced";
    zero.sent(32768);
    EXPECT_EQ(zero.allowed(1 << 20, t0 + second / 2, wait), 0u);

    // The stream's bitrate wins; a stream without one plays the file at its
    // own; a file of no known rate at the fallback, else 320 kbit/s; frames
    // are paced for their heads too.
    specialFile::contents file{std::make_shared<const std::vector<uint8_t>>(1000), nullptr, 40000};
    // Bitrates are in bits and the result in bytes, so 128000 gives 16000. The third argument is
    // the size with frame heads: 1007 bytes for a 1000 byte file raise its own 40000 to 40280, and
    // a fallback of 8000 to 8056.
    EXPECT_EQ(listenerCommon::filePaceRate(128000, file, 1000, 64000), 16000u);
    EXPECT_EQ(listenerCommon::filePaceRate(0, file, 1000, 64000), 40000u);
    EXPECT_EQ(listenerCommon::filePaceRate(0, file, 1007, 64000), 40280u);
    file.bytesPerSecond = 0;
    EXPECT_EQ(listenerCommon::filePaceRate(128000, file, 1000, 64000), 16000u);
    EXPECT_EQ(listenerCommon::filePaceRate(0, file, 1000, 64000), 8000u);
    EXPECT_EQ(listenerCommon::filePaceRate(0, file, 1007, 64000), 8056u);
    EXPECT_EQ(listenerCommon::filePaceRate(0, file, 1000, 0), 40000u);
    // A huge declared bitrate (an upstream's icy-br) is believed only so far.
    EXPECT_EQ(listenerCommon::filePaceRate(INT32_MAX, file, 1000, 320000), 1250000u) << "10 Mbit/s at most";
    EXPECT_EQ(listenerCommon::filePaceRate(INT32_MAX, file, 1000, 40000000), 5000000u) << "a limit above the bound";
}

// A pace step of a file played over and over: across its end as often as
// the step allows, stopping at the last end reached; copied only then.
TEST(listenerCommon, LoopedFilePieces) {
    const std::vector<uint8_t> seven = {1, 2, 3, 4, 5, 6, 7};
    const std::vector<uint8_t> one = {9};
    uint8_t scratch[64];
    struct testCase {
        const char* what;
        const std::vector<uint8_t>& file;
        size_t offset, may, scratchSize;
        bool copied;
        std::vector<uint8_t> piece;
        // An offset at the end is reported as the file size and not as 0.
        size_t offsetAfter;  // once the whole piece is sent
    } cases[] = {
        {"within the file", seven, 2, 3, 64, false, {3, 4, 5}, 5},
        {"to its end", seven, 2, 5, 64, false, {3, 4, 5, 6, 7}, 7},
        {"past its end, but not to the next", seven, 2, 11, 64, false, {3, 4, 5, 6, 7}, 7},
        {"across its end twice", seven, 4, 20, 64, true, {5, 6, 7, 1, 2, 3, 4, 5, 6, 7, 1, 2, 3, 4, 5, 6, 7}, 7},
        {"a one-byte file", one, 0, 40, 64, true, std::vector<uint8_t>(40, 9), 1},
        {"no more than the scratch holds", one, 0, 1000, 64, true, std::vector<uint8_t>(64, 9), 1},
        {"a file larger than the scratch", seven, 1, 30, 8, false, {2, 3, 4, 5, 6, 7}, 7},
    };
    for (const testCase& c : cases) {
        SCOPED_TRACE(c.what);
        const listenerCommon::filePiece p =
            listenerCommon::loopedFilePiece(c.file, c.offset, c.may, scratch, c.scratchSize);
        // Comparing the pointer shows whether bytes were copied or the file was used in place.
        EXPECT_EQ(p.data == scratch, c.copied);
        EXPECT_EQ(std::vector<uint8_t>(p.data, p.data + p.length), c.piece);
        EXPECT_EQ(listenerCommon::loopedFileOffset(c.file.size(), c.offset, p.length), c.offsetAfter);
    }
    // A send the socket took only part of stops within a loop.
    EXPECT_EQ(listenerCommon::loopedFileOffset(7, 4, 4), 1u);
    EXPECT_EQ(listenerCommon::loopedFileOffset(7, 4, 10), 7u);
    EXPECT_EQ(listenerCommon::loopedFileOffset(7, 4, 12), 2u);
    EXPECT_EQ(listenerCommon::loopedFileOffset(7, 4, 0), 4u);
}

// The same on the real clocks, for a v2 listener driven slice by slice.
TEST_F(v2ListenerTest, SendLateInASecondIsNotTimedOutEarlyInTheNext) {
    gOptions.setOption("autodumptime", "1");
    gOptions.setOption("marovia2clientdebug", "1");
    startSource();
    connect();
    drive(300, [&] { return received.find("\r\n\r\n") != std::string::npos; });
    int n = 0;
    // Sends one numbered frame and reports whether it arrived. The brackets keep a number from
    // matching digits in the head or in a longer number.
    auto sendOne = [&] {
        const std::string payload = "<" + std::to_string(n++) + ">";
        writeAudio(payload);
        drive(300, [&] { return received.find(payload) != std::string::npos; });
        return received.find(payload) != std::string::npos;
    };
    // Fed until a send lands early enough in its second for the next one
    // to go out late in it.
    for (int i = 0; i < 40; ++i) {
        ASSERT_TRUE(sendOne());
        const long long into = wallClock::nowMicroseconds() % 1000000;
        // The window is 100 ms wide and a step sleeps 40 ms, so it is hard to miss. Sending all
        // the while keeps the last send well inside the limit of one second.
        if (into >= 600000 && into < 700000) break;
        ::usleep(40000);
    }
    wallClock::sleepUntilIntoSecond(880000);
    ASSERT_TRUE(sendOne());
    const long long sent = monotonicMicroseconds();
    // From 0.88 s to 0.05 s of the next second is about 170 ms. The wall clock picks the moments
    // while the steady clock measures the gap; on a machine too slow to keep it short the result
    // would mean nothing, so the test is skipped.
    wallClock::sleepUntilIntoSecond(50000);
    if (monotonicMicroseconds() - sent > 500000) GTEST_SKIP() << "too slow here to tell";
    EXPECT_TRUE(sendOne()) << error;
    EXPECT_FALSE(done) << error;
    // A whole second with nothing to send is a time-out.
    drive(2500);
    EXPECT_TRUE(done);
    EXPECT_EQ(error.find("[DST 127.0.0.1 sid=3] Timeout waiting to send data ("), 0u) << error;
}

TEST(listenerCommon, RedirectTargetsAndTimeLimit) {
    EXPECT_EQ(listenerCommon::redirectTarget("a.example/x"), utf8("http://a.example/x"));
    EXPECT_EQ(listenerCommon::redirectTarget("http://a.example/"), utf8("http://a.example/"));
    EXPECT_EQ(listenerCommon::redirectTarget("xhttp://a"), utf8("http://xhttp://a"));
    EXPECT_EQ(listenerCommon::redirectTarget("https://a"), utf8("http://https://a"));

    logCapture logs;
    gOptions.clearAll();
    struct client : clientProtocol {} c;
    gOptions.setOption("listenertime", "1");
    // The option is in minutes and the result in seconds. The limit must be exceeded and not just
    // reached: started at 1000, the listener may stay at 1060 and ends at 1061.
    ASSERT_EQ(listenerCommon::timeLimitSeconds(2), 60);
    EXPECT_FALSE(listenerCommon::mustEnd(c, false, 60, 1000, 1060, "[p] "));
    EXPECT_TRUE(listenerCommon::mustEnd(c, false, 60, 1000, 1061, "[p] "));
    EXPECT_TRUE(logs.waitFor('I', "[p] Listener time exceeded."));
    // The stream's own limit wins, also when it is 0 (none).
    // (Set twice: writing the default text alone does not mark the key set.)
    gOptions.setOption("streamlistenertime_2", "5");
    EXPECT_EQ(listenerCommon::timeLimitSeconds(2), 300);
    gOptions.setOption("streamlistenertime_2", "0");
    EXPECT_EQ(listenerCommon::timeLimitSeconds(2), 0);
    // Stream 3 has no setting of its own and still gets the general limit.
    EXPECT_EQ(listenerCommon::timeLimitSeconds(3), 60);
    EXPECT_FALSE(listenerCommon::mustEnd(c, false, 0, 1000, 100000, "[p] "));
    // The second argument ends the listener whatever the time limit, and must not be logged as a
    // kick. That is why the count is taken before kick is called.
    EXPECT_TRUE(listenerCommon::mustEnd(c, true, 0, 1000, 1001, "[p] "));
    EXPECT_EQ(logs.count('I', "[p] Kicked"), 0u);
    c.kick();
    EXPECT_TRUE(listenerCommon::mustEnd(c, false, 0, 1000, 1001, "[p] "));
    EXPECT_TRUE(logs.waitFor('I', "[p] Kicked"));
    gOptions.clearAll();
}

}  // namespace
