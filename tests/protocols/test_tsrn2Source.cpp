// The v2 source object driven slice by slice over a socket pair: what a tool
// sends in data mode ends up in the stream's rings, metadata and files.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/serviceUtil.h"
#include "base/socketOps.h"
#include "config/config.h"
#include "protocols/backupSourceStart.h"
#include "protocols/protocol_tsrn2Source.h"
#include "server/streamData.h"
#include "server/tsrnFrame.h"
#include "support/logCapture.h"
#include "support/wallClock.h"
#include "support/xteaEncipher.h"

namespace {

using bytes = std::vector<uint8_t>;

// Wraps a payload with formMessage, the program's own framing, so a test states just the type and
// the bytes. sentReply takes the same kind of frame apart on the way back.
bytes frameOf(unsigned type, const bytes& payload) {
    bytes out;
    formMessage(payload.data(), static_cast<unsigned>(payload.size()), type, out);
    return out;
}

// Appends the zero byte that ends text in a frame, so "pw" becomes three bytes. Use raw for audio
// and file data, where an extra zero would turn up in the rings or stored files.
bytes textPayload(const std::string& s) {
    bytes b(s.begin(), s.end());
    b.push_back(0);
    return b;
}

// Goes by the string's length, so zero bytes inside the text are kept and none is added.
bytes raw(const std::string& s) { return bytes(s.begin(), s.end()); }

// One source object on one end of a socket pair, the test on the other.
class sourceDriver {
public:
    // received: what the sniffer read past the first frame.
    explicit sourceDriver(const std::string& cipherVersion = "2.1", const bytes& received = {}) {
        // The two ends have different owners: the source object closes fds[0] itself, and the
        // driver closes only m_peer.
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) throw std::runtime_error("socketpair");
        // A slice must return when there is nothing to read, as the test and the source share one
        // thread. The test's end stays blocking, and readAll guards it with poll.
        socketOps::setNonblockTHROW(fds[0], true);
        m_peer = fds[1];
        // The first frame goes in through the constructor and never passes through the socket. A
        // test therefore begins by reading the cipher reply, with nothing to send first.
        const bytes first = frameOf(MSG_CIPHER, textPayload(cipherVersion));
        socketInput input;
        input.keep(received.data(), received.size());
        m_source = new protocol_tsrn2Source(fds[0], "", "127.0.0.1", 4000, first.data(), first.size(), 0,
                                            std::move(input));
    }
    // Sends bytes with no framing, so that a test can deliver the rest of a split frame.
    // MSG_NOSIGNAL turns a write to a closed end into a failed check where SIGPIPE would kill the
    // test program. A failed ASSERT leaves this helper only; the calling test goes on.
    void sendRaw(const bytes& b) { ASSERT_EQ(::send(m_peer, b.data(), b.size(), MSG_NOSIGNAL), ssize_t(b.size())); }

    // The pointer is null if run already saw the source end, and deleting null does nothing. Tests
    // that hold a stream keep the driver in an inner block, so the source is gone before they call
    // release.
    ~sourceDriver() {
        delete m_source;
        ::close(m_peer);
    }
    // A copy would delete the same source and close the same descriptor a second time.
    sourceDriver(const sourceDriver&) = delete;
    sourceDriver& operator=(const sourceDriver&) = delete;

    bool ended() const { return m_source == nullptr; }

    // Shuts down the sending direction alone: the source reads end of stream, while replies it has
    // already sent can still be read here.
    void closePeerAndRun() {
        ::shutdown(m_peer, SHUT_WR);
        run();
    }

    void send(unsigned type, const bytes& payload) {
        const bytes f = frameOf(type, payload);
        ASSERT_EQ(::send(m_peer, f.data(), f.size(), MSG_NOSIGNAL), ssize_t(f.size()));
    }

    // Runs the object until it waits for the test (or ends), at most 2 s.
    void run() {
        // The limit stops a source that keeps asking to run again from hanging the test. It is
        // checked between slices, so it cannot break off a slice that blocks.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (m_source && std::chrono::steady_clock::now() < until) {
            runnable::timeSliceResult r;
            try {
                // A runtime_error is one of the source's ways to end, so its text is kept and the
                // slice is treated as done. Any other exception type passes through to the test
                // framework.
                r = m_source->timeSlice();
            } catch (const std::runtime_error& e) {
                thrown = e.what();
                r.done();
            }
            if (r.m_done) {
                // Deleting at once runs the source's destructor before the caller's next check, so
                // what it gives back is already visible there. The null pointer is what ended
                // reports.
                delete m_source;
                m_source = nullptr;
                return;
            }
            // Kept only for slices that did not end the source, so after an end it still holds the
            // request of the slice before.
            last = r;
            if (r.m_runAgain) continue;
            // Waits on the descriptors the slice asked for, and 20 ms of silence counts as waiting
            // for the test. The slice's own timeout is not waited out: the next run gives the
            // source a slice at once, even with no new data. With both sets empty, poll simply
            // sleeps 20 ms and returns 0.
            std::vector<pollfd> p;
            for (int fd : r.m_readSet) p.push_back({fd, POLLIN, 0});
            for (int fd : r.m_writeSet) p.push_back({fd, POLLOUT, 0});
            if (::poll(p.data(), p.size(), 20) == 0) return;  // waiting for the test
        }
    }

    // The text of the next reply frame of the given type.
    std::string reply(unsigned type) {
        run();
        return sentReply(type);
    }
    // The same, from what the object has sent so far, without running it.
    std::string sentReply(unsigned type) {
        // The six head bytes give the type and the payload length. The marker texts make a missing
        // reply fail the caller's comparison; "<closed>" also stands for two seconds of silence.
        uint8_t head[6];
        if (!readAll(head, 6)) return "<closed>";
        // EXPECT is needed here, since ASSERT cannot be used in a function that returns a value.
        EXPECT_EQ(head[0], tsrn::syncByte);
        EXPECT_EQ(tsrnFrameType(head), type);
        // One byte follows the payload in each frame. Leaving it unread would make the next
        // reply's head start one byte early.
        std::vector<uint8_t> rest(tsrnFramePayloadLength(head) + 1);
        if (!readAll(rest.data(), rest.size())) return "<short>";
        return std::string(reinterpret_cast<const char*>(rest.data()));
    }

    // Replies are read in the order sent, so any earlier reply must have been taken first or its
    // type fails the check in sentReply.
    std::string request(unsigned type, const bytes& payload) {
        send(type, payload);
        return reply(type);
    }

    // Takes a new source through cipher, log-in, configuration and standby, in that order. The
    // cipher reply must still be unread when this is called.
    void loginAndStandby(size_t sid, const std::vector<std::pair<unsigned, std::string>>& config = {}) {
        // Drops the four characters "ACK:" to leave the key, with which the user name and password
        // are then enciphered. The password matches the one set in SetUp.
        const std::string key = reply(MSG_CIPHER).substr(4);
        ASSERT_EQ(request(MSG_AUTHENTICATE, textPayload("2.1:" + std::to_string(sid) + ":" + xteaHex("dj", key) +
                                                         ":" + xteaHex("pw", key))),
                  "ACK:2.1:Allow");
        // Only the first three characters are compared, so a reply that carries more after "ACK"
        // passes too.
        for (const auto& [t, text] : config) ASSERT_EQ(request(t, textPayload(text)).substr(0, 3), "ACK");
        ASSERT_EQ(request(MSG_STANDBY, {}), "ACK:Data transfer mode");
    }

    runnable::timeSliceResult last;  // what the last slice asked for
    std::string thrown;              // the text it ended with

private:
    // A stream socket may hand over a frame in pieces, so this loops until n bytes are in. The two
    // seconds apply to each piece, and a timeout, an error and a closed end all give false.
    bool readAll(uint8_t* p, size_t n) {
        while (n) {
            pollfd pf{m_peer, POLLIN, 0};
            if (::poll(&pf, 1, 2000) <= 0) return false;
            const ssize_t got = ::recv(m_peer, p, n, 0);
            if (got <= 0) return false;
            p += got;
            n -= size_t(got);
        }
        return true;
    }

    protocol_tsrn2Source* m_source = nullptr;
    int m_peer = -1;
};

// The buffer is as large as the ring, but only the bytes counted in got go into the text; the
// unused rest would otherwise add zeros.
std::string ringText(const ringBuffer& ring) {
    std::vector<uint8_t> buf(ring.size());
    size_t got = 0;
    ring.copyOut(0, buf.data(), buf.size(), got);
    return std::string(buf.begin(), buf.begin() + got);
}

// The string is built before the guard unlocks, so the caller gets a copy of its own. Don't call
// this with streamLock already held: a std::mutex cannot be locked twice by one thread.
std::string contentType(streamData* s) {
    std::lock_guard<std::mutex> g(s->streamLock);
    return s->info.contentType.toStdString();
}

class Tsrn2SourceTest : public ::testing::Test {
protected:
    // Options and streams are global to the process, so each test starts from cleared options and
    // checks that no stream is left. A leftover stream with the same id would be taken over by the
    // test's source.
    void SetUp() override {
        gOptions.clearAll();
        gOptions.password_assign(0, "pw");
        gOptions.buffertype_assign(0, "0");
        gOptions.fixedbuffersize_assign(0, "65536");
        ASSERT_EQ(streamData::totalStreams(), 0);
    }
    // Runs after the test body's locals, drivers included, are destroyed. m_held is not given back
    // here, so a test that returns early without calling release also fails the count.
    void TearDown() override {
        setShutdownRequest(0);
        gOptions.clearAll();
        EXPECT_EQ(streamData::totalStreams(), 0) << "a test left a stream behind";
    }
    // A reference of the test's own, given back by release().
    streamData* stream(size_t sid) { return m_held = streamData::accessStream(sid); }
    // Does nothing when no stream is held. Each call of stream overwrites m_held, so a second call
    // before release would lose the first reference.
    void release() {
        if (m_held) streamData::streamClientLost("[T] ", m_held);
        m_held = nullptr;
    }
    logCapture log;
    streamData* m_held = nullptr;
};

TEST_F(Tsrn2SourceTest, OversizedFirstFrameClosesTheSocket) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // One byte over the limit: the size in the expected message is 16385, so 16384 is the largest
    // first frame taken.
    const bytes first(protocol_tsrn2Source::sendBufferSize + 1, 0x5A);
    try {
        protocol_tsrn2Source s(fds[0], "", "127.0.0.1", 4000, first.data(), first.size());
        ADD_FAILURE() << "an oversized first frame was taken";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "[SRC 127.0.0.1] Initial data packet too large (16385)");
    }
    // The object closed its end: the peer reads end of stream.
    char c;
    // This end is blocking, so a descriptor left open on the other side would show as a hang here,
    // not as a failed check.
    EXPECT_EQ(::recv(fds[1], &c, 1, 0), 0);
    ::close(fds[1]);
}

TEST_F(Tsrn2SourceTest, AudioPayloadsReachTheV1RingExactly) {
    {
        sourceDriver d;
        d.loginAndStandby(1);
        // The middle part is given its length, 9, because a string built from the bare literal
        // would stop at the leading zero byte and be empty.
        const std::string parts[] = {"\xff\xfb first", std::string("\0mid\0dle\0", 9), "last"};
        std::string expected;
        for (const auto& p : parts) {
            d.send(MSG_MP3_DATA, raw(p));
            expected += p;
        }
        // Deliberately not added to expected: the exact comparison of the v1 ring shows that this
        // frame stays out of it.
        d.send(0x5001, raw("pass-through"));
        d.run();
        streamData* s = stream(1);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(ringText(s->v1Ring), expected);
        // The v2 ring keeps whole frames, pass-through metadata among them.
        const std::string v2 = ringText(s->v2Ring);
        EXPECT_NE(v2.find("pass-through"), std::string::npos);
        EXPECT_NE(v2.find("last"), std::string::npos);
        // No mime type announced: the first mp3 frame implies it.
        EXPECT_EQ(contentType(s), "audio/mpeg");
    }
    release();
}

// A tool that sends its log-in right behind the cipher request, before the
// key came back (it knows the key): the sniffer read it with the first
// frame, and it is answered as if it had come after the reply.
TEST_F(Tsrn2SourceTest, FramesReadWithTheFirstOneAreAnswered) {
    // Read from the options because the log-in frame has to exist before the source does. The
    // first reply in each round confirms that it is the same key.
    const std::string key = gOptions.tsrncipherkey().toStdString();
    const bytes login =
        frameOf(MSG_AUTHENTICATE, textPayload("2.1:1:" + xteaHex("dj", key) + ":" + xteaHex("pw", key)));
    struct row {
        const char* what;
        // With a six-byte head, 3 splits the head itself, and 10 covers the head and four bytes of
        // payload.
        size_t withFirst;  // bytes of the log-in frame read with the first frame
    } rows[] = {
        {"the whole log-in frame", login.size()},
        {"part of its head", 3},
        {"its head and part of its payload", 10},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        sourceDriver d("2.1", bytes(login.begin(), login.begin() + static_cast<long>(r.withFirst)));
        EXPECT_EQ(d.reply(MSG_CIPHER), "ACK:" + key);
        if (r.withFirst == login.size()) {
            // Nothing in the socket would wake it: it went on by itself.
            EXPECT_EQ(d.sentReply(MSG_AUTHENTICATE), "ACK:2.1:Allow");
        } else {
            // The remainder comes through the socket, so the source has to join it to the bytes it
            // was given at construction.
            d.sendRaw(bytes(login.begin() + static_cast<long>(r.withFirst), login.end()));
            EXPECT_EQ(d.reply(MSG_AUTHENTICATE), "ACK:2.1:Allow");
        }
        EXPECT_EQ(d.request(MSG_STANDBY, {}), "ACK:Data transfer mode");
        ASSERT_FALSE(d.ended()) << d.thrown;
    }
}

TEST_F(Tsrn2SourceTest, StandbyDescribesTheStream) {
    gOptions.setOption("streamid_7", "7");
    gOptions.setOption("streampath_7", "/seven");
    // Streams 1 and 3 have no configured path and show the two default forms; stream 7 shows that
    // a configured path replaces them.
    struct {
        size_t sid;
        const char* path;
    } cases[] = {{1, "/"}, {3, "/stream/3/"}, {7, "/seven"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sid);
        {
            sourceDriver d;
            d.loginAndStandby(c.sid, {{MSG_ICYNAME, "Name"}, {MSG_BITRATE, "64000:96000"}});
            streamData* s = stream(c.sid);
            ASSERT_NE(s, nullptr);
            // Several fields are read under one lock. The guard is declared after the driver, so
            // it unlocks before the source is deleted.
            std::lock_guard<std::mutex> g(s->streamLock);
            EXPECT_EQ(s->info.publicUrl.path.toStdString(), c.path);
            EXPECT_EQ(s->info.publicUrl.scheme, "http");
            EXPECT_EQ(s->info.dj.toStdString(), "dj");
            EXPECT_EQ(s->info.name.toStdString(), "Name");
            // The second number of "64000:96000" is the maximum.
            EXPECT_EQ(s->info.maxBitrate, 96000);
        }
        release();
    }
}

TEST_F(Tsrn2SourceTest, AnnouncedMimeTypeIsNotOverridden) {
    // In the first case mp3 frames follow an announced audio/aacp, and the announced type must
    // win. The other two announce nothing, so the type comes from the first audio frame.
    struct {
        const char* name;
        std::vector<std::pair<unsigned, std::string>> config;
        unsigned audioType;
        const char* contentType;
    } cases[] = {
        {"AnnouncedAacp", {{MSG_MIME_TYPE, "audio/aacp"}}, MSG_MP3_DATA, "audio/aacp"},
        {"ImpliedOgg", {}, MSG_OGG_DATA, "audio/ogg"},
        {"ImpliedAac", {}, MSG_AACP_DATA, "audio/aacp"},
    };
    // Each case gets a stream id of its own: 20, 21 and 22.
    size_t sid = 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            sourceDriver d;
            d.loginAndStandby(sid, c.config);
            d.send(c.audioType, raw("abc"));
            d.run();
            EXPECT_EQ(contentType(stream(sid)), c.contentType);
        }
        release();
        ++sid;
    }
}

TEST_F(Tsrn2SourceTest, TitleInThreePartsOutOfOrder) {
    {
        sourceDriver d;
        d.loginAndStandby(2);
        d.send(MSG_MP3_DATA, raw("audio"));
        const std::string doc = "<metadata><TIT2>Three Parts</TIT2></metadata>";
        // The document has 45 characters, so n is 45 / 3 + 1 = 16 and the pieces are 16, 16 and 13
        // long. Without the added one, a length that does not divide by three would lose its tail.
        const size_t n = doc.size() / 3 + 1;
        for (unsigned index : {3u, 1u, 2u}) {
            // Three two-byte numbers, high byte first: 9, the same in all the parts, then the
            // number of parts, then this part's index counted from 1. Index 3 is sent first and
            // starts at offset 32.
            bytes p = {0, 9, 0, 3, 0, uint8_t(index)};
            const std::string piece = doc.substr((index - 1) * n, n);
            p.insert(p.end(), piece.begin(), piece.end());
            d.send(MSG_XML_METADATA, p);
        }
        d.run();
        streamData* s = stream(2);
        EXPECT_EQ(s->getCurrentV1Title().toStdString(), "Three Parts");
        // Exactly one update: the title appears once all three parts are in, and no incomplete set
        // produces one.
        EXPECT_EQ(log.count('I', "Title update [Three Parts]"), 1u);
    }
    release();
}

TEST_F(Tsrn2SourceTest, UploadedIntroIsStoredWithTheStream) {
    {
        sourceDriver d;
        d.loginAndStandby(3);
        EXPECT_EQ(d.request(MSG_FILE_TRANSFER_BEGIN, textPayload("intro:10")), "ACK");
        d.send(MSG_FILE_TRANSFER_DATA, raw("01234"));
        // Five bytes are already in, so of these eleven only the first five fit the announced size
        // of 10 and "-extra" is dropped.
        d.send(MSG_FILE_TRANSFER_DATA, raw("56789-extra"));
        EXPECT_EQ(d.request(MSG_FILE_TRANSFER_BEGIN, textPayload("backup:3")), "ACK");
        d.send(MSG_FILE_TRANSFER_DATA, raw("bak"));
        d.run();
        streamData* s = stream(3);
        const auto intro = s->introFile.rawData();
        EXPECT_EQ(std::string(intro->begin(), intro->end()), "0123456789");
        const auto backup = s->backupFile.rawData();
        EXPECT_EQ(std::string(backup->begin(), backup->end()), "bak");
        // Size 0 clears the stored file at once.
        EXPECT_EQ(d.request(MSG_FILE_TRANSFER_BEGIN, textPayload("Intro:0")), "ACK");
        EXPECT_TRUE(s->introFile.empty());
    }
    release();
}

TEST_F(Tsrn2SourceTest, FlushBeforeStandbyDropsTheOldSourcesMetadata) {
    {
        sourceDriver first;
        first.loginAndStandby(4, {{MSG_MIME_TYPE, "audio/mpeg"}});
        first.send(MSG_MP3_DATA, raw("a"));
        const std::string doc = "<metadata><TIT2>Old Title</TIT2></metadata>";
        // The same part header as for a split document, here for part 1 of 1.
        bytes p = {0, 1, 0, 1, 0, 1};
        p.insert(p.end(), doc.begin(), doc.end());
        first.send(MSG_XML_METADATA, p);
        first.run();
        stream(4);  // keeps the stream when its source leaves
    }
    streamData* s = m_held;
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->getCurrentV1Title().toStdString(), "Old Title");
    {
        sourceDriver second;
        // The steps are written out because loginAndStandby sends its configuration as text, which
        // would give the flush frame a one-byte payload where this one is empty.
        const std::string key = second.reply(MSG_CIPHER).substr(4);
        ASSERT_EQ(second.request(MSG_AUTHENTICATE,
                                 textPayload("2.1:4:" + xteaHex("dj", key) + ":" + xteaHex("pw", key))),
                  "ACK:2.1:Allow");
        EXPECT_EQ(second.request(MSG_MIME_TYPE, textPayload("audio/mpeg")), "ACK");
        EXPECT_EQ(second.request(MSG_FLUSH_CACHED_METADATA, {}), "ACK");
        EXPECT_EQ(second.request(MSG_STANDBY, {}), "ACK:Data transfer mode");
        // The same stream object, taken over, without the old title.
        EXPECT_EQ(streamData::accessStream(4), s);
        streamData::streamClientLost("[T] ", s);
        EXPECT_EQ(s->getCurrentV1Title().toStdString(), "");
    }
    release();
}

TEST_F(Tsrn2SourceTest, StreamIsGivenBackOnEveryEnd) {
    struct {
        const char* name;
        bool terminate;  // else the tool just closes
    } cases[] = {{"Terminate", true}, {"PeerClose", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sourceDriver d;
        d.loginAndStandby(5);
        ASSERT_TRUE(streamData::isStreamSourceConnected(5));
        if (c.terminate) {
            d.send(MSG_TERMINATE, {});
            d.run();
        } else {
            d.closePeerAndRun();
        }
        EXPECT_TRUE(d.ended());
        EXPECT_FALSE(streamData::isStreamSourceConnected(5));
    }
    size_t lines = 0;
    // Each match adds 1, and two are expected over both rounds: one line for each way of ending.
    for (const auto& t : log.texts()) lines += t == "INFO [SRC 127.0.0.1 sid=5] Marovia 2 source disconnected.";
    EXPECT_EQ(lines, 2u);
    EXPECT_FALSE(streamData::isStreamSourceConnected(5));
}

TEST_F(Tsrn2SourceTest, SourceTakingOverFromTheBackupPumpOwesOneReference) {
    gOptions.setOption("streamid_7", "7");
    gOptions.setOption("streambackupurl_7", "http://127.0.0.1:9/backup");
    tsrnStreamConfig c;
    c.mimeType = "audio/mpeg";
    streamData::writerToken pumpToken = 0;
    // Stands in for a running backup pump: the test holds the pump's stream reference and, through
    // the last argument, the token that goes with its writes.
    streamData* pump = streamData::createStreamV2("[B] ", 7, "", "", c, "127.0.0.1", 4002, urlParts{}, "",
                                                  "http://127.0.0.1:9/backup", 0, 0, true, true, pumpToken);
    ASSERT_NE(pump, nullptr);
    ASSERT_TRUE(streamData::isSourceBackup(7));
    struct {
        const char* name;
        bool pumpLeavesFirst;
    } cases[] = {{"SourceEndsFirst", false}, {"PumpEndsFirst", true}};
    for (const auto& order : cases) {
        SCOPED_TRACE(order.name);
        // The first round leaves pump null after giving its reference back, so the second has to
        // create the stream again.
        if (order.pumpLeavesFirst && !pump) {
            // Back on the pump for the second round.
            pump = streamData::createStreamV2("[B] ", 7, "", "", c, "127.0.0.1", 4002, urlParts{}, "",
                                              "http://127.0.0.1:9/backup", 0, 0, true, true, pumpToken);
            ASSERT_NE(pump, nullptr);
        }
        sourceDriver d;
        d.loginAndStandby(7, {{MSG_MIME_TYPE, "audio/mpeg"}});
        ASSERT_EQ(streamData::accessStream(7), pump);  // the same stream, taken over
        streamData::streamClientLost("[T] ", pump);
        EXPECT_FALSE(streamData::isSourceBackup(7));
        const bytes x = {1, 2, 3};
        // The take-over made the pump's token stale, so the write is refused although the stream
        // is still there.
        EXPECT_FALSE(pump->writeV1Source(x.data(), int(x.size()), pumpToken));  // the pump was told to stop
        if (order.pumpLeavesFirst) {
            // Giving back the reference with a stale token must not disconnect the new source,
            // which the check below confirms.
            streamData::streamSourceLost("[B] ", pump, pumpToken);
            pump = nullptr;
            EXPECT_TRUE(streamData::isStreamSourceConnected(7));
        }
        d.send(MSG_TERMINATE, {});
        d.run();
        EXPECT_TRUE(d.ended());
        EXPECT_FALSE(streamData::isStreamSourceConnected(7));
        // In the first round the source has left, but the pump's own reference still keeps the
        // stream alive, so the pointer is valid until this call.
        if (pump) {
            streamData::streamSourceLost("[B] ", pump, pumpToken);
            pump = nullptr;
        }
        // Every reference came back exactly once: nothing is left.
        EXPECT_EQ(streamData::totalStreams(), 0);
    }
}

TEST_F(Tsrn2SourceTest, DropWithBackupUrlStartsTheBackupWithTheSourcesFigures) {
    gOptions.setOption("streamid_6", "6");
    gOptions.setOption("streambackupurl_6", "http://127.0.0.1:9/backup");
    // Start values that no real call would give, so a maker that was never called fails the checks
    // below.
    int startedBitrate = -1;
    std::string startedType;
    size_t startedStream = 0;
    // Records what it is given and returns null, so no backup source runs. It captures locals by
    // reference and must be removed before they go out of scope.
    setBackupSourceMaker([&](const config::streamConfig& stream, int bitrate,
                             const uniString::utf8& contentType) -> runnable* {
        startedStream = stream.streamID;
        startedBitrate = bitrate;
        startedType = contentType.toStdString();
        return nullptr;
    });
    {
        sourceDriver d;
        d.loginAndStandby(6, {{MSG_BITRATE, "96000:128000"}, {MSG_MIME_TYPE, "mp3"}});
        d.closePeerAndRun();
        EXPECT_TRUE(d.ended());
    }
    setBackupSourceMaker(nullptr);
    EXPECT_EQ(startedStream, 6u);
    // The backup gets the second, maximum figure of "96000:128000", and the announced "mp3"
    // reaches it as audio/mpeg.
    EXPECT_EQ(startedBitrate, 128000);
    EXPECT_EQ(startedType, "audio/mpeg");
    EXPECT_FALSE(streamData::isStreamSourceConnected(6));
    EXPECT_TRUE(log.waitFor('I', "[SRC 127.0.0.1 sid=6] Marovia 2 source disconnected - trying source backup."));
}

// A frame late in one wall-clock second and a look early in the second the
// limit later: in whole seconds that is the limit, though much less has
// passed. The source stays, asks to be woken for what is really left, and
// ends once that has passed.
TEST_F(Tsrn2SourceTest, IdleLimitCountsFromTheLastByteItself) {
    using clk = std::chrono::steady_clock;
    const auto us = [](clk::duration d) {
        return static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
    };
    // Not 1: the log-in's own whole-second checks could end it early.
    const int limit = 2;
    gOptions.autodumptime_assign(0, std::to_string(limit));
    gOptions.tsrn2sourcedebug_assign(0, "1");
    sourceDriver d;
    d.loginAndStandby(1);
    ASSERT_FALSE(d.ended()) << d.thrown;

    // The byte goes out about 0.9 s into a second and the look comes 0.05 s into the second two
    // later. The clock's seconds differ by 2, but only about 1.15 s have passed.
    wallClock::sleepUntilIntoSecond(900000);
    const time_t byteSecond = ::time(nullptr);
    // The exact moment at which the source reads the byte is unknown, but it lies between before
    // and read.
    const auto before = clk::now();
    d.send(MSG_MP3_DATA, raw("x"));
    d.run();
    const auto read = clk::now();
    ASSERT_FALSE(d.ended()) << d.thrown;
    wallClock::sleepUntil(byteSecond + limit, 50000);
    const auto lookStart = clk::now();
    d.run();
    const auto lookEnd = clk::now();
    // Measured from the earliest possible moment of the byte. If the whole limit may really have
    // passed, an ended source would prove nothing.
    if (lookEnd - before >= std::chrono::seconds(limit)) GTEST_SKIP() << "too slow here to tell";
    ASSERT_FALSE(d.ended()) << "ended after " << us(lookEnd - read) << " us idle: " << d.thrown;

    const long long wait = d.last.m_timeoutSeconds * 1000000LL + d.last.m_timeoutMicroseconds;
    // The idle time is at least lookStart - read and at most lookEnd - before, which bounds the
    // wait from both sides. After 1.15 s of silence, about 0.85 s of the 2 s should be left.
    EXPECT_LE(wait, limit * 1000000LL - us(lookStart - read));
    EXPECT_GE(wait, limit * 1000000LL - us(lookEnd - before));
    ::usleep(static_cast<useconds_t>(wait));
    // No data arrives in between, so this slice can end the source only because the limit has
    // passed.
    d.run();
    EXPECT_TRUE(d.ended()) << "still there when the wait it asked for was over";
    // Only the start of the text is compared; what follows the bracket is left open.
    EXPECT_EQ(d.thrown.rfind("[SRC 127.0.0.1 sid=1] Timeout waiting for data (", 0), 0u) << d.thrown;
}

}  // namespace
