// The decoder of chunked reply bodies: well-formed bodies cut at every byte,
// the end at the last chunk, and the framings that break a body off.

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "relay/chunkedDecoder.h"

namespace {

// Decodes the pieces one after another, each in place as a socket read is.
std::string feed(chunkedDecoder& d, const std::vector<std::string>& pieces) {
    std::string out;
    for (const std::string& p : pieces) {
        std::vector<uint8_t> block(p.begin(), p.end());
        const size_t n = d.decode(block.data(), block.size());
        EXPECT_LE(n, block.size());
        out.append(reinterpret_cast<const char*>(block.data()), n);
    }
    return out;
}

std::string chunked(const std::string& body, const std::vector<size_t>& sizes, const char* extension = "") {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    size_t at = 0;
    for (size_t i = 0; at < body.size(); ++i) {
        const size_t n = std::min(sizes[i % sizes.size()], body.size() - at);
        std::string digits;
        for (size_t v = n; v; v >>= 4) digits.insert(digits.begin(), hex[v & 15]);
        out += digits + extension + "\r\n" + body.substr(at, n) + "\r\n";
        at += n;
    }
    return out + "0\r\n\r\n";
}

TEST(ChunkedDecoder, Bodies) {
    const std::string longExtension = "5;" + std::string(1020, 'x') + "\r\nhello\r\n0\r\n";  // 1024 with CR LF
    struct {
        const char* name;
        std::string input;
        std::string body;
        bool ended, failed;
        std::string error;
    } cases[] = {
        {"OneChunk", "5\r\nhello\r\n0\r\n\r\n", "hello", true, false, ""},
        {"UpperCaseHex", "A\r\n0123456789\r\n0\r\n\r\n", "0123456789", true, false, ""},
        {"Extensions", "5;name=value\r\nhello\r\n1 ;x\r\n!\r\n0;last\r\n\r\n", "hello!", true, false, ""},
        {"BareLineFeeds", "5\nhello\n0\n\n", "hello", true, false, ""},
        {"TrailersAndAfterAreNotRead", "3\r\nabc\r\n0\r\nX-Trailer: 5\r\n\r\n5\r\nextra\r\n", "abc", true, false,
         ""},
        {"ChunkStillArriving", "ffffffff\r\nabc", "abc", false, false, ""},
        {"SizeLineOfTheLongestLength", longExtension, "hello", true, false, ""},
        {"NotHexadecimal", "3\r\nabc\r\nzz\r\nmore", "abc", false, true,
         "Bad chunked reply: chunk size [zz] is not hexadecimal"},
        {"Signed", "+5\r\nhello\r\n", "", false, true, "Bad chunked reply: chunk size [+5] is not hexadecimal"},
        {"EmptySizeLine", "\r\n", "", false, true, "Bad chunked reply: chunk size [] is not hexadecimal"},
        {"Overflow", "10000000000000000\r\n", "", false, true,
         "Bad chunked reply: chunk size [10000000000000000] overflows"},
        {"ControlByteInExtension", "5;a=\x01\r\nhello\r\n", "", false, true,
         "Bad chunked reply: control byte in a chunk extension"},
        {"LoneCarriageReturnInExtension", "5;a\rb\r\nhello\r\n", "", false, true,
         "Bad chunked reply: control byte in a chunk extension"},
        {"ControlByteAfterDigits", "5\x01\r\nhello\r\n", "", false, true,
         "Bad chunked reply: chunk size [5\\x01] is not hexadecimal"},
        {"DataRunsPastItsSize", "3\r\nabcd\r\n", "abc", false, true,
         "Bad chunked reply: chunk data not followed by CR LF"},
        {"SizeLineTooLong", "5;" + std::string(1021, 'x') + "\r\nhello\r\n", "", false, true,
         "Bad chunked reply: chunk size line longer than 1024 bytes"},
        {"SizeLineWithoutEnd", std::string(2000, '1'), "", false, true,
         "Bad chunked reply: chunk size line longer than 1024 bytes"},
    };
    for (const auto& c : cases) {
        chunkedDecoder d;
        EXPECT_EQ(feed(d, {c.input}), c.body) << c.name;
        EXPECT_EQ(d.ended(), c.ended) << c.name;
        EXPECT_EQ(d.failed(), c.failed) << c.name;
        EXPECT_EQ(d.error(), c.error) << c.name;
        // An ended or failed body takes nothing more.
        if (c.ended || c.failed) {
            EXPECT_EQ(feed(d, {"5\r\nhello\r\n"}), "") << c.name;
        }
    }
}

TEST(ChunkedDecoder, EveryCutOfTheBytes) {
    std::string body;
    for (int i = 0; i < 300; ++i) body += static_cast<char>(i * 7);
    const std::string input = chunked(body, {1, 16, 2, 255, 3}, ";ext=1");
    // In two blocks cut at every byte, between a CR and its LF among them,
    // and a byte a block.
    for (size_t cut = 0; cut <= input.size(); ++cut) {
        chunkedDecoder d;
        EXPECT_EQ(feed(d, {input.substr(0, cut), input.substr(cut)}), body) << "cut at " << cut;
        EXPECT_TRUE(d.ended()) << "cut at " << cut;
    }
    chunkedDecoder d;
    std::vector<std::string> bytes;
    for (char c : input) bytes.emplace_back(1, c);
    EXPECT_EQ(feed(d, bytes), body);
    EXPECT_TRUE(d.ended());
}

TEST(ChunkedDecoder, RandomChunksInRandomBlocks) {
    const unsigned seed = 4242;
    std::printf("chunk and block sizes from seed %u\n", seed);
    std::mt19937 rng(seed);
    std::string body;
    for (int i = 0; i < 200000; ++i) body += static_cast<char>(rng());
    for (int round = 0; round < 20; ++round) {
        std::vector<size_t> sizes;
        for (int i = 0; i < 64; ++i) sizes.push_back(1 + rng() % (round % 2 ? 20 : 20000));
        const std::string input = chunked(body, sizes);
        std::vector<std::string> blocks;
        for (size_t at = 0; at < input.size();) {
            const size_t n = 1 + rng() % 9000;
            blocks.push_back(input.substr(at, n));
            at += n;
        }
        chunkedDecoder d;
        ASSERT_EQ(feed(d, blocks), body) << "round " << round;
        EXPECT_TRUE(d.ended()) << "round " << round;
    }
}

}  // namespace
