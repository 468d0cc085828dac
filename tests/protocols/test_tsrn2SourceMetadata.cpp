// Reassembly of multi-part metadata: order, restarts, malformed heads and the
// bounds that keep one connection from holding unbounded memory.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocols/protocol_tsrn2SourceMetadata.h"

namespace {

using st = tsrnMetadataAssembler::status;

std::vector<uint8_t> part(unsigned span, unsigned index, const std::string& body, unsigned id = 1) {
    // Sized once: gcc 12 misreads an insert after a six-byte list as an overrun.
    std::vector<uint8_t> p(6 + body.size());
    const uint8_t head[6] = {uint8_t(id >> 8),    uint8_t(id),         uint8_t(span >> 8),
                             uint8_t(span),       uint8_t(index >> 8), uint8_t(index)};
    std::copy(std::begin(head), std::end(head), p.begin());
    std::copy(body.begin(), body.end(), p.begin() + 6);
    return p;
}

std::string text(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

struct step {
    unsigned span, index;
    std::string body;
};

TEST(Tsrn2SourceMetadata, PartsInAnyOrderGiveOneWhole) {
    struct {
        const char* name;
        std::vector<step> steps;
        std::string whole;  // after the last step
    } cases[] = {
        {"InOrder", {{3, 1, "ab"}, {3, 2, "cd"}, {3, 3, "ef"}}, "abcdef"},
        {"LastFirst", {{3, 3, "ef"}, {3, 1, "ab"}, {3, 2, "cd"}}, "abcdef"},
        {"OnePart", {{1, 1, "whole"}}, "whole"},
        {"EmptyWhole", {{1, 1, ""}}, ""},
        // A repeated part starts the collection afresh with that copy.
        {"DuplicateRestarts", {{2, 1, "old"}, {2, 1, "new"}, {2, 2, "!"}}, "new!"},
        // A new part count drops what was collected under the old one.
        {"SpanChangeRestarts", {{3, 1, "x"}, {3, 2, "y"}, {2, 2, "B"}, {2, 1, "A"}}, "AB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tsrnMetadataAssembler a;
        tsrnMetadataAssembler::outcome o;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const auto p = part(c.steps[i].span, c.steps[i].index, c.steps[i].body);
            o = a.add(0x3902, p.data(), p.size());
            if (i + 1 < c.steps.size()) {
                EXPECT_EQ(o.result, st::stored) << "step " << i;
            }
        }
        EXPECT_EQ(o.result, st::complete);
        EXPECT_EQ(text(o.whole), c.whole);
        EXPECT_EQ(a.entries(), 0u);
        EXPECT_EQ(a.heldBytes(), 0u);
    }
}

TEST(Tsrn2SourceMetadata, RestartsAreReported) {
    tsrnMetadataAssembler a;
    auto p = part(3, 1, "x");
    auto o = a.add(0x3000, p.data(), p.size());
    EXPECT_TRUE(o.spanReset);  // a new entry counts as a change from 0
    EXPECT_EQ(o.oldSpan, 0u);
    p = part(2, 1, "y");
    o = a.add(0x3000, p.data(), p.size());
    EXPECT_TRUE(o.spanReset);
    EXPECT_EQ(o.oldSpan, 3u);
    EXPECT_FALSE(o.duplicateReset);
    o = a.add(0x3000, p.data(), p.size());
    EXPECT_FALSE(o.spanReset);
    EXPECT_TRUE(o.duplicateReset);
    EXPECT_EQ(a.heldBytes(), 1u);
}

TEST(Tsrn2SourceMetadata, MalformedFramesLeaveTheEntryAlone) {
    struct {
        const char* name;
        std::vector<uint8_t> payload;
        st result;
    } cases[] = {
        {"FiveBytes", {0, 1, 0, 1, 0}, st::tooSmall},
        {"IndexZero", part(3, 0, "z"), st::badHead},
        {"IndexAboveSpan", part(2, 3, "z"), st::badHead},
        {"SpanZero", part(0, 1, "z"), st::badHead},
        {"Span33", part(33, 1, "z"), st::badHead},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tsrnMetadataAssembler a;
        const auto first = part(2, 1, "a");
        a.add(0x3902, first.data(), first.size());
        EXPECT_EQ(a.add(0x3902, c.payload.data(), c.payload.size()).result, c.result);
        const auto second = part(2, 2, "b");
        const auto o = a.add(0x3902, second.data(), second.size());
        EXPECT_EQ(o.result, st::complete);
        EXPECT_EQ(text(o.whole), "ab");
    }
}

TEST(Tsrn2SourceMetadata, TypesAreCollectedApart) {
    tsrnMetadataAssembler a;
    const auto t1 = part(2, 1, "title-");
    const auto art = part(1, 1, "image");
    a.add(0x3902, t1.data(), t1.size());
    const auto o = a.add(0x4000, art.data(), art.size());
    EXPECT_EQ(o.result, st::complete);
    EXPECT_EQ(text(o.whole), "image");
    const auto t2 = part(2, 2, "end");
    EXPECT_EQ(text(a.add(0x3902, t2.data(), t2.size()).whole), "title-end");
}

TEST(Tsrn2SourceMetadata, EntriesAndBytesStayBounded) {
    tsrnMetadataAssembler a;
    const std::string big(16371, 'x');  // the largest part a frame can carry
    size_t evicted = 0;
    for (unsigned t = 0x3000; t < 0x3000 + 200; ++t)
        for (unsigned i = 1; i <= 31; ++i) {
            const auto p = part(32, i, big);
            evicted += a.add(static_cast<uint16_t>(t), p.data(), p.size()).evicted;
            ASSERT_LE(a.entries(), tsrnMetadataAssembler::maxEntries);
            ASSERT_LE(a.heldBytes(), tsrnMetadataAssembler::maxHeldBytes);
        }
    EXPECT_GT(evicted, 0u);
    // The newest type was kept whole enough to finish.
    const auto last = part(32, 32, "!");
    const auto o = a.add(0x3000 + 199, last.data(), last.size());
    EXPECT_EQ(o.result, st::complete);
    EXPECT_EQ(o.whole.size(), 31 * big.size() + 1);
}

TEST(Tsrn2SourceMetadata, OldestEntryGoesFirst) {
    tsrnMetadataAssembler a;
    for (unsigned t = 0; t < tsrnMetadataAssembler::maxEntries; ++t) {
        const auto p = part(2, 1, "a");
        a.add(static_cast<uint16_t>(0x3000 + t), p.data(), p.size());
    }
    // Touch the oldest so that the second oldest is the one dropped.
    const auto again = part(3, 1, "b");
    a.add(0x3000, again.data(), again.size());
    const auto extra = part(2, 1, "c");
    EXPECT_EQ(a.add(0x3100, extra.data(), extra.size()).evicted, 1u);
    const auto end0 = part(3, 2, "c");
    EXPECT_EQ(a.add(0x3000, end0.data(), end0.size()).result, st::stored);
    const auto end1 = part(2, 2, "z");
    const auto o = a.add(0x3001, end1.data(), end1.size());
    EXPECT_EQ(o.result, st::stored) << "the dropped entry starts over";
}

}  // namespace
