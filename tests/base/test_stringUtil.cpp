/*
 * Pins down the byte string type and the text helpers built on it, from ordering and copying to
 * splitting, Base64 and the throwing helpers. Each test builds its own input and compares the
 * result with a literal, so tests share no state and need no order. The inputs lean towards edges:
 * empty text, bytes above 0x7F, embedded NULs and separators that are missing or doubled.
 */
#include <gtest/gtest.h>

#include <map>

#include "base/stringUtil.h"

using uniString::utf8;

TEST(Utf8, OrdersByUnsignedBytesShorterFirst) {
    // Where char is signed, 0xC3 is negative and would sort before 'z' (0x7A), so bytes must be
    // compared as unsigned.
    EXPECT_LT(utf8("z"), utf8("\xC3"));
    EXPECT_LT(utf8("ab"), utf8("abc"));
    EXPECT_EQ(utf8("abc"), utf8("abc"));
    // The length 3 carries the text past the embedded NUL; a comparison ending there would call
    // both equal.
    EXPECT_NE(utf8("a\0b", 3), utf8("a\0c", 3));
    std::map<utf8, int> m{{utf8("\xFF"), 2}, {utf8("a"), 1}};
    EXPECT_EQ(m.begin()->second, 1);
}

TEST(Utf8, CopiesAreIndependent) {
    utf8 a("hello");
    utf8 b = a;
    b[0] = 'j';
    EXPECT_EQ(a, utf8("hello"));
    EXPECT_EQ(b, utf8("jello"));
    EXPECT_EQ((utf8("a") + "b" + std::string("c") + utf8("d")).toStdString(), "abcd");
    EXPECT_EQ(("x" + utf8("y")).toStdString(), "xy");
}

TEST(StringUtil, NumbersToText) {
    EXPECT_EQ(stringUtil::tos(-1), "-1");
    EXPECT_EQ(stringUtil::tos(4294967295u), "4294967295");
    EXPECT_EQ(stringUtil::tos(true), "1");
    EXPECT_EQ(stringUtil::tos(false), "0");
    EXPECT_EQ(stringUtil::tos(18446744073709551615ull), "18446744073709551615");
    EXPECT_EQ(stringUtil::tohex(0u), "0");
    EXPECT_EQ(stringUtil::tohex(0xABCDu), "abcd");
    EXPECT_EQ(stringUtil::tohex(static_cast<unsigned short>(255)), "ff");
}

TEST(StringUtil, StripAndCase) {
    struct Case { const char* in; const char* out; } cases[] = {
        {" \tx y\r\n", "x y"}, {"   ", ""}, {"", ""}, {"\xA0x", "\xA0x"}, {"x", "x"},
    };
    for (auto& c : cases) EXPECT_EQ(stringUtil::stripWhitespace(utf8(c.in)), utf8(c.out)) << c.in;
    // Only ASCII letters change: C3 84 is a capital letter in UTF-8 and must keep both bytes.
    EXPECT_EQ(stringUtil::toLower(utf8("\xC3\x84" "B")), utf8("\xC3\x84" "b"));
    EXPECT_TRUE(stringUtil::equalsIgnoreCase("YES", "yes"));
    EXPECT_FALSE(stringUtil::equalsIgnoreCase("yes", "yes "));
    // Byte 0xA0 sign-extended to 32 bits gives this value, which must not count as a space.
    EXPECT_FALSE(stringUtil::isSpaceChar(0xFFFFFFA0u));
}

TEST(StringUtil, SplittingAndPaths) {
    using V = std::vector<std::string>;
    EXPECT_EQ(stringUtil::tokenize(std::string(""), '_'), V{});
    EXPECT_EQ(stringUtil::tokenize(std::string("name_12"), '_'), (V{"name", "12"}));
    // Empty pieces are dropped, so leading, doubled and trailing separators add nothing.
    EXPECT_EQ(stringUtil::tokenize(std::string("_a__b_"), '_'), (V{"a", "b"}));
    EXPECT_EQ(stringUtil::tokenize(utf8("a//b/"), '/').size(), 2u);
    EXPECT_EQ(stringUtil::afterLast("server.conf", "."), "conf");
    EXPECT_EQ(stringUtil::afterLast("conf", "."), "");
    EXPECT_EQ(stringUtil::afterLast("a.b.c", "."), "c");
    EXPECT_EQ(stringUtil::directoryOf("/etc/radio/server.conf"), utf8("/etc/radio/"));
    EXPECT_EQ(stringUtil::directoryOf("server.conf"), utf8(""));
    EXPECT_EQ(stringUtil::directoryOf("/"), utf8("/"));
    EXPECT_EQ(stringUtil::textBeforeLast("/tmp/a.b/log.txt", "."), utf8("/tmp/a.b/log"));
    EXPECT_EQ(stringUtil::textBeforeLast("log", "."), utf8("log"));
    EXPECT_EQ(stringUtil::textBeforeLast("log", ""), utf8("log"));
    // A separator longer than the text cannot occur in it, so the text comes back whole.
    EXPECT_EQ(stringUtil::textBeforeLast("a", "abc"), utf8("a"));
}

TEST(StringUtil, Base64) {
    EXPECT_EQ(base64Encode(utf8("abc")), utf8("YWJj"));
    EXPECT_EQ(base64Encode(utf8("ab")), utf8("YWI="));
    EXPECT_EQ(base64Encode(utf8("a")), utf8("YQ=="));
    EXPECT_EQ(base64Encode(utf8("")), utf8(""));
    // The first six bytes fill two groups; 80 FF is left and splits into 32, 15 and 60, giving
    // "gP8" and one pad.
    EXPECT_EQ(base64Encode(utf8("admin:\x80\xFF")), utf8("YWRtaW46gP8="));
}

TEST(StringUtil, ThrowHelpers) {
    EXPECT_THROW(throwRuntimeError(std::string("x")), std::runtime_error);
    EXPECT_THROW(throwTaggedError("x"), tagged_error);
    try {
        throwRuntimeError(utf8("boom"));
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "boom");
    }
}
