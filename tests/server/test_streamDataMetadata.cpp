/*
 * Checks how titles, XML documents and artwork given to a stream are stamped with ring positions,
 * cached and found again by readers. The fixture holds one v1 stream with its writer token; tests
 * write audio to move the write positions, change the metadata in between, and ask what is in
 * force at a position, or at newestStampPosition for the latest. Plain titles enter through
 * updateSongTitle, documents and images through addV2Metadata. The results show up as v1 text, as
 * cached v2 frames and in the stream's shared fields, which the tests read under streamLock.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <string>
#include <vector>

#include "config/config.h"
#include "support/logCapture.h"
#include "server/streamData.h"
#include "server/tsrnFrame.h"

using uniString::utf8;

namespace {

// The documents that updateSongTitle builds begin with exactly this text. They are compared byte
// for byte, so a change of spacing here breaks the tests.
const std::string xmlDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>";

std::vector<uint8_t> bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// The XML document carried by a one-part 0x3902 message.
std::string documentOf(const std::vector<uint8_t>& frames) {
    // Anything too short for the 6-byte header, the multi-part head and the closing byte gives an
    // empty string, which matches no expected document.
    if (frames.size() < 6 + tsrn::multiPartHeadSize + 1) return "";
    const unsigned len = tsrnFramePayloadLength(frames.data());
    // The payload length counts the multi-part head as well as the document. The text therefore
    // starts after both heads but ends at 6 + len, which leaves out the closing byte.
    return std::string(frames.begin() + 6 + tsrn::multiPartHeadSize, frames.begin() + 6 + len);
}

// One v1 stream with a 1 MiB ring, released at the end of the test.
class streamMetadataTest : public testing::Test {
protected:
    static constexpr size_t streamId = 7;
    static constexpr uint32_t ringSize = 1048576;

    void SetUp() override {
        // Options are global, so what an earlier test set is dropped before the ring size is fixed
        // for this one.
        gOptions.clearAll();
        gOptions.setOption("buffertype", "0");
        gOptions.setOption("fixedbuffersize", std::to_string(ringSize));
        gOptions.setOption("introfile", "");
        gOptions.setOption("backupfile", "");
        stream = streamData::createStreamV1("[test] ", streamId, "", "", {{"icy-br", "128"}}, "127.0.0.1", 5000,
                                            urlParts(), "", "", 0, 0, true, false, token);
        ASSERT_NE(stream, nullptr);
        // Several tests rely on this size for their positions, so a ring of another size stops the
        // test here and not in a confusing later check.
        ASSERT_EQ(stream->v1Ring.size(), ringSize);
    }
    void TearDown() override {
        // stream is null when a test has already given back its source, as LookupAcrossTheWrap
        // does. A second release would count as an error.
        if (stream) streamData::streamSourceLost("[test] ", stream, token);
        streamData::killSource(streamId);
        gOptions.clearAll();
    }

    // Moves the v1 ring on by exactly n bytes. The v2 ring moves further, by the framing and by
    // any metadata frames that were waiting.
    void writeAudio(size_t n) {
        std::vector<uint8_t> audio(n, 0xAB);
        ASSERT_TRUE(stream->writeV1Source(audio.data(), static_cast<int>(n), token));
    }
    std::string v1At(uint32_t position) { return stream->getV1Metadata(position).v1Text.toStdString(); }
    // Returns a copy made under streamLock, so the caller can compare it without holding the lock.
    std::deque<streamInfo::songHistoryEntry> history() {
        std::lock_guard<std::mutex> g(stream->streamLock);
        return stream->info.songHistory;
    }
    std::vector<std::string> historyTitles() {
        std::vector<std::string> out;
        for (const auto& e : history()) out.push_back(e.title.toStdString());
        return out;
    }
    streamInfo infoCopy() {
        std::lock_guard<std::mutex> g(stream->streamLock);
        return stream->info;
    }

    streamData* stream = nullptr;
    // Belongs to the latest attach. A test that replaces stream must replace this too, or its
    // writes are refused.
    streamData::writerToken token = 0;
};

// A title counts from the write position at which it was set. The first is stamped at 1000 and the
// second at 101000, so a reader at 999 gets nothing, one at 100999 still the first, and one at
// 101000 the second.
TEST_F(streamMetadataTest, ReaderGetsTitleInForceAtItsPosition) {
    writeAudio(1000);
    stream->updateSongTitle("first", "");
    const uint32_t firstAt = stream->v1Ring.writePos();
    writeAudio(100000);
    stream->updateSongTitle("second", "example.com/s");
    const uint32_t secondAt = stream->v1Ring.writePos();
    writeAudio(5000);

    EXPECT_EQ(v1At(firstAt - 1), "");
    EXPECT_EQ(v1At(firstAt), "StreamTitle='first';");
    EXPECT_EQ(v1At(secondAt - 1), "StreamTitle='first';");
    // The v1 text carries the URL as given; the XML document gets the scheme.
    EXPECT_EQ(v1At(secondAt), "StreamTitle='second';StreamUrl='example.com/s';");
    EXPECT_EQ(v1At(newestStampPosition), "StreamTitle='second';StreamUrl='example.com/s';");
    EXPECT_EQ(stream->getV1Metadata(secondAt).extensionText, utf8(""));

    const uint32_t v2Now = stream->v2Ring.writePos();
    EXPECT_EQ(documentOf(stream->getCachedMetadata(v2Now)),
              xmlDecl + "<metadata><TIT2>second</TIT2><URL>http://example.com/s</URL></metadata>");
    const streamInfo i = infoCopy();
    EXPECT_EQ(i.currentTitle, utf8("second"));
    EXPECT_EQ(i.currentUrl, utf8("example.com/s"));
}

TEST_F(streamMetadataTest, LookupAcrossTheWrap) {
    // A fresh stream: rings may still start anywhere.
    streamData::streamSourceLost("[test] ", stream, token);
    streamData::killSource(streamId);
    stream = streamData::createStreamV1("[test] ", streamId + 1, "", "", {{"icy-br", "64"}}, "127.0.0.1", 5000,
                                        urlParts(), "", "", 0, 0, true, false, token);
    ASSERT_NE(stream, nullptr);
    // Puts both rings 256 bytes before the 32-bit positions wrap. This is done before anything is
    // written or stamped, so no older position is left that would not fit.
    stream->v1Ring.restartAt(0xFFFFFF00u);
    stream->v2Ring.restartAt(0xFFFFFF00u);
    stream->updateSongTitle("across", "");
    // 0x200 bytes from 0xFFFFFF00 end at 0x100, past the wrap.
    writeAudio(0x200);
    ASSERT_EQ(stream->v1Ring.writePos(), 0x100u);
    // 0x80 is a smaller number than the stamp at 0xFFFFFF00 but lies after it in the stream, so a
    // plain comparison would miss the title. 0xFFFFFEFF, one byte before the stamp, must find
    // none.
    EXPECT_EQ(v1At(0x00000080u), "StreamTitle='across';");
    EXPECT_EQ(v1At(0xFFFFFEFFu), "");
    streamData::streamSourceLost("[test] ", stream, token);
    streamData::killSource(streamId + 1);
    // Tells TearDown that the source has already been given back.
    stream = nullptr;
}

TEST_F(streamMetadataTest, PendingFramesHoldOnlyTheLatestAndEnterRingFirst) {
    writeAudio(100);
    stream->updateSongTitle("one", "");
    stream->updateSongTitle("two", "");
    // Both at the same ring position: no reader could ever see "one".
    EXPECT_EQ(stream->metadata.v2Metadata.positions().size(), 1u);
    {
        std::lock_guard<std::mutex> g(stream->v2MetadataLock);
        EXPECT_EQ(documentOf(stream->pendingV2Frames), xmlDecl + "<metadata><TIT2>two</TIT2></metadata>");
    }
    // No audio was written since the titles were set, so the waiting document is going to start at
    // exactly this position.
    const uint32_t before = stream->v2Ring.writePos();
    const std::vector<uint8_t> cached = stream->getCachedMetadata(before);
    writeAudio(10);
    // The document goes into the ring ahead of the audio, without a sync point.
    ASSERT_GE(stream->v2Ring.writePos() - before, cached.size());
    std::vector<uint8_t> inRing(cached.size());
    // Positions run on without regard to the ring's size, and the mask turns one into an index.
    for (size_t i = 0; i < cached.size(); ++i) inRing[i] = stream->v2Ring.data()[(before + i) & stream->v2Ring.mask()];
    EXPECT_EQ(inRing, cached);
    // A sync point here would let a new listener start at the metadata instead of at audio.
    for (uint32_t p : stream->v2Ring.syncPoints()) EXPECT_NE(p, before);
    std::lock_guard<std::mutex> g(stream->v2MetadataLock);
    EXPECT_TRUE(stream->pendingV2Frames.empty());
}

TEST_F(streamMetadataTest, SongHistoryKeepsTheLimitNewestFirst) {
    gOptions.setOption("songhistory", "3");
    // Five titles against a limit of 3: a and b drop off the end and e stands first.
    for (const char* t : {"a", "b", "c", "d", "e"}) stream->updateSongTitle(t, "");
    EXPECT_EQ(historyTitles(), (std::vector<std::string>{"e", "d", "c"}));

    gOptions.setOption("streamsonghistory_" + std::to_string(streamId), "1");
    // Changing the option does not shorten the list by itself. The stream's own limit of 1, which
    // wins over the server-wide 3, is applied by this call.
    stream->trimSongHistory();
    EXPECT_EQ(historyTitles(), (std::vector<std::string>{"e"}));
    // The history survives a cache clear; the stamps do not.
    stream->clearCachedMetadata();
    EXPECT_EQ(historyTitles(), (std::vector<std::string>{"e"}));
    EXPECT_EQ(v1At(newestStampPosition), "");
    EXPECT_EQ(infoCopy().currentTitle, utf8("e"));

    // A limit of 0 keeps no history; the current title is still set.
    gOptions.setOption("streamsonghistory_" + std::to_string(streamId), "0");
    // The blanks around f also show that a title taken from a document is trimmed.
    stream->addV2Metadata(MSG_XML_METADATA, bytes(xmlDecl + "<metadata><TIT2> f </TIT2></metadata>"));
    EXPECT_TRUE(historyTitles().empty());
    EXPECT_EQ(infoCopy().currentTitle, utf8("f"));
    stream->updateSongTitle("g", "");
    EXPECT_TRUE(historyTitles().empty());
    EXPECT_EQ(infoCopy().currentTitle, utf8("g"));
}

struct v2DocCase {
    const char* name;
    std::string extension;
    std::vector<std::string> nextSongs;
    // Expected both as the newest history entry and as the current title.
    const char* historyTitle;
};

// If the extension's first title has sequence 1, the current title is the artist and title of the
// document itself. If the list starts at 2, its first entry is taken as the title and also stays
// among the next songs. The v1 text is A - B in all three rows.
TEST_F(streamMetadataTest, V2DocumentSetsFieldsAndHistory) {
    const v2DocCase cases[] = {
        {"CurrentThenNext", "<title seq=\"1\">Now</title><title seq=\"2\">Next</title>", {"Next"}, "A - B"},
        {"NextFirst", "<title seq=\"2\">Next</title><title seq=\"3\">Later</title>", {"Next", "Later"}, "Next"},
        {"NoExtensionTitles", "", {}, "A - B"},
    };
    // The rows share one stream, so the last one, with no titles in its extension, also shows that
    // the next songs of the row before are removed.
    for (const auto& c : cases) {
        const std::string doc = xmlDecl + "<metadata><TPE1>A</TPE1><TIT2>B</TIT2><TENC>Enc 1</TENC><DJ>Dee</DJ>"
                                          "<TRSN>Radio</TRSN><extension> " + c.extension +
                                "<soon>Soon</soon> </extension></metadata>";
        stream->addV2Metadata(MSG_XML_METADATA, bytes(doc));
        const streamInfo i = infoCopy();
        std::vector<std::string> next;
        for (const auto& n : i.nextSongs) next.push_back(n.toStdString());
        EXPECT_EQ(next, c.nextSongs) << c.name;
        ASSERT_FALSE(i.songHistory.empty());
        EXPECT_EQ(i.songHistory.front().title, utf8(c.historyTitle)) << c.name;
        EXPECT_EQ(i.currentTitle, utf8(c.historyTitle)) << c.name;
        EXPECT_EQ(i.comingSoon, utf8("Soon"));
        EXPECT_EQ(i.dj, utf8("Dee"));
        EXPECT_EQ(i.sourceAgent, utf8("Enc 1"));
        EXPECT_EQ(i.name, utf8("Radio"));  // the stream is not public
        const v1MetadataStamp v1 = stream->getV1Metadata(newestStampPosition);
        EXPECT_EQ(v1.v1Text, utf8("StreamTitle='A - B';"));
        // The document has blanks just inside the extension element. They are trimmed from the
        // stored text but stay in the cached document, which is kept as it came.
        EXPECT_EQ(v1.extensionText, utf8(c.extension + "<soon>Soon</soon>")) << c.name;
        EXPECT_EQ(documentOf(stream->getCachedMetadata(newestStampPosition)), doc);
    }
}

// A private stream takes its name from TRSN, as the test above shows. For a public one the name
// already set must stand.
TEST_F(streamMetadataTest, PublicStreamInGoodStandingKeepsItsName) {
    {
        std::lock_guard<std::mutex> g(stream->streamLock);
        stream->info.isPublic = true;
        stream->info.name = "Listed";
    }
    stream->addV2Metadata(MSG_XML_METADATA, bytes(xmlDecl + "<metadata><TRSN>Other</TRSN></metadata>"));
    EXPECT_EQ(infoCopy().name, utf8("Listed"));
}

TEST_F(streamMetadataTest, BadDocumentChangesNothingButTheComingSongs) {
    stream->updateSongTitle("kept", "");
    // A good document first fills all the fields, so that the checks after the bad one have
    // something to lose.
    stream->addV2Metadata(MSG_XML_METADATA,
                          bytes(xmlDecl + "<metadata><TIT2>x</TIT2><extension><soon>S</soon>"
                                          "<title seq=\"1\">x</title><title seq=\"2\">N</title></extension></metadata>"));
    ASSERT_FALSE(infoCopy().nextSongs.empty());
    ASSERT_FALSE(infoCopy().comingSoon.empty());
    const auto historyBefore = historyTitles();
    const std::vector<uint8_t> cachedBefore = stream->getCachedMetadata(newestStampPosition);
    const std::string v1Before = v1At(newestStampPosition);

    logCapture log;
    // TIT2 is not closed, so the document does not parse. Title, history and caches stay as they
    // were, but the songs announced earlier are dropped all the same.
    stream->addV2Metadata(MSG_XML_METADATA, bytes("<metadata><TIT2>broken\n</metadata>"));
    log.flush();
    EXPECT_EQ(log.count('E', "[XML] "), 1u);
    const streamInfo i = infoCopy();
    EXPECT_EQ(i.currentTitle, utf8("x"));
    EXPECT_EQ(historyTitles(), historyBefore);
    EXPECT_EQ(stream->getCachedMetadata(newestStampPosition), cachedBefore);
    EXPECT_EQ(v1At(newestStampPosition), v1Before);
    EXPECT_TRUE(i.comingSoon.empty());
    EXPECT_TRUE(i.nextSongs.empty());
}

TEST_F(streamMetadataTest, OtherMetadataTypesStoreNothing) {
    // The document is well formed, so it is the message type alone that keeps it from being
    // stored.
    stream->addV2Metadata(0x3001, bytes(xmlDecl + "<metadata><TIT2>x</TIT2></metadata>"));
    EXPECT_EQ(v1At(newestStampPosition), "");
    EXPECT_TRUE(historyTitles().empty());
}

TEST_F(streamMetadataTest, ArtworkSetAndCleared) {
    writeAudio(100);
    const std::vector<uint8_t> png = bytes("\x89PNG fake image");
    const uint32_t before = stream->v2Ring.writePos();
    // The type says where the image goes: 0x41xx is the playing artwork and 0x40xx the stream's
    // own. The low byte becomes the stored artwork type, here 1.
    stream->addV2Metadata(0x4101, png);
    {
        std::lock_guard<std::mutex> g(stream->streamLock);
        EXPECT_EQ(stream->playingArtworkType, 1);
        EXPECT_EQ(stream->playingArtworkData, png);
    }
    const std::vector<uint8_t> frames = stream->getCachedPlayingArtwork(newestStampPosition);
    ASSERT_FALSE(frames.empty());
    // The cached copy is framed under the same type it came with.
    EXPECT_EQ(tsrnFrameType(frames.data()), 0x4101u);
    // The now-playing image also goes to connected v2 listeners in-band.
    EXPECT_EQ(stream->v2Ring.writePos() - before, frames.size());
    EXPECT_EQ(stream->v2Ring.data()[before & stream->v2Ring.mask()], tsrn::syncByte);

    const std::vector<uint8_t> jpeg = bytes("jpeg bytes");
    const uint32_t beforeStream = stream->v2Ring.writePos();
    stream->addV2Metadata(0x4000, jpeg);
    EXPECT_EQ(stream->v2Ring.writePos(), beforeStream);  // only through the cache
    EXPECT_FALSE(stream->getCachedStreamArtwork(newestStampPosition).empty());

    // An empty image empties the data, not the cache.
    stream->addV2Metadata(0x4000, {});
    {
        // Emptying the data also puts the type back to 0.
        std::lock_guard<std::mutex> g(stream->streamLock);
        EXPECT_TRUE(stream->streamArtworkData.empty());
        EXPECT_EQ(stream->streamArtworkType, 0);
    }
    EXPECT_FALSE(stream->getCachedStreamArtwork(newestStampPosition).empty());

    stream->addV2Metadata(0x4003, jpeg);
    // Clears the playing artwork with its data, type and cache. The stream artwork set one line
    // earlier must come through with its type 3.
    stream->clearArtwork(1);
    EXPECT_TRUE(stream->getCachedPlayingArtwork(newestStampPosition).empty());
    EXPECT_FALSE(stream->getCachedStreamArtwork(newestStampPosition).empty());
    std::lock_guard<std::mutex> g(stream->streamLock);
    EXPECT_TRUE(stream->playingArtworkData.empty());
    EXPECT_EQ(stream->playingArtworkType, 0);
    EXPECT_EQ(stream->streamArtworkData, jpeg);
    EXPECT_EQ(stream->streamArtworkType, 3);
}

TEST_F(streamMetadataTest, CurrentV1TitleIsTrimmed) {
    EXPECT_EQ(stream->getCurrentV1Title(), utf8(""));
    stream->updateSongTitle("  spaced out  ", "u");
    // Nothing written yet: the start position is 0, so the newest stamp counts.
    EXPECT_EQ(stream->getCurrentV1Title(), utf8("spaced out"));
    // 400000 bytes put the second title well ahead of where a new listener starts. With the write
    // position at 400010 and a quarter of the ring being 262144, the start lies near 138000, where
    // the first title is still in force.
    for (int i = 0; i < 40; ++i) writeAudio(10000);
    stream->updateSongTitle("later", "");
    writeAudio(10);
    // A new listener starts about a quarter of a ring behind the live edge,
    // before the second title.
    const uint32_t start = stream->getV1StartPosition();
    ASSERT_NE(start, 0u);
    ASSERT_LT(stream->v1Ring.writePos() - start, ringSize / 2);
    EXPECT_EQ(stream->getCurrentV1Title(), utf8("spaced out"));
    // Another 400000 bytes move the start to about 538000, past the second title's stamp at
    // 400000.
    for (int i = 0; i < 40; ++i) writeAudio(10000);
    EXPECT_EQ(stream->getCurrentV1Title(), utf8("later"));
}

// An empty value leaves the DJ and the source agent as they were. Once the source is marked as v2,
// an agent passed with false is ignored and one passed with true replaces the old.
TEST_F(streamMetadataTest, SmallSetters) {
    stream->setStreamDJ("dj one");
    stream->setStreamDJ("");
    stream->setStreamMessage("hello");
    stream->setSourceAgent("tool/1", false);
    EXPECT_EQ(infoCopy().dj, utf8("dj one"));
    EXPECT_EQ(infoCopy().message, utf8("hello"));
    EXPECT_EQ(infoCopy().sourceAgent, utf8("tool/1"));
    {
        std::lock_guard<std::mutex> g(stream->streamLock);
        stream->info.sourceIsV2 = 1;
    }
    stream->setSourceAgent("tool/2", false);
    EXPECT_EQ(infoCopy().sourceAgent, utf8("tool/1"));
    stream->setSourceAgent("", true);
    EXPECT_EQ(infoCopy().sourceAgent, utf8("tool/1"));
    stream->setSourceAgent("tool/3", true);
    EXPECT_EQ(infoCopy().sourceAgent, utf8("tool/3"));
}

// A source thread updates titles and writes audio while listeners look up
// what is in force at positions near the live edge: every answer is one of
// the texts written, never a torn or half-trimmed one.
TEST_F(streamMetadataTest, ConcurrentUpdatesAndLookups) {
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::thread source([&] {
        std::vector<uint8_t> audio(4096, 1);
        // 400 rounds of 4096 bytes come to more than the 1 MiB ring, so the lookups also run while
        // old audio is being overwritten.
        for (int i = 0; i < 400; ++i) {
            stream->updateSongTitle("title " + std::to_string(i), "");
            stream->addV2Metadata(0x4100, bytes("image " + std::to_string(i)));
            stream->writeV1Source(audio.data(), static_cast<int>(audio.size()), token);
        }
        done = true;
    });
    std::vector<std::thread> listeners;
    for (int t = 0; t < 3; ++t) {
        listeners.emplace_back([&] {
            while (!done) {
                // At the very start this wraps below zero, to 0xFFFFF800 for a write position of
                // 0. There may be no title in force there, which is why an empty answer is not
                // counted as bad.
                const uint32_t p = stream->v1Ring.writePos() - 2048;
                const std::string v1 = stream->getV1Metadata(p).v1Text.toStdString();
                // rfind with position 0 tests just the beginning of the text, so any of the
                // numbered titles passes.
                if (!v1.empty() && v1.rfind("StreamTitle='title ", 0) != 0) ++bad;
                const std::vector<uint8_t> f = stream->getCachedMetadata(stream->v2Ring.writePos());
                if (!f.empty() && documentOf(f).find("<TIT2>title ") == std::string::npos) ++bad;
                stream->getCachedPlayingArtwork(newestStampPosition);
                stream->getCurrentV1Title();
            }
        });
    }
    source.join();
    for (auto& l : listeners) l.join();
    EXPECT_EQ(bad.load(), 0);
    // The last of the 400 titles must be the one left in force after all threads have ended.
    EXPECT_EQ(v1At(newestStampPosition), "StreamTitle='title 399';");
}

}  // namespace
