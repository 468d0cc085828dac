/*
 * Feeds the two length parsers tables of valid and malformed text, checking both the verdict and
 * the output value. The parsers share a contract: the value is written on success only.
 */
#include <gtest/gtest.h>

#include "base/httpLengths.h"

using httpLengths::parseChunkSizeLine;
using httpLengths::parseContentLength;

TEST(HttpLengths, ContentLength) {
    // Digits only, with no sign, blank or prefix. The largest 64-bit value passes, and one more is
    // refused instead of wrapping to 0.
    struct Case {
        const char* text;
        bool ok;
        uint64_t value;
    } cases[] = {
        {"0", true, 0},
        {"1234", true, 1234},
        {"18446744073709551615", true, UINT64_MAX},
        {"18446744073709551616", false, 0},
        {"", false, 0},
        {"-1", false, 0},
        {"+1", false, 0},
        {" 1", false, 0},
        {"12abc", false, 0},
        {"abc", false, 0},
        {"0x10", false, 0},
    };
    for (const auto& c : cases) {
        // No row expects 777, so finding it afterwards proves that a refused text left the output
        // alone.
        uint64_t v = 777;
        EXPECT_EQ(parseContentLength(c.text, v), c.ok) << c.text;
        EXPECT_EQ(v, c.ok ? c.value : 777u) << c.text;
    }
}

TEST(HttpLengths, ChunkSizeLine) {
    // Sizes are hexadecimal in either case: "1a" is 16 + 10 = 26. Blanks may stand only between
    // the digits and a semicolon, so "a ;ext" passes while "a " fails.
    struct Case {
        const char* line;
        bool ok;
        uint64_t value;
    } cases[] = {
        {"0", true, 0},
        {"1a", true, 26},
        {"FF", true, 255},
        {"ffffffff", true, 0xffffffffu},
        {"ffffffffffffffff", true, UINT64_MAX},
        {"10000000000000000", false, 0},  // 17 digits
        {"80000000", true, 0x80000000u},
        {"a;name=value", true, 10},
        {"a ;ext", true, 10},
        {"a\t;ext", true, 10},
        {"", false, 0},
        {";ext", false, 0},
        {"-1", false, 0},
        {"+1", false, 0},
        {"zz", false, 0},
        {"1 2", false, 0},
        {"a ", false, 0},
        {" a", false, 0},
    };
    for (const auto& c : cases) {
        uint64_t v = 777;
        EXPECT_EQ(parseChunkSizeLine(c.line, v), c.ok) << c.line;
        EXPECT_EQ(v, c.ok ? c.value : 777u) << c.line;
    }
}
