/*
 * Compresses buffers and unpacks them again to compare with the input, both in one call
 * (compressData) and as a stream. The stream calls share one z_stream and run in the order start,
 * continue, finish, end. Each of the first three leaves its compressed bytes in the buffer it was
 * given, so the caller must save these before reusing the buffer.
 */
#include <gtest/gtest.h>
#include <time.h>

#include <random>

#include "base/gzipUtil.h"
#include "gunzip.h"

using uniString::utf8;

namespace {

// The fixed seed gives the same bytes on every run. Such data hardly compresses, which makes it
// the counterpart of repetitiveHtml.
std::string randomBytes(size_t n, unsigned seed) {
    std::mt19937 g(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(g());
    return s;
}

// Adds whole rows, so the result may be longer than n by less than one row.
std::string repetitiveHtml(size_t n) {
    std::string s;
    while (s.size() < n) s += "<tr><td class=\"x\">Listener</td><td>127.0.0.1</td></tr>\n";
    return s;
}

}  // namespace

TEST(Gzip, CompressDataKeepsOnlySmallerResults) {
    utf8 empty;
    EXPECT_FALSE(compressData(empty));
    EXPECT_TRUE(empty.empty());

    // A gzip header and trailer alone take 18 bytes, so 16 bytes can never get smaller; the buffer
    // must then stay as it was.
    const std::string small = randomBytes(16, 1);
    utf8 tiny(small);
    EXPECT_FALSE(compressData(tiny));
    EXPECT_EQ(tiny.toStdString(), small);

    const std::string html = repetitiveHtml(100000);
    utf8 page(html);
    ASSERT_TRUE(compressData(page));
    ASSERT_GE(page.size(), 3u);
    EXPECT_LT(page.size(), html.size());
    EXPECT_EQ(page[0], 0x1F);
    EXPECT_EQ(page[1], 0x8B);
    EXPECT_EQ(page[2], 8);
    EXPECT_EQ(gunzip(page.toStdString()), html);
}

// The pieces a caller writes out after each call form one gzip file.
TEST(Gzip, StreamPiecesConcatenateToOneGzipFile) {
    for (bool archive : {false, true}) {
        const std::string pieces[] = {repetitiveHtml(5000), "", "x", randomBytes(70000, 2), repetitiveHtml(40000)};
        z_stream s;
        std::string file, plain;
        // The first piece goes in with the start call, which is why the loop begins at 1.
        utf8 buf(pieces[0]);
        ASSERT_TRUE(compressDataStart(buf, &s, archive));
        file += buf.toStdString();
        plain += pieces[0];
        unsigned long total = buf.size();
        for (size_t i = 1; i < std::size(pieces); ++i) {
            buf = utf8(pieces[i]);
            // The count covers all output since the start, header included, not just this piece.
            total = compressDataCont(buf, &s);
            file += buf.toStdString();
            plain += pieces[i];
            // Everything so far was flushed.
            EXPECT_EQ(total, file.size()) << i;
        }
        // The buffer still holds the last piece's output, already appended to the file. Finish
        // must replace it with the closing bytes; taken as input, it would show up as extra text
        // after unpacking.
        compressDataFinish(buf, &s);
        EXPECT_FALSE(buf.empty());
        file += buf.toStdString();
        EXPECT_TRUE(compressDataEnd(&s));
        int members = 0;
        EXPECT_EQ(gunzip(file, &members), plain) << archive;
        // Several gzip members in a row could unpack to the same text, so the member count is what
        // shows a single one.
        EXPECT_EQ(members, 1);
    }
}

TEST(Gzip, ArchiveHeaderNamesTheLog) {
    z_stream s;
    utf8 buf("2013-11-29 18:04:59\tINFO\thello\n");
    const uint32_t before = static_cast<uint32_t>(time(nullptr));
    ASSERT_TRUE(compressDataStart(buf, &s, true));
    std::string file = buf.toStdString();
    compressDataFinish(buf, &s);
    file += buf.toStdString();
    compressDataEnd(&s);

    // Ten fixed header bytes, then two strings of 11 characters and a NUL each: the name starts at
    // 10 and the comment at 10 + 12 = 22.
    ASSERT_GT(file.size(), 10u + 24u);
    const auto* b = reinterpret_cast<const uint8_t*>(file.data());
    EXPECT_EQ(b[0], 0x1F);
    EXPECT_EQ(b[1], 0x8B);
    EXPECT_EQ(b[3], 0x01 | 0x08 | 0x10) << "FTEXT, FNAME, FCOMMENT";
    // The time is stored lowest byte first. The top byte is cast before the shift so that it
    // cannot run into the sign bit of an int.
    const uint32_t mtime = b[4] | (b[5] << 8) | (b[6] << 16) | (static_cast<uint32_t>(b[7]) << 24);
    EXPECT_GE(mtime, before);
    EXPECT_LE(mtime, before + 5);
    EXPECT_EQ(b[8], 2) << "level 9";
    EXPECT_EQ(b[9], 0);
    EXPECT_EQ(std::string(file.data() + 10), "mv_serv.log");
    EXPECT_EQ(std::string(file.data() + 22), "mv_serv.log");

    // Without archive mode: zlib's plain header.
    utf8 plain("abc");
    ASSERT_TRUE(compressDataStart(plain, &s, false));
    EXPECT_EQ(plain[3], 0);
    compressDataEnd(&s);
}

// Without a stream, start and end report false. Finish returns nothing, so only the unchanged
// buffer shows that it did no work.
TEST(Gzip, NullStreams) {
    utf8 buf("untouched");
    EXPECT_FALSE(compressDataStart(buf, nullptr, true));
    EXPECT_EQ(buf, utf8("untouched"));
    compressDataFinish(buf, nullptr);
    EXPECT_EQ(buf, utf8("untouched"));
    EXPECT_FALSE(compressDataEnd(nullptr));
}
