// Streams: the registry's reference counts, source attach and take-over,
// descriptions, and what the writers put into the two rings.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/serviceUtil.h"
#include "base/tempDir.h"
#include "config/config.h"
#include "support/logCapture.h"
#include "support/registryFixture.h"
#include "server/streamData.h"

namespace {

using headers = streamData::headerMap;
using token = streamData::writerToken;

// A null argument leaves its header out, which is not the same as an empty value: v1("128") sends
// no content-type at all, while a header present but empty is a separate row in V1Descriptions.
headers v1(const char* br, const char* contentType = nullptr) {
    headers h;
    if (br) h["icy-br"] = br;
    if (contentType) h["content-type"] = contentType;
    return h;
}

// What a source holds after attaching: the stream and the token that its writes and its
// streamSourceLost call must carry. s is null when the attach was refused, and then there is
// nothing to give back.
struct attached {
    streamData* s = nullptr;
    token t = 0;
};

// Mind the order of the URLs: this helper takes backupUrl before relayUrl, but createStreamV1
// wants the relay URL first, so the two change places in the call. The token comes back through
// the last argument, straight into a.t.
attached attachV1(size_t id, const headers& h, bool isBackup = false, const char* backupUrl = "",
                  const char* relayUrl = "") {
    attached a;
    a.s = streamData::createStreamV1("[T] ", id, "dj", "", h, "127.0.0.1", 4000, urlParts{}, relayUrl, backupUrl, 0,
                                     0, true, isBackup, a.t);
    return a;
}

// The v2 counterpart, always with empty relay and backup URLs and as an ordinary source. The
// description comes from the config instead of from headers.
attached attachV2(size_t id, const tsrnStreamConfig& c) {
    attached a;
    a.s = streamData::createStreamV2("[T] ", id, "dj", "", c, "127.0.0.1", 4001, urlParts{}, "", "", 0, 0, true, false,
                                     a.t);
    return a;
}

// Every test starts and ends with an empty registry and default options.
class StreamDataTest : public emptyRegistryTest {
protected:
    // BackupFedStreamStaysAtCountZeroUntilShutdown sets the shutdown request and does not take it
    // back itself. A request left standing would change how later tests' backup-fed streams are
    // released, so it is cleared here, even after a failed ASSERT.
    void TearDown() override {
        setShutdownRequest(0);
        emptyRegistryTest::TearDown();
    }
};

// Walks the frames in the v2 ring from a position on and appends each one's type and payload
// length to out. A frame is 6 bytes of header, the payload and 1 closing byte, so a payload of 1
// takes 8 bytes. It copies at most one ring's worth and returns the number of bytes copied.
uint32_t v2Frames(streamData* s, uint32_t from, std::vector<std::pair<unsigned, size_t>>& out) {
    std::vector<uint8_t> buf(s->v2Ring.size());
    size_t got = 0;
    s->v2Ring.copyOut(from, buf.data(), buf.size(), got);
    size_t at = 0;
    // Seven bytes are the smallest frame, one with an empty payload, so the header reads below
    // stay inside what was copied.
    while (at + 7 <= got) {
        EXPECT_EQ(buf[at], 0x5A);
        // Type and length are both big-endian: the bytes 0x39 0x02 give type 0x3902.
        const unsigned type = (buf[at + 2] << 8) | buf[at + 3];
        const size_t len = (size_t(buf[at + 4]) << 8) | buf[at + 5];
        out.emplace_back(type, len);
        at += len + 7;
    }
    // The walk must end exactly on a frame boundary. A cut-off last frame or a length that claims
    // too much leaves at different from got.
    EXPECT_EQ(at, got);
    return static_cast<uint32_t>(got);
}

}  // namespace

// An ID without a stream must give neutral answers and must not create a stream as a side effect,
// which the total at the end confirms.
TEST_F(StreamDataTest, LookupsOfUnservedIdsChangeNothing) {
    EXPECT_EQ(streamData::accessStream(9), nullptr);
    bool connected = true;
    EXPECT_EQ(streamData::accessStream(9, connected), nullptr);
    EXPECT_TRUE(connected);  // untouched
    EXPECT_EQ(streamData::getStreamConnectTime(9), 0);
    EXPECT_FALSE(streamData::isStreamSourceConnected(9));
    EXPECT_EQ(streamData::getStreamContentType(9), uniString::utf8(""));
    streamInfo info;
    info.name = "kept";
    streamData::extraInfo extra;
    // The flags and ypStatus start out set, so the checks below prove that getStreamInfo clears
    // extra for an unserved ID, while info keeps what the caller had in it.
    extra.sourceIsConnected = extra.hasRelayUrl = extra.backupSourceActive = true;
    extra.ypStatus = 5;
    streamData::getStreamInfo(9, info, extra);
    EXPECT_EQ(info.name, uniString::utf8("kept"));
    EXPECT_FALSE(extra.sourceIsConnected || extra.hasRelayUrl || extra.backupSourceActive);
    EXPECT_EQ(extra.ypStatus, 0);
    EXPECT_EQ(streamData::totalStreams(), 0);
}

// The source holds the one reference here, so giving it back takes the count to 0 and destroys the
// stream at once.
TEST_F(StreamDataTest, SourceLeavingAnUnheldStreamDestroysIt) {
    logCapture log;
    // The two DEBUG lines checked at the end depend on this option.
    gOptions.streamdatadebug_assign(0, "1");
    attached a = attachV1(3, v1("128"));
    ASSERT_TRUE(a.s);
    EXPECT_TRUE(streamData::isStreamSourceConnected(3));
    EXPECT_NE(streamData::getStreamConnectTime(3), 0);
    // From here on a.s points to a destroyed stream, so the checks below ask by ID and do not use
    // the pointer.
    streamData::streamSourceLost("[T] ", a.s, a.t);
    EXPECT_EQ(streamData::totalStreams(), 0);
    EXPECT_EQ(streamData::accessStream(3), nullptr);
    EXPECT_TRUE(log.contains("DEBUG [T] Creating new stream for ID 3"));
    EXPECT_TRUE(log.contains("DEBUG [T] Cleaning up stream ID 3"));
}

// The count runs: source and listener 2, source gone 1, second lookup 2, source back 3, source
// gone 2, and the two client releases take it to 0. Leaving out any one release would keep the
// stream in the registry.
TEST_F(StreamDataTest, ListenersKeepAStreamWhoseSourceLeft) {
    attached a = attachV1(3, v1("128"));
    bool connected = false;
    streamData* listener = streamData::accessStream(3, connected);
    ASSERT_EQ(listener, a.s);
    EXPECT_TRUE(connected);
    // What a playing listener asks, without the registry's lock, agrees.
    EXPECT_TRUE(streamData::isSourceConnected(listener));
    streamData::streamSourceLost("[T] ", a.s, a.t);
    EXPECT_EQ(streamData::totalStreams(), 1);
    EXPECT_FALSE(streamData::isStreamSourceConnected(3));
    EXPECT_FALSE(streamData::isSourceConnected(listener));
    EXPECT_FALSE(listener->isDead());
    // Each successful lookup takes a reference of its own, even though it returns the same
    // pointer. That is why two streamClientLost calls are needed below.
    streamData* second = streamData::accessStream(3, connected);
    EXPECT_EQ(second, a.s);
    EXPECT_FALSE(connected);
    // A source coming back to the held stream is seen the same way.
    attached again = attachV1(3, v1("128"));
    // The listener kept its pointer through the gap, so the returning source has to land in that
    // same object for the listener to hear it.
    ASSERT_EQ(again.s, listener);
    EXPECT_TRUE(streamData::isSourceConnected(listener));
    streamData::streamSourceLost("[T] ", again.s, again.t);
    EXPECT_FALSE(streamData::isSourceConnected(listener));
    streamData::streamClientLost("[T] ", second);
    streamData::streamClientLost("[T] ", listener);
    EXPECT_EQ(streamData::totalStreams(), 0);
}

// With auto-dump in force, a source leaving takes the stream out of its ID at once, though
// listeners still hold it. The rows show that the stream's own option decides over the server-wide
// one in both directions.
TEST_F(StreamDataTest, AutoDumpTakesTheStreamOutOfServiceWhenItsSourceLeaves) {
    struct Case {
        const char* what;
        const char* global;
        const char* stream;  // nullptr: the stream sets nothing
        bool dumped;
    };
    const Case cases[] = {
        {"server-wide on", "1", nullptr, true},
        {"stream's own value wins", "0", "1", true},
        {"stream's own off beats server-wide on", "1", "0", false},
        {"off", "0", nullptr, false},
    };
    for (const Case& c : cases) {
        // clearAll removes the previous row's options, and with them the ring settings, so a fixed
        // ring size is set again before the stream is made.
        gOptions.clearAll();
        gOptions.buffertype_assign(0, "0");
        gOptions.fixedbuffersize_assign(0, "65536");
        gOptions.autodumpusers_assign(0, c.global);
        if (c.stream) gOptions.streamautodumpusers_assign(4, c.stream);
        logCapture log;
        gOptions.streamdatadebug_assign(0, "1");
        attached a = attachV1(4, v1("64"));
        streamData* listener = streamData::accessStream(4);
        streamData::streamSourceLost("[T] ", a.s, a.t);
        // The listener's reference keeps the object alive after a dump, so isDead can still be
        // asked.
        EXPECT_EQ(listener->isDead(), c.dumped) << c.what;
        // This lookup is a check and also takes a reference when it succeeds, which happens in the
        // rows that do not dump. The next line gives it back in just those rows.
        EXPECT_EQ(streamData::accessStream(4) == nullptr, c.dumped) << c.what;
        if (!c.dumped) streamData::streamClientLost("[T] ", listener);  // the lookup's reference
        // This is the last reference in every row. The [L] prefix ties the cleaning-up line
        // checked below to this release and not to the source's.
        streamData::streamClientLost("[L] ", listener);
        EXPECT_EQ(streamData::totalStreams(), 0) << c.what;
        // A dumped stream dies with effective ID 0: no cleaning-up line.
        EXPECT_EQ(log.contains("DEBUG [L] Cleaning up stream ID 4"), !c.dumped) << c.what;
    }
}

// A stream fed by a backup pump outlives its last reference, so that it can be picked up again by
// ID. Only once shutdown is requested does a release down to 0 destroy it.
TEST_F(StreamDataTest, BackupFedStreamStaysAtCountZeroUntilShutdown) {
    attached pump = attachV1(6, v1("64"), true, "http://127.0.0.1:1/backup");
    ASSERT_TRUE(pump.s);
    EXPECT_TRUE(streamData::isSourceBackup(6));
    // The pump held the only reference, so the count is now 0, yet the stream stays registered.
    streamData::streamSourceLost("[B] ", pump.s, pump.t);
    EXPECT_EQ(streamData::totalStreams(), 1);
    streamData* l = streamData::accessStream(6);
    ASSERT_EQ(l, pump.s);
    streamData::streamClientLost("[L] ", l);
    EXPECT_EQ(streamData::totalStreams(), 1);
    // Setting the request does not free the stream by itself here. It takes one more lookup and
    // release, so that the count reaches 0 again with the request in place.
    setShutdownRequest(1);
    l = streamData::accessStream(6);
    streamData::streamClientLost("[L] ", l);
    EXPECT_EQ(streamData::totalStreams(), 0);
}

TEST_F(StreamDataTest, StreamsNobodyHoldsAreFreedWhenTakenOutOfService) {
    // A backup-fed stream at a count of 0 would be unreachable and never
    // freed once it leaves the ID index.
    for (int how = 0; how < 2; ++how) {
        attached pump = attachV1(6, v1("64"), true, "http://127.0.0.1:1/backup");
        // Leaves the stream registered with nobody holding it, the state both ways of killing have
        // to deal with.
        streamData::streamSourceLost("[B] ", pump.s, pump.t);
        ASSERT_EQ(streamData::totalStreams(), 1);
        // The two rounds cover both ways out of service: by ID, and all streams at once.
        if (how == 0) streamData::killSource(6);
        else streamData::killAllSources();
        EXPECT_EQ(streamData::totalStreams(), 0) << how;
    }
}

// Killing an ID that has no stream moves its relay state from 1 to 2 and keeps the entry. Killing
// one that a relay feeds removes the entry along with the stream's place under that ID.
TEST_F(StreamDataTest, KillSourceAndRelayStates) {
    bool notFound = false;
    streamData::setRelayState(7, 1);
    streamData::killSource(7);  // no stream serves 7
    EXPECT_EQ(streamData::getRelayState(7, notFound), 2);
    EXPECT_FALSE(notFound);

    // The relay URL is the last argument, after an empty backup URL. Attaching with it is enough
    // to give ID 8 relay state 1.
    attached relay = attachV1(8, v1("64"), false, "", "http://127.0.0.1:1/up");
    EXPECT_EQ(streamData::getRelayState(8, notFound), 1);
    EXPECT_TRUE(streamData::hasRelayUrl(8));
    streamData::killSource(8);
    streamData::getRelayState(8, notFound);
    EXPECT_TRUE(notFound);
    // The pointer is still good here because the relay has not given back its reference. The
    // streamSourceLost call below does, and that frees the stream.
    EXPECT_TRUE(relay.s->isDead());
    EXPECT_EQ(streamData::accessStream(8), nullptr);
    EXPECT_EQ(streamData::totalStreams(), 1);  // the dead pool holds it for its source
    streamData::streamSourceLost("[T] ", relay.s, relay.t);
    EXPECT_EQ(streamData::totalStreams(), 0);
    // The state of ID 7 belongs to no stream, so no release above resets it, and it is set back by
    // hand.
    streamData::setRelayState(7, 0);
}

// The streams are made in the order 5, 1, 2 but listed by ID. Indexes count from 0, so index 2 is
// ID 5, and index 3, past the end, gives 0. totalActiveStreams also reports the highest ID through
// its argument.
TEST_F(StreamDataTest, StreamIdsAreListedInOrder) {
    attached a = attachV1(5, v1("64")), b = attachV1(1, v1("64")), c = attachV1(2, v1("64"));
    EXPECT_EQ(streamData::getStreamIDs(), (std::map<size_t, size_t>{{1, 1}, {2, 2}, {5, 5}}));
    EXPECT_EQ(streamData::getStreamIDByIndex(2), 5u);
    EXPECT_EQ(streamData::getStreamIDByIndex(3), 0u);
    size_t last = 0;
    EXPECT_EQ(streamData::totalActiveStreams(last), 3);
    EXPECT_EQ(last, 5u);
    for (attached* x : {&a, &b, &c}) streamData::streamSourceLost("[T] ", x->s, x->t);
}

TEST_F(StreamDataTest, AttachRules) {
    // A second source and a backup pump are refused while a source feeds the stream.
    attached a = attachV1(2, v1("128"));
    // A null stream is the refusal. Only the first source has a reference to give back afterwards.
    EXPECT_EQ(attachV1(2, v1("128")).s, nullptr);
    EXPECT_EQ(attachV1(2, v1("128"), true, "http://127.0.0.1:1/b").s, nullptr);

    // The same bitrate and content type again: the old stream, rings and all.
    const uint8_t bytes[100] = {};
    // These 100 bytes mark the ring: finding the write position still at 100 after the source
    // returns proves that the ring was kept and not started afresh.
    ASSERT_TRUE(a.s->writeV1Source(bytes, sizeof bytes, a.t));
    // Without this reference the stream would be destroyed when its source leaves, and the second
    // attach would have nothing to come back to.
    streamData* listener = streamData::accessStream(2);
    streamData::streamSourceLost("[T] ", a.s, a.t);
    attached again = attachV1(2, v1("128", "audio/mpeg"));  // normalised, it is what was stored
    EXPECT_EQ(again.s, a.s);
    EXPECT_EQ(again.s->v1Ring.writePos(), 100u);
    // Each attach gets a new token even when the stream is the same, so a writer left over from
    // the earlier connection is refused although its pointer is still right.
    EXPECT_NE(again.t, a.t);
    EXPECT_FALSE(a.s->writeV1Source(bytes, 1, a.t)) << "the old token writes no more";

    // Another bitrate: the old stream goes to the dead pool, its listener
    // keeps it, and a new one serves the ID.
    streamData::streamSourceLost("[T] ", again.s, again.t);
    // 64 against the stored 128, with no backup URL, makes the source incompatible. The listener
    // stays with the old stream and its ring.
    attached other = attachV1(2, v1("64"));
    ASSERT_TRUE(other.s);
    EXPECT_NE(other.s, a.s);
    EXPECT_TRUE(listener->isDead());
    // Both count: the dead stream held by its listener and the new one held by its source.
    EXPECT_EQ(streamData::totalStreams(), 2);
    streamData::streamClientLost("[L] ", listener);
    EXPECT_EQ(streamData::totalStreams(), 1);

    // Incompatible, but a backup URL is configured and the stream was not
    // fed by a backup source: the source is attached to the same stream.
    listener = streamData::accessStream(2);
    streamData::streamSourceLost("[T] ", other.s, other.t);
    // 320 against 64 would have made a new stream as above. The backup URL makes the difference,
    // and the listener carries on without a break.
    attached keep = attachV1(2, v1("320"), false, "http://127.0.0.1:1/b");
    EXPECT_EQ(keep.s, other.s);
    EXPECT_FALSE(listener->isDead());
    streamData::streamClientLost("[L] ", listener);
    streamData::streamSourceLost("[T] ", keep.s, keep.t);
}

// A missing content type is stored as audio/mpeg. The comparison on return has to fill in the same
// default, because comparing an absent header with the stored value would make the same source
// look incompatible and cut its listeners off.
TEST_F(StreamDataTest, V1SourceWithoutContentTypeGetsItsStreamBack) {
    attached a = attachV1(2, v1("128"));
    streamInfo info;
    streamData::extraInfo extra;
    streamData::getStreamInfo(2, info, extra);
    EXPECT_EQ(info.contentType, uniString::utf8("audio/mpeg"));
    // Holds the stream over the gap between the two attaches, so that there is an old one to
    // compare with.
    streamData* l = streamData::accessStream(2);
    streamData::streamSourceLost("[T] ", a.s, a.t);
    attached b = attachV1(2, v1("128"));
    EXPECT_EQ(b.s, a.s);
    streamData::streamClientLost("[L] ", l);
    streamData::streamSourceLost("[T] ", b.s, b.t);
}

// Unlike an ordinary source, a backup pump does not block a new source: the source gets the same
// stream while the pump is still attached. For a while both hold a reference, and the token tells
// them apart.
TEST_F(StreamDataTest, ReturningSourceTakesOverFromTheBackupPump) {
    attached pump = attachV1(6, v1("64"), true, "http://127.0.0.1:1/backup");
    const uint8_t x[10] = {};
    ASSERT_TRUE(pump.s->writeV1Source(x, sizeof x, pump.t));
    // The bitrate differs from the pump's 64 on purpose, to show that a take-over does not split
    // the stream and lose its listeners.
    attached src = attachV1(6, v1("128"), false, "http://127.0.0.1:1/backup");
    ASSERT_EQ(src.s, pump.s);  // no new stream
    EXPECT_EQ(src.s->getSourceStopRequest(), 2);
    EXPECT_FALSE(streamData::isSourceBackup(6));
    bool notFound = true;
    EXPECT_EQ(streamData::getRelayState(6, notFound), 0);
    // The pump's writes stop before the source writes.
    EXPECT_FALSE(pump.s->writeV1Source(x, sizeof x, pump.t));
    ASSERT_TRUE(src.s->writeV1Source(x, sizeof x, src.t));
    // 10 bytes from the pump before the take-over and 10 from the source after it. The refused
    // write in between added nothing.
    EXPECT_EQ(src.s->v1Ring.writePos(), 20u);
    // The pump leaving gives back its reference only.
    streamData::streamSourceLost("[B] ", pump.s, pump.t);
    // Both sides pass the same stream pointer when they leave, so it is the pump's outdated token
    // that keeps its departure from marking the new source as gone.
    EXPECT_TRUE(streamData::isStreamSourceConnected(6));
    EXPECT_EQ(streamData::totalStreams(), 1);
    streamData::streamSourceLost("[T] ", src.s, src.t);
    EXPECT_EQ(streamData::totalStreams(), 0);  // every reference came back exactly once
}

// Each row attaches a source with the given headers and reads back the description. Short names
// such as mp3 and audio/aac are normalised, other values are kept as sent, and the data type
// follows the media type without regard to case or parameters.
TEST_F(StreamDataTest, V1Descriptions) {
    struct Case {
        const char* what;
        headers h;
        const char* publicServer;  // streampublicserver of the stream, nullptr for none
        const char* contentType;
        int dataType;
        bool isPublic;
    };
    const std::vector<Case> cases = {
        {"defaults", {}, nullptr, "audio/mpeg", 0x7000, false},
        {"mp3 word", {{"content-type", "mp3"}}, nullptr, "audio/mpeg", 0x7000, false},
        {"aac", {{"content-type", "audio/aac"}}, nullptr, "audio/aacp", 0x8003, false},
        {"ogg", {{"content-type", "application/ogg"}}, nullptr, "application/ogg", 0x8004, false},
        {"other type", {{"content-type", "video/nsv"}}, nullptr, "video/nsv", 0x8003, false},
        // Read as HTTP reads it for the frames: any case, blanks or a tab
        // before parameters, the first of a list.
        {"parameters", {{"content-type", "audio/mpeg;\tcharset=UTF-8"}}, nullptr, "audio/mpeg;\tcharset=UTF-8",
         0x7000, false},
        {"a list", {{"content-type", "audio/mpeg, audio/mpeg"}}, nullptr, "audio/mpeg, audio/mpeg", 0x7000, false},
        {"upper case", {{"content-type", "Audio/OGG ; x=1"}}, nullptr, "Audio/OGG ; x=1", 0x8004, false},
        {"pub yes", {{"icy-pub", "yes"}}, nullptr, "audio/mpeg", 0x7000, true},
        {"pub 1", {{"icy-pub", "1"}}, nullptr, "audio/mpeg", 0x7000, true},
        {"pub no", {{"icy-pub", "no"}}, nullptr, "audio/mpeg", 0x7000, false},
        {"pub 0", {{"icy-pub", "0"}}, nullptr, "audio/mpeg", 0x7000, false},
        {"pub empty", {{"icy-pub", ""}}, nullptr, "audio/mpeg", 0x7000, false},
        {"Always wins", {{"icy-pub", "0"}}, "Always", "audio/mpeg", 0x7000, true},
        {"never wins", {{"icy-pub", "1"}}, "never", "audio/mpeg", 0x7000, false},
        {"empty content type", {{"content-type", ""}}, nullptr, "", 0x7000, false},
    };
    for (const Case& c : cases) {
        // The stream's option overrides the source's icy-pub in both directions. clearAll at the
        // end of the row keeps it from reaching the next one.
        if (c.publicServer) gOptions.streampublicserver_assign(2, c.publicServer);
        logCapture log;
        attached a = attachV1(2, c.h);
        ASSERT_TRUE(a.s) << c.what;
        streamInfo info;
        streamData::extraInfo extra;
        streamData::getStreamInfo(2, info, extra);
        EXPECT_EQ(info.contentType, uniString::utf8(c.contentType)) << c.what;
        EXPECT_EQ(info.dataType, c.dataType) << c.what;
        EXPECT_EQ(a.s->getStreamDataType(), c.dataType) << c.what;
        EXPECT_EQ(info.isPublic, c.isPublic) << c.what;
        EXPECT_EQ(info.genre, uniString::utf8("Misc")) << c.what;
        // 16377 payload bytes and 7 bytes of framing make a frame of 16384 bytes.
        EXPECT_EQ(info.maxPayloadSize, 16377) << c.what;
        EXPECT_EQ(extra.ypStatus, 0) << c.what;
        // Compared as equal truth values, so the warning must appear for the empty content type
        // and must be absent in the other rows.
        EXPECT_EQ(log.contains("WARN Content type of stream 2 is empty. Intro and backup files may not work."),
                  std::string(c.contentType).empty())
            << c.what;
        streamData::streamSourceLost("[T] ", a.s, a.t);
        gOptions.clearAll();
    }
}

TEST_F(StreamDataTest, V2DescriptionAndCompatibility) {
    tsrnStreamConfig c;
    c.mimeType = "audio/aacp";
    // The config counts in bits per second and the description in thousands: 96000 becomes 96. The
    // higher maximum bitrate does not enter into it.
    c.avgBitrate = 96000;
    c.maxBitrate = 128000;
    c.maxPayloadSize = 8000;
    c.icyName = "Name";
    c.icyPub = 1;
    attached a = attachV2(3, c);
    ASSERT_TRUE(a.s);
    streamInfo info;
    streamData::extraInfo extra;
    streamData::getStreamInfo(3, info, extra);
    EXPECT_EQ(info.bitrate, 96);
    EXPECT_EQ(info.sourceIsV2, 1);
    EXPECT_EQ(info.dataType, 0x8003);
    EXPECT_EQ(info.maxPayloadSize, 8000);
    EXPECT_TRUE(info.isPublic);
    EXPECT_EQ(info.name, uniString::utf8("Name"));
    EXPECT_TRUE(extra.sourceIsConnected);
    // The listener keeps the stream through both changes of source, so the first return can be
    // matched against it and the second can be seen to kill it.
    streamData* l = streamData::accessStream(3);
    streamData::streamSourceLost("[T] ", a.s, a.t);
    attached same = attachV2(3, c);
    EXPECT_EQ(same.s, a.s);
    streamData::streamSourceLost("[T] ", same.s, same.t);
    // The payload size is the only thing changed, and that alone makes the source incompatible: it
    // gets a new stream and the listener's is dead.
    c.maxPayloadSize = 9000;
    attached changed = attachV2(3, c);
    EXPECT_NE(changed.s, a.s);
    EXPECT_TRUE(l->isDead());
    streamData::streamClientLost("[L] ", l);
    streamData::streamSourceLost("[T] ", changed.s, changed.t);
}

TEST_F(StreamDataTest, RingsAreSizedFromTheSourceBitrate) {
    // Without options the ring size follows the bitrate. A fixed size would give the same result
    // for every row.
    gOptions.clearAll();
    struct Case {
        const char* br;
        // The sizes are powers of two: 131072 for 128 and 262144 for 320. A bitrate of zero or
        // below says nothing about the need and gets 1 MiB.
        uint32_t size;
    } cases[] = {{"128", 131072}, {"320", 262144}, {"0", 1048576}, {"-5", 1048576}};
    for (const Case& c : cases) {
        attached a = attachV1(2, v1(c.br));
        EXPECT_EQ(a.s->v1Ring.size(), c.size) << c.br;
        EXPECT_EQ(a.s->v2Ring.size(), c.size) << c.br;
        streamData::streamSourceLost("[T] ", a.s, a.t);
    }
}

TEST_F(StreamDataTest, IntroAndBackupFilesAreLoadedForTheBitrate) {
    tempDir dir;
    for (const char* n : {"intro64.mp3", "b.mp3"}) {
        FILE* f = std::fopen((dir / n).c_str(), "wb");
        ASSERT_TRUE(f);
        std::fwrite("0123456789", 1, 10, f);
        // Closing writes out the buffered bytes, so the attach below finds all ten in the file.
        std::fclose(f);
    }
    // %d stands for the stream's bitrate, so a source at 64 gets intro64.mp3.
    gOptions.introfile_assign(0, (dir / "intro%d.mp3").c_str());
    // The server-wide backup file does not exist. That b.mp3 is loaded all the same shows that the
    // stream's own option wins.
    gOptions.backupfile_assign(0, (dir / "none.mp3").c_str());
    gOptions.streambackupfile_assign(2, (dir / "b.mp3").c_str());
    logCapture log;
    attached a = attachV1(2, v1("64"));
    EXPECT_EQ(a.s->introFile.rawData()->size(), 10u);
    // The same 10 bytes wrapped as one v2 frame: 10 + 7 = 17.
    EXPECT_EQ(a.s->introFile.frames()->size(), 17u);
    EXPECT_EQ(a.s->backupFile.rawData()->size(), 10u);
    streamData::streamSourceLost("[T] ", a.s, a.t);
    EXPECT_TRUE(log.contains("INFO [SRC 127.0.0.1 sid=2] intro file " + (dir / "intro64.mp3") + " loaded. 10 bytes."));
}

TEST_F(StreamDataTest, V1WritesAreFramedForTheV2Ring) {
    attached a = attachV1(2, v1("0", "audio/aacp"));
    // Pending metadata frames go first, without a sync point.
    const std::vector<uint8_t> meta = {0x5A, 0, 0x39, 0x02, 0, 1, 'x', 0};
    {
        // pendingV2Frames is shared with the writer that empties it into the ring, and
        // v2MetadataLock guards it.
        std::lock_guard<std::mutex> g(a.s->v2MetadataLock);
        a.s->pendingV2Frames = meta;
    }
    // 40000 bytes need three frames: two full ones of 16377 and a last one of 7246. With framing
    // and the 8 metadata bytes that is 40029, which fits the ring, so nothing is overwritten
    // before it is read back.
    std::vector<uint8_t> audio(40000);
    for (size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<uint8_t>(i * 13);
    signalPipe v1Waiter, v2Waiter;
    // Both rings are empty and stand at 0, so the waiters have nothing to read yet and are to be
    // signalled by the write below.
    a.s->waitForV1Data(&v1Waiter, 0);
    a.s->waitForV2Data(&v2Waiter, 0);
    ASSERT_TRUE(a.s->writeV1Source(audio.data(), static_cast<int>(audio.size()), a.t));
    EXPECT_TRUE(v1Waiter.signalled());
    EXPECT_TRUE(v2Waiter.signalled());
    std::vector<std::pair<unsigned, size_t>> frames;
    v2Frames(a.s, 0, frames);
    EXPECT_EQ(frames, (std::vector<std::pair<unsigned, size_t>>{{0x3902, 1}, {0x8003, 16377}, {0x8003, 16377}, {0x8003, 7246}}));
    // One point at the start of each audio frame. Position 0, where the metadata frame lies, is
    // not among them, so no listener is started there.
    EXPECT_EQ(a.s->v2Ring.syncPoints(), (std::vector<uint32_t>{8, 8 + 16384, 8 + 2 * 16384}));
    // n = 3, span = 32768 in a 65536-byte ring: q = 2, the second point.
    EXPECT_EQ(a.s->getV2StartPosition(), 8u + 16384);
    EXPECT_EQ(a.s->v1Ring.syncPoints(), std::vector<uint32_t>{0});
    std::vector<uint8_t> back(40000);
    size_t got = 0;
    a.s->v1Ring.copyOut(0, back.data(), back.size(), got);
    EXPECT_EQ(back, audio);
    // The stream keeps the addresses of these local pipes, so they are taken out before they go
    // out of scope.
    a.s->removeV1Waiter(&v1Waiter);
    a.s->removeV2Waiter(&v2Waiter);
    streamData::streamSourceLost("[T] ", a.s, a.t);
}

TEST_F(StreamDataTest, V2FramesFeedBothRings) {
    tsrnStreamConfig c;
    c.mimeType = "audio/mpeg";
    attached a = attachV2(3, c);
    signalPipe v1Waiter;
    a.s->waitForV1Data(&v1Waiter, 0);
    // An empty payload reaches only the v2 ring and wakes no v1 listener.
    const std::vector<uint8_t> empty = {0x5A, 0, 0x70, 0x00, 0, 0, 0};
    // The frame is accepted although it carries no audio: the v2 ring grows by its 7 bytes and the
    // v1 ring stays at 0.
    ASSERT_TRUE(a.s->writeV2Source(empty, a.t));
    EXPECT_EQ(a.s->v1Ring.writePos(), 0u);
    EXPECT_EQ(a.s->v2Ring.writePos(), 7u);
    EXPECT_FALSE(v1Waiter.signalled());
    // A frame whose length field claims more than it holds gives the v1 ring
    // what is there, never more.
    const std::vector<uint8_t> lying = {0x5A, 0, 0x70, 0x00, 0x40, 0x00, 'a', 'b', 'c'};
    // The length field says 0x4000, or 16384, but only three bytes follow the header. The v1 ring
    // gets those three, and the v2 ring takes the 9 bytes as they came.
    ASSERT_TRUE(a.s->writeV2Source(lying, a.t));
    EXPECT_EQ(a.s->v1Ring.writePos(), 3u);
    EXPECT_TRUE(v1Waiter.signalled());
    const std::vector<uint8_t> good = {0x5A, 0, 0x70, 0x00, 0, 2, 'd', 'e', 0};
    ASSERT_TRUE(a.s->writeV2Source(good, a.t));
    // abc comes from the frame with the wrong length and de from the good one, whose closing byte
    // must not end up in the audio.
    std::vector<uint8_t> v1(5);
    size_t got = 0;
    a.s->v1Ring.copyOut(0, v1.data(), v1.size(), got);
    EXPECT_EQ(std::string(v1.begin(), v1.end()), "abcde");
    // Pass-through metadata only enters the v2 ring.
    const std::vector<uint8_t> pass = {0x5A, 0, 0x50, 0x00, 0, 1, 'm', 0};
    ASSERT_TRUE(a.s->writeV2Data(pass, a.t));
    // Empty data is accepted and writes nothing, as the positions below show.
    ASSERT_TRUE(a.s->writeV2Data({}, a.t));
    EXPECT_EQ(a.s->v1Ring.writePos(), 5u);
    // The frames in order: 7 for the empty one, 9 for the one with the wrong length, 9 for the
    // good one and 8 for the metadata.
    EXPECT_EQ(a.s->v2Ring.writePos(), 7u + 9 + 9 + 8);
    a.s->removeV1Waiter(&v1Waiter);
    streamData::streamSourceLost("[T] ", a.s, a.t);
}

TEST_F(StreamDataTest, GivingBackAReferenceTwiceIsLoggedNotFatal) {
    logCapture log;
    attached a = attachV1(2, v1("64"));
    // This gives back the only reference and destroys the stream. The two calls that follow are
    // the surplus ones.
    streamData::streamSourceLost("[T] ", a.s, a.t);
    streamData::streamClientLost("[L] ", a.s);  // a.s is gone; it must not be touched
    streamData::streamSourceLost("[T] ", a.s, a.t);
    const auto lines = log.texts();
    // The prefix tells the two reports apart: one from the client's release and one from the
    // source's, each logged once.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "ERROR [L] Fatal internal error. Stream reference counts corrupted"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "ERROR [T] Fatal internal error. Stream reference counts corrupted"), 1);
}

// Sources come and go and listeners attach and leave on many threads; every
// reference must come back and nothing may be touched after it is freed.
TEST_F(StreamDataTest, ConcurrentAttachAndRelease) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> listeners;
    for (int i = 0; i < 4; ++i) {
        listeners.emplace_back([&] {
            signalPipe pipe;
            while (!stop.load()) {
                bool connected = false;
                streamData* s = streamData::accessStream(5, connected);
                // Between two rounds there may be no stream for the ID. No reference was taken
                // then, so the thread just tries again.
                if (!s) continue;
                s->waitForV1Data(&pipe, s->getV1StartPosition());
                (void)s->isDead();
                streamInfo info;
                streamData::extraInfo extra;
                streamData::getStreamInfo(5, info, extra);
                // The pipe has to leave the stream before the reference does: after
                // streamClientLost the stream may already be gone.
                s->removeV1Waiter(&pipe);
                streamData::streamClientLost("[L] ", s);
            }
        });
    }
    const uint8_t bytes[512] = {};
    for (int round = 0; round < 200; ++round) {
        // Rounds 0, 3, 6 and so on use 128 and the rest 64. When a listener still holds the
        // previous stream, a change of bitrate sends it to the dead pool, and an equal one
        // attaches to it again.
        attached a = attachV1(5, v1(round % 3 ? "64" : "128"));
        if (!a.s) continue;
        a.s->writeV1Source(bytes, sizeof bytes, a.t);
        // Every seventh round takes the stream out of service while its source is attached. The
        // source still has to give back its reference on the next line.
        if (round % 7 == 0) streamData::killSource(5);
        streamData::streamSourceLost("[T] ", a.s, a.t);
    }
    stop = true;
    for (auto& t : listeners) t.join();
}

// A backup pump writing flat out while its stream's source comes back: once
// the source holds the stream, no pump byte lands in the ring.
TEST_F(StreamDataTest, TakeOverStopsThePumpBeforeTheSourceWrites) {
    attached pump = attachV1(6, v1("64"), true, "http://127.0.0.1:1/backup");
    std::atomic<uint32_t> posAtTakeOver{0};
    std::atomic<int> lateWrites{0};
    std::thread pumpThread([&] {
        const uint8_t bytes[300] = {};
        // Writes without a pause until the first refusal, which comes when the source has taken
        // the stream over.
        while (pump.s->writeV1Source(bytes, sizeof bytes, pump.t)) {
        }
        // Refused from now on.
        for (int i = 0; i < 100; ++i)
            if (pump.s->writeV1Source(bytes, sizeof bytes, pump.t)) ++lateWrites;
        // The pump gives back its own reference while the source holds the stream. The check at
        // the end that a source is connected shows that this did not disconnect it.
        streamData::streamSourceLost("[B] ", pump.s, pump.t);
    });
    while (pump.s->v1Ring.writePos() < 3000) std::this_thread::yield();
    // The attach runs against the pump's loop on purpose. By the time it returns, no pump write
    // may still be on its way into the ring.
    attached src = attachV1(6, v1("128"), false, "http://127.0.0.1:1/backup");
    ASSERT_EQ(src.s, pump.s);
    // The source writes nothing in this test, so any growth of the ring between here and the check
    // after the join could come only from the pump.
    posAtTakeOver = src.s->v1Ring.writePos();
    pumpThread.join();
    EXPECT_EQ(lateWrites.load(), 0);
    EXPECT_EQ(src.s->v1Ring.writePos(), posAtTakeOver.load());
    EXPECT_TRUE(streamData::isStreamSourceConnected(6));
    streamData::streamSourceLost("[T] ", src.s, src.t);
}
