/*
 * Checks conversion between UTF-8, UTF-16, UTF-32 and Latin-1, and the XML escaping and cutting
 * that build on it. Most tests are tables whose rows give an input, options and the exact code
 * points, bytes or error text wanted, with a row name printed on failure. Strict decoding reports
 * the first bad unit by value and position, lenient decoding forgives only a cut-off ending, and a
 * separate decoder falls back to Latin-1. Several tests run two paths on one input, such as
 * decoding and validating, so that their rules cannot drift apart.
 */
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "base/unicode.h"
#include "base/xmlEscape.h"

using uniString::badUnicodeData;
using uniString::utf16;
using uniString::utf32;
using uniString::utf8;

namespace {

// Takes int so that values above 0x7F need no cast in the tables, and appends one by one so that a
// zero byte does not end the string.
std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int c : b) s.push_back(static_cast<char>(c));
    return s;
}

// Returns the message so that a table can compare it in full. Only badUnicodeData is caught;
// another exception type escapes and fails the test. The fallback text matches no expected
// message, so a call that wrongly succeeds is noticed.
std::string errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const badUnicodeData& e) {
        return e.what();
    }
    return "(no error)";
}

}  // namespace

TEST(Utf8Decoding, ValidInputTable) {
    // A lenient cut-off sequence yields the bits read so far: E2 gives 2, then 82 gives (2 << 6) |
    // 2 = 0x82. A lone C3 gives 3 in the same way.
    struct Case {
        const char* name;
        std::string in;
        bool lenient;
        std::vector<uint32_t> out;
    } cases[] = {
        {"ascii", "Az", false, {0x41, 0x7A}},
        {"byte order mark at start dropped", bytes({0xEF, 0xBB, 0xBF, 0x41}), false, {0x41}},
        {"byte order mark inside dropped", bytes({0x41, 0xEF, 0xBB, 0xBF, 0x42}), false, {0x41, 0x42}},
        {"two bytes", bytes({0xC3, 0xA9}), false, {0xE9}},
        {"three bytes", bytes({0xE2, 0x82, 0xAC}), false, {0x20AC}},
        {"four bytes", bytes({0xF0, 0x9F, 0x98, 0x80}), false, {0x1F600}},
        {"largest scalar value", bytes({0xF4, 0x8F, 0xBF, 0xBF}), false, {0x10FFFF}},
        {"last before the surrogates", bytes({0xED, 0x9F, 0xBF}), false, {0xD7FF}},
        {"first after the surrogates", bytes({0xEE, 0x80, 0x80}), false, {0xE000}},
        {"lenient truncated end keeps gathered bits", bytes({0xE2, 0x82}), true, {0x82}},
        {"lenient truncated after text", bytes({0x41, 0xC3}), true, {0x41, 0x03}},
        {"empty", "", false, {}},
    };
    for (const auto& c : cases) {
        utf32 u;
        u.assignUtf8(c.in, c.lenient);
        EXPECT_EQ(std::vector<uint32_t>(u.begin(), u.end()), c.out) << c.name;
        // validate must accept exactly what the decoder accepts in the same mode.
        EXPECT_NO_THROW(utf8(c.in).validate(c.lenient)) << c.name;
    }
}

TEST(Utf8Decoding, InvalidInputTable) {
    // Positions are hexadecimal byte offsets from 0: 26 letters and one C3 put the bad byte at
    // offset 27, shown as 1b. A byte that should have been a continuation is reported itself, as
    // 41 is after C3. When the sequence as a whole is not allowed, as with C0 AF, the lead byte
    // and its position are reported.
    struct Case {
        const char* name;
        std::string in;
        const char* error;
    } cases[] = {
        {"stray continuation", bytes({0x41, 0x80}), "Bad UTF-8 code (80) at position 1"},
        {"lead without continuation", bytes({0xC3, 0x41}), "Bad UTF-8 code (41) at position 1"},
        {"ff never valid", bytes({0xFF}), "Bad UTF-8 code (ff) at position 0"},
        {"truncated strict", bytes({0xE2, 0x82}), "Bad UTF-8 data. Ending sequence is incomplete"},
        {"position in hex", std::string(26, 'a') + bytes({0xC3}) + bytes({0xC3, 0xA9}),
         "Bad UTF-8 code (c3) at position 1b"},
        {"lead byte as continuation", std::string(25, 'a') + bytes({0xC3, 0xC3}),
         "Bad UTF-8 code (c3) at position 1a"},
        // Only the shortest form of a scalar value is UTF-8.
        {"over-long slash", bytes({0xC0, 0xAF}), "Bad UTF-8 code (c0) at position 0"},
        {"over-long nul", bytes({0x41, 0xC1, 0x80}), "Bad UTF-8 code (c1) at position 1"},
        {"over-long three bytes", bytes({0xE0, 0x80, 0xAF}), "Bad UTF-8 code (e0) at position 0"},
        {"over-long four bytes", bytes({0xF0, 0x8F, 0xBF, 0xBF}), "Bad UTF-8 code (f0) at position 0"},
        {"encoded surrogate", bytes({0xED, 0xA0, 0x80}), "Bad UTF-8 code (ed) at position 0"},
        {"above U+10FFFF", bytes({0xF4, 0x90, 0x80, 0x80}), "Bad UTF-8 code (f4) at position 0"},
        {"five-byte form", bytes({0xF8, 0x88, 0x80, 0x80, 0x80}), "Bad UTF-8 code (f8) at position 0"},
        {"six-byte form", bytes({0xFD, 0xAF, 0xAF, 0xAF, 0xAF, 0xAF}), "Bad UTF-8 code (fd) at position 0"},
    };
    for (const auto& c : cases) {
        // Decoder and validator must give the same text, down to value and position.
        EXPECT_EQ(errorOf([&] { utf32().assignUtf8(c.in); }), c.error) << c.name;
        EXPECT_EQ(errorOf([&] { utf8(c.in).validate(); }), c.error) << c.name;
    }
    // A bad byte is an error in lenient mode too; only the ending is forgiven.
    EXPECT_EQ(errorOf([&] { utf32().assignUtf8(bytes({0x41, 0x80}), true); }), "Bad UTF-8 code (80) at position 1");
}

TEST(Utf8Decoding, FailedDecodeLeavesTargetUnchanged) {
    utf32 u;
    u.assignUtf8("ok");
    // 0x41 decodes well before 0xFF fails, so a decoder that wrote straight into its target would
    // already have lost "ok".
    EXPECT_THROW(u.assignUtf8(bytes({0x41, 0xFF})), badUnicodeData);
    EXPECT_EQ(u, utf32({'o', 'k'}));
    EXPECT_THROW(u.assignUtf16(utf16{0xDE00}, true), badUnicodeData);
    EXPECT_EQ(u, utf32({'o', 'k'}));
}

TEST(Utf8Decoding, LenientReadsNothingPastTheEnd) {
    // The last byte sits right before memory the decoder must not touch.
    std::vector<uint8_t> buf = {0x41, 0xE2, 0x82, 0xAC};
    utf32 u;
    // Length 3 leaves out the final 0xAC. Reading it would complete the sequence and give 0x20AC
    // instead of 0x82.
    u.assignUtf8(buf.data(), 3, true);
    EXPECT_EQ(u, utf32({0x41, 0x82}));
}

TEST(Utf16Decoding, Table) {
    struct Case {
        const char* name;
        std::vector<uint16_t> in;
        // True takes each unit as it stands, false swaps its two bytes first. This is only the
        // starting order: a first unit that reads as FFFE flips it. With false, FEFF reads as
        // FFFE, so the following 0x0041 is taken unswapped.
        bool unchanged;
        bool lenient;
        // A pair joins as 0x10000 + (0x3D << 10) + 0x200 = 0x1F600 for D83D DE00. A trailing lead
        // without its partner is dropped in lenient mode, whereas UTF-8 keeps the bits gathered.
        std::vector<uint32_t> out;
        // Null means that decoding must succeed. Positions count units, including a leading mark,
        // and the value shown is the one after any swap: 00DE is reported as de00.
        const char* error;
    } cases[] = {
        {"plain", {0x0041, 0x00E9}, true, false, {0x41, 0xE9}, nullptr},
        {"surrogate pair", {0xD83D, 0xDE00}, true, false, {0x1F600}, nullptr},
        {"reversed mark selects exchanged order", {0xFFFE, 0x4100}, true, false, {0x41}, nullptr},
        {"mark selects unchanged order", {0xFEFF, 0x0041}, false, false, {0x41}, nullptr},
        {"exchanged order from the start", {0x4100, 0x3DD8, 0x00DE}, false, false, {0x41, 0x1F600}, nullptr},
        // Only the first unit can be a mark; later on U+FEFF is a character
        // and U+FFFE none, in either order.
        {"later mark is the character", {0xFEFF, 0x0041, 0xFEFF, 0x0042}, false, false, {0x41, 0xFEFF, 0x42}, nullptr},
        {"later mark, exchanged order", {0x4100, 0xFFFE, 0x4200}, false, false, {0x41, 0xFEFF, 0x42}, nullptr},
        {"later reversed mark is no character", {0x0041, 0xFFFE, 0x0042}, true, false, {},
         "Bad UTF-16 code (fffe) at position 1"},
        {"later reversed mark, exchanged order", {0xFFFE, 0x4100, 0xFEFF, 0x4200}, true, false, {},
         "Bad UTF-16 code (fffe) at position 2"},
        {"lenient forgives no later reversed mark", {0x0041, 0xFFFE}, true, true, {},
         "Bad UTF-16 code (fffe) at position 1"},
        {"lone trailing surrogate", {0xDE00}, true, false, {}, "Bad UTF-16 code (de00) at position 0"},
        {"lead not followed by trail", {0x0041, 0xD83D, 0x0042}, true, false, {}, "Bad UTF-16 code (42) at position 2"},
        {"error value after exchange", {0x00DE}, false, false, {}, "Bad UTF-16 code (de00) at position 0"},
        {"truncated strict", {0xD83D}, true, false, {}, "Bad UTF-16 data. Ending sequence is incomplete"},
        {"truncated lenient drops lone unit", {0x0041, 0xD83D}, true, true, {0x41}, nullptr},
    };
    for (const auto& c : cases) {
        if (c.error) {
            EXPECT_EQ(errorOf([&] { utf32().assignUtf16(utf16(c.in.begin(), c.in.end()), c.unchanged, c.lenient); }),
                      c.error)
                << c.name;
            // Rows with an error have no expected output, so they must not reach the comparison
            // below.
            continue;
        }
        utf32 u;
        u.assignUtf16(c.in.data(), c.in.size(), c.unchanged, c.lenient);
        EXPECT_EQ(std::vector<uint32_t>(u.begin(), u.end()), c.out) << c.name;
    }
}

TEST(Utf16Decoding, FromUnalignedBytesAndNulTerminated) {
    // Big-endian "A" then U+1F600 from raw bytes at an odd address.
    const uint8_t raw[] = {0x00, 0x00, 0x41, 0xD8, 0x3D, 0xDE, 0x00};
    utf32 u;
    // The count is in units, so 3 covers the six bytes 00 41 D8 3D DE 00. The data may start at an
    // odd address, where reading through a uint16_t pointer would not be allowed.
    u.assignUtf16(raw + 1, 3, false);
    EXPECT_EQ(u, utf32({0x41, 0x1F600}));
    const uint16_t z[] = {0x48, 0x69, 0};
    // Without a length the terminating 0 ends the text and is not part of the result.
    u.assignUtf16(z, true);
    EXPECT_EQ(u, utf32({'H', 'i'}));
}

TEST(Utf16Encoding, PairsMarksAndByteOrder) {
    const utf32 smile{0x1F600};
    // 0x1F600 less 0x10000 is 0xF600; its upper ten bits are 0x3D and its lower ten 0x200, which
    // added to D800 and DC00 give the pair.
    EXPECT_EQ(smile.toUtf16(), utf16({0xD83D, 0xDE00}));
    EXPECT_EQ(smile.toUtf16(true), utf16({0xFEFF, 0xD83D, 0xDE00}));
    // The mark is swapped along with the text, so FEFF is written as FFFE and a reader can tell
    // the order from it.
    EXPECT_EQ(smile.toUtf16(true, false), utf16({0xFFFE, 0x3DD8, 0x00DE}));
    // Round trip through the exchanged order, the mark switching back.
    utf32 back;
    back.assignUtf16(smile.toUtf16(true, false), true);
    EXPECT_EQ(back, smile);
}

TEST(Utf16Encoding, RoundTripKeepsAZeroWidthNoBreakSpace) {
    // U+FEFF inside a text written in either order comes back as itself and
    // leaves the order of what follows alone.
    const utf32 text{0x41, 0xFEFF, 0x1F600, 0xFEFF, 0xE9};
    for (bool order : {true, false}) {
        for (bool mark : {true, false}) {
            utf32 back;
            // With a mark the decoder is started in the wrong order on purpose, so only the mark
            // can put it right. Without one it has to be given the true order.
            back.assignUtf16(text.toUtf16(mark, order), mark ? !order : order);
            EXPECT_EQ(back, text) << "order " << order << " mark " << mark;
        }
    }
}

TEST(Utf8Encoding, FiltersControlAndNonCharacters) {
    // Tab stays, while 0x07 and the noncharacter 0xFFFF vanish. 0x85, a control code above ASCII,
    // turns into '?' (0x3F).
    const utf32 in{0x41, 0x07, 0x09, 0x85, 0xE9, 0x20AC, 0xFFFF, 0x1F600};
    EXPECT_EQ(in.toUtf8().toStdString(),
              bytes({0x41, 0x09, 0x3F, 0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80}));
    std::string s = "old";
    // The result replaces "old" instead of being added to it, and of these five values only CR and
    // LF survive.
    utf32{0x0D, 0x0A, 0x00, 0x1F, 0xFFFE}.toUtf8(s);
    EXPECT_EQ(s, "\r\n");
    EXPECT_EQ(utf32{0x41}.toUtf8(true).toStdString(), bytes({0xEF, 0xBB, 0xBF, 0x41}));
}

TEST(Utf8Encoding, LengthsByRange) {
    // The rows sit on the edges where the length changes: 0x7FF still fits two bytes, 0x800 needs
    // three (E0 A0 80) and 0x10000 four. 0x80000000 would be negative as a signed int and could
    // then pass for a small ASCII value.
    struct Case {
        uint32_t cp;
        std::string out;
    } cases[] = {
        {0x7F, bytes({0x7F})},
        {0xA0, bytes({0xC2, 0xA0})},
        {0x7FF, bytes({0xDF, 0xBF})},
        {0x800, bytes({0xE0, 0xA0, 0x80})},
        {0xFFFD, bytes({0xEF, 0xBF, 0xBD})},
        {0x10000, bytes({0xF0, 0x90, 0x80, 0x80})},
        {0x10FFFF, bytes({0xF4, 0x8F, 0xBF, 0xBF})},
        // No UTF-8 exists for these: dropped.
        {0xD800, ""},
        {0xDFFF, ""},
        {0x110000, ""},
        {0x7FFFFFFF, ""},
        {0x80000000, ""},
    };
    for (const auto& c : cases) {
        std::string out;
        uniString::encodeUtf8(c.cp, out);
        EXPECT_EQ(out, c.out) << std::hex << c.cp;
        // Dropped values leave no bytes, so there is nothing to decode back.
        if (!out.empty()) {
            EXPECT_EQ(utf32(out), utf32({c.cp})) << std::hex << c.cp;
        }
    }
}

TEST(Utf16Encoding, RefusesWhatIsNoScalarValue) {
    for (uint32_t cp : {0xD800u, 0xDC00u, 0x110000u, 0xFFFFFFFFu}) {
        utf16 out{0x41};
        // 0x42 comes first, so one unit has already been converted when the bad value is met; it
        // must not show up in out.
        EXPECT_THROW(utf32({0x42, cp}).toUtf16(out), badUnicodeData) << std::hex << cp;
        EXPECT_EQ(out, utf16({0x41})) << "a failed conversion leaves its target alone";
    }
}

TEST(Utf8OrLatin1, EveryByteThatFailsTheCheckIsLatin1) {
    // The fallback works byte by byte, and decoding is tried again after each one. In the mixed
    // row E9 looks like a three-byte lead, but E2 cannot continue it, so E9 stands alone and E2 82
    // AC is still read as 0x20AC. For ED A0 80 each of the three bytes fails in turn.
    struct Case {
        const char* name;
        std::string in;
        std::vector<uint32_t> out;
    } cases[] = {
        {"UTF-8 kept", "a" + bytes({0xC3, 0xA9}), {'a', 0xE9}},
        {"Latin-1 byte", bytes({0x61, 0xE9, 0x62}), {'a', 0xE9, 'b'}},
        {"over-long slash", bytes({0xC0, 0xAF}), {0xC0, 0xAF}},
        {"encoded surrogate", bytes({0xED, 0xA0, 0x80}), {0xED, 0xA0, 0x80}},
        {"six-byte form", bytes({0xFD, 0xAF, 0xAF}), {0xFD, 0xAF, 0xAF}},
        {"truncated at the end", bytes({0x41, 0xE2, 0x82}), {0x41, 0xE2, 0x82}},
        {"mixed", bytes({0xE9, 0xE2, 0x82, 0xAC}), {0xE9, 0x20AC}},
    };
    for (const auto& c : cases) {
        utf32 u;
        u.assignUtf8OrLatin1(reinterpret_cast<const uint8_t*>(c.in.data()), c.in.size());
        EXPECT_EQ(std::vector<uint32_t>(u.begin(), u.end()), c.out) << c.name;
        EXPECT_NO_THROW(u.toUtf8().validate()) << c.name;
    }
}

TEST(Latin1, AssignAndAppend) {
    utf32 u;
    // Each byte becomes the code point of the same value, with no UTF-8 decoding.
    u.assignLatin1(std::string("a") + bytes({0xE9, 0xFF}));
    EXPECT_EQ(u, utf32({'a', 0xE9, 0xFF}));
    u.appendLatin1("b");
    EXPECT_EQ(u, utf32({'a', 0xE9, 0xFF, 'b'}));
    // Assigning drops the earlier content, unlike the append above.
    u.assignLatin1("z");
    EXPECT_EQ(u, utf32({'z'}));
}

TEST(ToAnsi, Table) {
    // With latin1 false, code points above ASCII become '?', one for each character and not for
    // each byte. With true the low eight bits are kept, so 0x20AC ends up as AC. Input that is not
    // UTF-8 is read as Latin-1, a leading byte order mark is dropped, and control characters such
    // as 0x01 pass, unlike in toUtf8.
    struct Case {
        std::string in;
        bool latin1;
        std::string out;
    } cases[] = {
        {"caf" + bytes({0xC3, 0xA9}), false, "caf?"},
        {"caf" + bytes({0xC3, 0xA9}), true, "caf" + bytes({0xE9})},
        {"c" + bytes({0xE9}), false, "c?"},
        {"c" + bytes({0xE9}), true, "c" + bytes({0xE9})},
        {bytes({0xE2, 0x82, 0xAC}), true, bytes({0xAC})},
        {bytes({0xEF, 0xBB, 0xBF}) + "x", false, "x"},
        {"a\tb\x01", false, "a\tb\x01"},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8(c.in).toANSI(c.latin1), c.out) << c.in;
}

TEST(ToInt, StrtolRulesClamped) {
    // Leading spaces and a sign are accepted, reading stops at the first non-digit, and text
    // without a number gives 0. Where long has 64 bits, strtol returns 99999999999 without an
    // error, so the limit to the int range has to be applied separately.
    struct Case {
        const char* in;
        int out;
    } cases[] = {
        {" 42abc", 42}, {"abc", 0}, {"-7", -7}, {"+5", 5}, {"", 0},
        {"99999999999", INT_MAX}, {"-99999999999", INT_MIN}, {"2147483647", INT_MAX},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8(c.in).toInt(), c.out) << c.in;
}

TEST(XmlEscaping, AllWidthsAgree) {
    // The 0x01 before the last character is not allowed in XML 1.0 and must be missing from the
    // output.
    const std::string in = bytes({0x61, 0x3C, 0x62, 0x20, 0x26, 0x22, 0x27, 0x3E, 0x01, 0xC3, 0xA9});
    const std::string want = "a&lt;b &amp;&quot;&apos;&gt;" + bytes({0xC3, 0xA9});
    EXPECT_EQ(escapeXML(utf8(in)).toStdString(), want);
    EXPECT_EQ(utf8(in).escapeXML().toStdString(), want);

    utf32 wide(std::string("<x&\"y'>"));
    // This code point takes two units in UTF-16, so the narrower escaper has to pass surrogate
    // pairs through.
    wide.push_back(0x1F600);
    utf32 wantWide(std::string("&lt;x&amp;&quot;y&apos;&gt;"));
    wantWide.push_back(0x1F600);
    EXPECT_EQ(wide.escapeXML(), wantWide);
    EXPECT_EQ(wide.toUtf16().escapeXML(), wantWide.toUtf16());
}

// Whatever bytes come in, the text is well-formed XML 1.0.
TEST(XmlEscaping, AlwaysWellFormed) {
    // Bytes that are not valid UTF-8 are read as Latin-1 and encoded anew: FF has upper bits 3 and
    // lower bits 3F, giving C3 BF. The sequences for FFFE and FFFF are well-formed UTF-8 but no
    // XML characters, so they are removed, while FFFD stays.
    struct Case {
        std::string in;
        std::string want;
    } cases[] = {
        {bytes({0x01, 0x08, 0x0B, 0x0C, 0x1F, 0x00}), ""},
        {"\t\n\r", "\t\n\r"},
        {bytes({0x7F}), bytes({0x7F})},
        {bytes({0xE9}), bytes({0xC3, 0xA9})},                          // lone Latin-1 byte
        {bytes({0xFF, 0x41}), bytes({0xC3, 0xBF, 0x41})},
        {bytes({0xC0, 0xAF}), bytes({0xC3, 0x80, 0xC2, 0xAF})},        // overlong "/"
        {bytes({0xED, 0xA0, 0x80}), bytes({0xC3, 0xAD, 0xC2, 0xA0, 0xC2, 0x80})},  // surrogate
        {bytes({0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80}),
         bytes({0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80})},  // valid kept
        {bytes({0xEF, 0xBF, 0xBE, 0xEF, 0xBF, 0xBF, 0xEF, 0xBF, 0xBD}), bytes({0xEF, 0xBF, 0xBD})},
        {"]]>", "]]&gt;"},
        {bytes({0xE2, 0x82}), bytes({0xC3, 0xA2, 0xC2, 0x82})},        // cut sequence
    };
    for (const auto& c : cases) EXPECT_EQ(escapeXML(utf8(c.in)).toStdString(), c.want);
}

TEST(XmlEscaping, NumericReferences) {
    // This variant works on bytes, not characters: C3 A9 becomes the two references 195 and 169
    // instead of a single 233.
    EXPECT_EQ(escapeXMLNumeric(utf8(bytes({0x41, 0x01, 0x0A, 0xC3, 0xA9, 0x3C}))), "A&#1;\n&#195;&#169;&lt;");
    // Tab and CR stay as they are; the other control bytes here get references instead of being
    // dropped as escapeXML does.
    EXPECT_EQ(escapeXMLNumeric(utf8(bytes({0x09, 0x0B, 0x0D, 0x1F, 0xFF}))), "\t&#11;\r&#31;&#255;");
    // NUL gets no reference and does not end the text: all three bytes come back.
    EXPECT_EQ(escapeXMLNumeric(utf8("a\0b", 3)), std::string("a\0b", 3));
}

TEST(Utf32, SubstrAndRoundTrip) {
    // The constructor decodes UTF-8, so these seven bytes become four code points, and the substr
    // positions below count code points.
    const utf32 u(std::string("h") + bytes({0xC3, 0xA9, 0xE2, 0x82, 0xAC}) + "z");
    EXPECT_EQ(u.substr(1, 2), utf32({0xE9, 0x20AC}));
    EXPECT_EQ(u.substr(3), utf32({'z'}));
    // A start past the end gives an empty result, where std::string::substr would throw.
    EXPECT_TRUE(u.substr(9).empty());
    EXPECT_EQ(u.toUtf8().toStdString(), "h" + bytes({0xC3, 0xA9, 0xE2, 0x82, 0xAC}) + "z");
}

TEST(Utf8Cut, NeverEndsInsideASequence) {
    const std::string e = "\xC3\xA9", euro = "\xE2\x82\xAC", g = "\xF0\x9D\x84\x9E";
    struct cas {
        const char* name;
        std::string text;
        // The limit is in bytes. When it falls inside a character the cut moves back to that
        // character's start: for two three-byte characters and limit 5 it goes from 5 to 3. Six
        // continuation bytes offer no start to go back to, so the cut stays at 4.
        size_t limit;
        std::string want;
    } cases[] = {
        {"short text unchanged", "abc", 5, "abc"},
        {"ASCII cut at the limit", "abcdef", 4, "abcd"},
        {"two-byte character not split", "a" + e + e, 2, "a"},
        {"three-byte character not split", euro + euro, 5, euro},
        {"four-byte character not split", g + g, 7, g},
        {"cut right after a whole character", "a" + e + "b", 3, "a" + e},
        {"bytes that are not UTF-8 cut at the limit", std::string(6, '\x80'), 4, std::string(4, '\x80')},
    };
    for (const auto& c : cases) EXPECT_EQ(uniString::cutAtCharBoundary(utf8(c.text), c.limit).toStdString(), c.want) << c.name;
}
