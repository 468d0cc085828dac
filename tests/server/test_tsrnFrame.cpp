/*
 * Checks the byte layout of 0x5A frames, the cutting of long data into frames and multi-part
 * messages, their joining, and the XTEA hex decipher. Forming tests write into a vector or buffer,
 * then compare raw bytes or walk the result with parseFrames, which hands back type and payload
 * for rejoining against the source data. The decipher tests run the other way: encipherToHex makes
 * the input from known text and decipher must return that text. The tests share helpers but no
 * state, so their order does not matter.
 */
#include "server/tsrnFrame.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Gives a repeatable pattern: 3, 10, 17 and so on, modulo 256. Neighbouring bytes always differ,
// so data copied from one byte too early or too late fails the comparison.
std::vector<uint8_t> bytes(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + 3);
    return v;
}

struct frame {
    unsigned type;
    std::vector<uint8_t> payload;
};

// Walks a byte vector of frames, checking every sync and trailing byte.
std::vector<frame> parseFrames(const std::vector<uint8_t>& v) {
    std::vector<frame> out;
    size_t at = 0;
    while (at < v.size()) {
        // Seven bytes is the smallest whole frame: a six-byte head and the trailing zero, with no
        // payload between them.
        EXPECT_GE(v.size() - at, 7u);
        EXPECT_EQ(v[at], 0x5A);
        EXPECT_EQ(v[at + 1], 0x00);
        const unsigned len = tsrnFramePayloadLength(&v[at]);
        EXPECT_LE(at + 7 + len, v.size());
        EXPECT_EQ(v[at + 6 + len], 0x00);
        out.push_back({tsrnFrameType(&v[at]), std::vector<uint8_t>(v.begin() + at + 6, v.begin() + at + 6 + len)});
        // Steps over head, payload and trailing zero. A 250-byte payload moves the position by
        // 257, to where the next sync byte must stand.
        at += 7 + len;
    }
    return out;
}

TEST(TsrnFrame, FormMessageLayoutAndLimit) {
    std::vector<uint8_t> out = {0xEE};  // appends after what is there
    const uint8_t text[] = "2.1";
    // The length 4 counts the string's own NUL, so the expected bytes end in two zeros: the last
    // payload byte, then the frame's trailing byte.
    formMessage(text, 4, MSG_CIPHER, out);
    const std::vector<uint8_t> want = {0xEE, 0x5A, 0x00, 0x10, 0x09, 0x00, 0x04, '2', '.', '1', 0x00, 0x00};
    EXPECT_EQ(out, want);

    auto big = bytes(tsrn::maxPayloadSize + 1);
    std::vector<uint8_t> full;
    formMessage(big.data(), tsrn::maxPayloadSize, MSG_MP3_DATA, full);
    // The largest payload is 16377 bytes, and the 7 bytes around it bring the frame to exactly
    // 16384.
    EXPECT_EQ(full.size(), 16384u);
    std::vector<uint8_t> none;
    try {
        formMessage(big.data(), tsrn::maxPayloadSize + 1, MSG_MP3_DATA, none);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "formMessage message payload 16378 is too big");
    }
    // The size check must come before anything is appended: a refused message leaves the output as
    // it was.
    EXPECT_TRUE(none.empty());
}

TEST(TsrnFrame, FormFrameIntoBufferCutsAndReportsRest) {
    auto data = bytes(20000);
    struct caseRow {
        const char* what;
        unsigned length, maxPayload, bufSize;
        // The return value is the count of source bytes not yet framed. With a 107-byte buffer, 7
        // bytes go to the frame and 100 to the payload, so 900 of 1000 are left.
        unsigned wantLeft;
        int wantPayload;  // -1: nothing written
    };
    const caseRow cases[] = {
        {"cut to the largest payload", 20000, 16377, 16384, 3623, 16377},
        {"cut to the stream's payload", 1000, 256, 16384, 744, 256},
        {"cut to the buffer", 1000, 16377, 107, 900, 100},
        {"fits whole", 10, 16377, 16384, 0, 10},
        {"empty payload makes an empty frame", 0, 16377, 16384, 0, 0},
        {"buffer of 7 bytes takes nothing", 10, 16377, 7, 10, -1},
        {"maximum payload 0 takes nothing", 10, 0, 16384, 10, -1},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> buf(16384 + 16, 0xCC);  // room to see an overrun
        const unsigned left = tsrnFormFrame(data.data(), c.length, c.maxPayload, MSG_MP3_DATA, buf.data(), c.bufSize);
        EXPECT_EQ(left, c.wantLeft) << c.what;
        if (c.wantPayload < 0) {
            // The buffer was filled with 0xCC, so an unchanged first byte shows that no sync byte
            // was written.
            EXPECT_EQ(buf[0], 0xCC) << c.what;
            continue;
        }
        const unsigned n = static_cast<unsigned>(c.wantPayload);
        EXPECT_EQ(tsrnFramePayloadLength(buf.data()), n) << c.what;
        EXPECT_EQ(tsrnFrameType(buf.data()), 0x7000u) << c.what;
        EXPECT_TRUE(std::equal(data.begin(), data.begin() + n, buf.begin() + 6)) << c.what;
        EXPECT_EQ(buf[6 + n], 0x00) << c.what;
        EXPECT_EQ(buf[7 + n], 0xCC) << c.what << ": wrote past the frame";
    }
}

TEST(TsrnFrame, AppendFrameLoopFramesEverything) {
    auto data = bytes(5000);
    std::vector<uint8_t> out;
    // Counts down what is still to be framed; the source pointer is worked out from it as size
    // minus left. 5000 bytes at 1024 a frame leave 3976, 2952, 1928, 904 and then 0. The loop ends
    // only because each call takes something, which needs a maximum payload above 0.
    unsigned left = static_cast<unsigned>(data.size());
    while (left) left = tsrnAppendFrame(data.data() + (data.size() - left), left, 1024, MSG_OGG_DATA, out);
    std::vector<uint8_t> joined;
    for (const auto& f : parseFrames(out)) {
        EXPECT_EQ(f.type, 0x8004u);
        EXPECT_LE(f.payload.size(), 1024u);
        joined.insert(joined.end(), f.payload.begin(), f.payload.end());
    }
    EXPECT_EQ(joined, data);

    std::vector<uint8_t> none;
    // With no payload allowed, the whole length comes back as left over and the output stays
    // empty.
    EXPECT_EQ(tsrnAppendFrame(data.data(), 10, 0, MSG_OGG_DATA, none), 10u);
    EXPECT_TRUE(none.empty());
}

TEST(TsrnFrame, MultiPartMessagesReassemble) {
    struct caseRow {
        // Each part spends 6 payload bytes on its own head, so a maximum of 256 carries 250 data
        // bytes: 1000 bytes fill 4 parts, and 1001 need a fifth holding 1 byte. A maximum of 7
        // carries one byte a part, which takes the part count to 40000, above the signed 16-bit
        // range.
        unsigned length, maxPayload, wantParts, wantLastData;
    };
    const caseRow cases[] = {
        {1000, 256, 4, 250}, {1001, 256, 5, 1}, {1, 256, 1, 1}, {16371, 16377, 1, 16371}, {16372, 16377, 2, 1},
        {40000, 7, 40000, 1},
    };
    for (const auto& c : cases) {
        auto data = bytes(c.length);
        std::vector<uint8_t> out;
        formMultiPartMessage(data.data(), c.length, MSG_XML_METADATA, c.maxPayload, out, 0x0102);
        const auto frames = parseFrames(out);
        // Stops the test on a wrong count, since the code below uses frames.back(), which needs at
        // least one frame.
        ASSERT_EQ(frames.size(), c.wantParts) << c.length << "/" << c.maxPayload;
        std::vector<uint8_t> joined;
        for (size_t i = 0; i < frames.size(); ++i) {
            const auto& p = frames[i].payload;
            ASSERT_GE(p.size(), 6u);
            EXPECT_EQ(frames[i].type, 0x3902u);
            // The part head is three big-endian 16-bit numbers: the message id passed in, the
            // number of parts, and the part's index counted from 1.
            EXPECT_EQ((p[0] << 8) | p[1], 0x0102);
            EXPECT_EQ(unsigned((p[2] << 8) | p[3]), c.wantParts);
            EXPECT_EQ(unsigned((p[4] << 8) | p[5]), i + 1);
            joined.insert(joined.end(), p.begin() + 6, p.end());
        }
        EXPECT_EQ(frames.back().payload.size() - 6, c.wantLastData);
        EXPECT_EQ(joined, data);
    }

    std::vector<uint8_t> out;
    // Zero length produces no frame at all, not a part with an empty body.
    formMultiPartMessage(nullptr, 0, MSG_XML_METADATA, 256, out, 1);
    EXPECT_TRUE(out.empty());
    auto data = bytes(10);
    // 0 and 6 leave no room for data after the 6-byte part head, and 16378 is one more than a
    // frame can carry. Each must throw before touching the output.
    for (unsigned bad : {0u, 6u, 16378u}) EXPECT_THROW(formMultiPartMessage(data.data(), 10, 0x3902, bad, out, 1), std::runtime_error);
    EXPECT_TRUE(out.empty());
}

TEST(TsrnFrame, JoinedMessageComesBackWholeWhateverTheFrameOrder) {
    auto data = bytes(1000);
    std::vector<uint8_t> out;
    formMultiPartMessage(data.data(), 1000, MSG_XML_METADATA, 256, out, 7);
    const uniString::utf8 whole(data.data(), data.size());
    EXPECT_EQ(joinMultiPartMessage(out.data(), out.size()), whole);

    // The same frames last first: the part index puts them back.
    const auto frames = parseFrames(out);
    std::vector<uint8_t> reversed;
    // Each payload is framed again with its part head unchanged, so only the order of the frames
    // differs from the first buffer.
    for (auto it = frames.rbegin(); it != frames.rend(); ++it)
        formMessage(it->payload.data(), static_cast<unsigned>(it->payload.size()), it->type, reversed);
    EXPECT_EQ(joinMultiPartMessage(reversed.data(), reversed.size()), whole);

    // A torn last frame is left out; nothing at all gives nothing.
    EXPECT_EQ(joinMultiPartMessage(out.data(), out.size() - 1).size(), 750u);
    EXPECT_TRUE(joinMultiPartMessage(nullptr, 0).empty());
}

// The published XTEA encipher, kept here so the decipher is checked against
// an independent routine.
void xteaEncipher(uint32_t& v0, uint32_t& v1, const uint32_t k[4]) {
    uint32_t sum = 0;
    const uint32_t delta = 0x9E3779B9;
    for (int i = 0; i < 32; ++i) {
        // Both halves are changed in place and rely on unsigned 32-bit wraparound. The sum picks
        // the key word by its low two bits here, and by bits 11 and 12 after delta is added, so
        // the order of these three statements matters.
        v0 += (((v1 << 4) ^ (v1 >> 5)) + v1) ^ (sum + k[sum & 3]);
        sum += delta;
        v1 += (((v0 << 4) ^ (v0 >> 5)) + v0) ^ (sum + k[(sum >> 11) & 3]);
    }
}

std::string encipherToHex(const std::string& plain, const std::string& key) {
    uint8_t kb[16] = {};
    for (size_t i = 0; i < key.size() && i < 16; ++i) kb[i] = static_cast<uint8_t>(key[i]);
    uint32_t k[4];
    // Key words are read big-endian: "abcdef" gives 0x61626364, 0x65660000 and two zero words.
    for (int i = 0; i < 4; ++i) k[i] = (uint32_t(kb[4 * i]) << 24) | (kb[4 * i + 1] << 16) | (kb[4 * i + 2] << 8) | kb[4 * i + 3];
    // The cipher works on 8-byte blocks, so "admin" gets three zero bytes and comes out as 16 hex
    // digits.
    std::string padded = plain;
    while (padded.size() % 8) padded.push_back('\0');
    std::string hex;
    for (size_t at = 0; at < padded.size(); at += 8) {
        auto word = [&](size_t o) {
            return (uint32_t(uint8_t(padded[o])) << 24) | (uint32_t(uint8_t(padded[o + 1])) << 16) |
                   (uint32_t(uint8_t(padded[o + 2])) << 8) | uint32_t(uint8_t(padded[o + 3]));
        };
        uint32_t v0 = word(at), v1 = word(at + 4);
        xteaEncipher(v0, v1, k);
        // Sixteen digits for one block and the terminating NUL.
        char buf[17];
        std::snprintf(buf, sizeof buf, "%08x%08X", v0, v1);  // either case must read back
        hex += buf;
    }
    return hex;
}

uniString::utf8 decipher(const std::string& hex, const std::string& key) {
    // The key goes in with its real length, so padding a short key and ignoring bytes past 16 are
    // left to the routine under test.
    return xteaDecipherHex(hex.data(), hex.size(), reinterpret_cast<const uint8_t*>(key.data()), key.size());
}

TEST(TsrnFrame, WhatCanOpenAFrame) {
    struct {
        const char* what;
        std::vector<uint8_t> bytes;
        bool head;
    } cases[] = {
        {"nothing yet", {}, true},
        {"sync byte", {0x5A}, true},
        {"head arriving", {0x5A, 0x00, 0x70, 0x00, 0x40}, true},
        {"largest payload", {0x5A, 0x00, 0x70, 0x00, 0x3F, 0xF9}, true},
        {"empty payload", {0x5A, 0x00, 0x70, 0x00, 0x00, 0x00}, true},
        {"wrong sync byte", {0x33}, false},
        {"second byte not zero", {0x5A, 0x01}, false},
        {"one byte past the largest payload", {0x5A, 0x00, 0x70, 0x00, 0x3F, 0xFA}, false},
        // A head cut after its type, the next frame's head read as its length.
        {"cut head", {0x5A, 0x00, 0x70, 0x00, 0x5A, 0x00}, false},
    };
    // A prefix passes while it can still grow into a valid head. The length is judged only when
    // both its bytes are there, so 0x40 alone passes. 0x3FF9 is 16377 and fits, 0x3FFA is one too
    // many, and 0x5A00 reads as 23040.
    for (const auto& c : cases) EXPECT_EQ(tsrnCouldBeFrameHead(c.bytes.data(), c.bytes.size()), c.head) << c.what;
}

TEST(TsrnFrame, XteaDecipherUndoesEncipher) {
    struct caseRow {
        const char* plain;
        const char* key;
    };
    const caseRow cases[] = {
        {"admin", "abcdef"},                    // short key: zero-padded to 16
        {"password", "0123456789abcdef"},       // exactly one block
        {"a longer secret phrase!", "0123456789abcdefEXTRA"},  // key bytes past 16 ignored
        {"\xc3\xa9t\xc3\xa9", "k"},             // UTF-8 survives
    };
    for (const auto& c : cases) {
        const std::string hex = encipherToHex(c.plain, c.key);
        // The zero bytes added before enciphering must be gone from the result, or the shorter
        // texts would not compare equal.
        EXPECT_EQ(decipher(hex, c.key).toStdString(), c.plain) << c.plain;
    }
    // Key bytes past the 16th do not matter; a 6-byte key is those bytes and ten zeros.
    const std::string hex = encipherToHex("stream1", "0123456789abcdef");
    EXPECT_EQ(decipher(hex, "0123456789abcdefXYZ").toStdString(), "stream1");
    // The explicit length 10 keeps the zero bytes in the string, which would otherwise end at the
    // first one. Both keys fill out to the same 16 bytes.
    EXPECT_EQ(decipher(encipherToHex("user", std::string("abcdef\0\0\0\0", 10)), "abcdef").toStdString(), "user");
}

TEST(TsrnFrame, XteaDecipherPadsAndSkipsZeroBytesPerWord) {
    // A zero byte ends only its own word: "ab\0\0cd\0\0" gives "abcd".
    const std::string key = "secretkey";
    // The 8 bytes make one block of two words, each with two letters and two zeros, so the zeros
    // in the first word sit in front of real text.
    const std::string hex = encipherToHex(std::string("ab\0\0cd\0\0", 8), key);
    EXPECT_EQ(decipher(hex, key).toStdString(), "abcd");

    // Ten digits are read as one group with six '0' digits added.
    const std::string ten = "1234abcd56";
    EXPECT_EQ(decipher(ten, key), decipher(ten + "000000", key));

    // A character that is not a hex digit reads as 0, every time.
    const std::string bad = "zz34abcd5678ef01";
    EXPECT_EQ(decipher(bad, key), decipher("0034abcd5678ef01", key));
    EXPECT_EQ(decipher(bad, key), decipher(bad, key));
    EXPECT_TRUE(decipher("", key).empty());
}

}  // namespace
