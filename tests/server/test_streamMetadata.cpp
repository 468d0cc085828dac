#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/streamMetadata.h"

namespace {

using store = stampStore<std::string>;

std::string at(store& s, uint32_t writePos, uint32_t ringSize, uint32_t position) {
    std::string out = "(none)";
    s.lookup(writePos, ringSize, position, out);
    return out;
}

TEST(StampStore, ReaderGetsStampAtOrBeforeItsPosition) {
    const uint32_t ring = 1048576;
    store s;
    s.add(1000, ring, "first");
    s.add(101000, ring, "second");  // 100 kB of audio later
    struct Case { uint32_t reader; const char* want; } cases[] = {
        {999, "(none)"},    // behind the first stamp
        {1000, "first"},    // exactly at it
        {100999, "first"},  // one byte before the update
        {101000, "second"}, // at the update
        {newestStampPosition, "second"},
    };
    for (const auto& c : cases) EXPECT_EQ(at(s, 101000, ring, c.reader), c.want) << c.reader;
    // A write further on does not change what a reader at a position gets.
    EXPECT_EQ(at(s, 120000, ring, 100999), "first");
    EXPECT_EQ(at(s, 120000, ring, 110000), "second");
}

// A reader that remembers its look-up skips the next ones while the answer
// holds; it must never keep an answer past a stamp, a new stamp, a clear or
// a step back, across the wrap too.
TEST(StampStore, MarkHoldsUntilTheNextStampOrAChange) {
    const uint32_t ring = 65536;
    for (const uint32_t base : {1000u, 0xFFFFFF00u}) {
        store s;
        s.add(base, ring, "first");
        s.add(base + 500, ring, "second");
        const uint32_t w = base + 800;
        std::string out;
        stampMark mark;
        EXPECT_FALSE(s.sameAs(mark, base + 100)) << "an empty mark holds nothing";
        ASSERT_TRUE(s.lookup(w, ring, base + 100, out, mark));
        EXPECT_EQ(out, "first");
        struct Case { uint32_t reader; bool holds; } cases[] = {
            {base + 100, true}, {base + 499, true}, {base + 500, false}, {base + 700, false}, {base + 99, false},
        };
        for (const auto& c : cases) EXPECT_EQ(s.sameAs(mark, c.reader), c.holds) << std::hex << base << " " << c.reader;
        // Past the last stamp the answer holds until something changes.
        ASSERT_TRUE(s.lookup(w, ring, base + 600, out, mark));
        EXPECT_EQ(out, "second");
        EXPECT_TRUE(s.sameAs(mark, base + 790));
        s.add(w, ring, "third");
        EXPECT_FALSE(s.sameAs(mark, base + 790)) << "a new stamp ends it";
        ASSERT_TRUE(s.lookup(w, ring, base + 700, out, mark));
        s.clear();
        EXPECT_FALSE(s.sameAs(mark, base + 700)) << "a clear ends it";
        // Before every stamp: nothing, until the first one.
        s.add(base + 500, ring, "again");
        EXPECT_FALSE(s.lookup(w, ring, base + 100, out, mark));
        EXPECT_TRUE(s.sameAs(mark, base + 499));
        EXPECT_FALSE(s.sameAs(mark, base + 500));
    }
}

TEST(StampStore, EmptyStoreGivesNothing) {
    store s;
    EXPECT_EQ(at(s, 0, 65536, 0), "(none)");
    EXPECT_EQ(at(s, 0, 65536, newestStampPosition), "(none)");
}

TEST(StampStore, LookupAcrossTheWrap) {
    const uint32_t ring = 65536;
    store s;
    s.add(0xFFFFFF00u, ring, "before wrap");
    EXPECT_EQ(at(s, 0x00000200u, ring, 0x00000100u), "before wrap");
    s.add(0x00000180u, ring, "after wrap");
    struct Case { uint32_t reader; const char* want; } cases[] = {
        {0xFFFFFEFFu, "(none)"},
        {0xFFFFFF00u, "before wrap"},
        {0x00000100u, "before wrap"},
        {0x0000017Fu, "before wrap"},
        {0x00000180u, "after wrap"},
    };
    for (const auto& c : cases) EXPECT_EQ(at(s, 0x00000200u, ring, c.reader), c.want) << c.reader;
}

TEST(StampStore, KeepsLastRingPlusTheStampInForceAtItsStart) {
    const uint32_t ring = 1000;
    store s;
    for (uint32_t p : {0u, 300u, 600u, 900u, 1200u, 1500u, 1800u}) s.add(p, ring, std::to_string(p));
    // Window at 1800 is [800, 1800]: 900 onward lie within; 600 was in force at 800.
    EXPECT_EQ(s.positions().size(), 5u);
    struct Case { uint32_t reader; const char* want; } cases[] = {
        {800, "600"}, {899, "600"}, {900, "900"}, {1799, "1500"}, {1800, "1800"},
    };
    for (const auto& c : cases) EXPECT_EQ(at(s, 1800, ring, c.reader), c.want) << c.reader;
}

TEST(StampStore, OneStampSurvivesAnyAmountOfAudio) {
    const uint32_t ring = 65536;
    store s;
    s.add(10, ring, "only");
    // A lookup every so often as listeners read: across 2^32 and more, the
    // stamp stays in force and never reads as lying ahead of a reader.
    uint32_t w = 10;
    for (int i = 0; i < 12; ++i) {
        w += 0x60000000u;
        EXPECT_EQ(at(s, w, ring, w - 100), "only") << i;
    }
    s.add(w, ring, "next");
    EXPECT_EQ(at(s, w, ring, w - 1), "only");
    EXPECT_EQ(at(s, w, ring, w), "next");
    EXPECT_EQ(s.positions().size(), 2u);
}

TEST(StampStore, SamePositionNewestWins) {
    store s;
    s.add(500, 65536, "a");
    s.add(500, 65536, "b");
    EXPECT_EQ(at(s, 500, 65536, 500), "b");
    // No reader can see the replaced one, so it does not stay.
    EXPECT_EQ(s.positions().size(), 1u);
}

TEST(StampStore, StampsWithoutAudioBetweenThemStayBounded) {
    const uint32_t ring = 65536;
    store s;
    for (uint32_t i = 0; i < 10000; ++i) s.add(i, ring, std::to_string(i));
    const auto kept = s.positions();
    ASSERT_EQ(kept.size(), store::maxStamps);
    // The oldest went first: the newest ones are all still there.
    EXPECT_EQ(kept.front(), 10000u - store::maxStamps);
    EXPECT_EQ(at(s, 9999, ring, 9999), "9999");
    EXPECT_EQ(at(s, 9999, ring, 9990), "9990");
}

TEST(StreamMetadataStores, ArtworkSetAndCleared) {
    streamMetadata m;
    m.streamArtwork.set(100, 65536, {9, 9});
    m.playingArtwork.set(200, 65536, {7});
    frameBytes out;
    EXPECT_TRUE(m.streamArtwork.lookup(300, 65536, newestStampPosition, out));
    EXPECT_EQ(out, (frameBytes{9, 9}));
    EXPECT_FALSE(m.playingArtwork.lookup(300, 65536, 150, out));
    EXPECT_EQ(m.playingArtwork.latest(), (frameBytes{7}));

    m.playingArtwork.clear();
    EXPECT_TRUE(m.playingArtwork.latest().empty());
    EXPECT_FALSE(m.playingArtwork.lookup(300, 65536, newestStampPosition, out));
    EXPECT_TRUE(m.streamArtwork.lookup(300, 65536, 250, out));

    m.v1Metadata.add(100, 65536, {"StreamTitle='x';", ""});
    m.clear();
    v1MetadataStamp v1;
    EXPECT_FALSE(m.v1Metadata.lookup(300, 65536, newestStampPosition, v1));
    EXPECT_FALSE(m.streamArtwork.lookup(300, 65536, newestStampPosition, out));
}

}  // namespace
