/*
 * Checks ID3v2 frame handling in two stages: raw body bytes become a list of strings under a
 * format string, and that list then fills a typed record which is rendered as text or XML. Tables
 * of cases feed both stages, and the error helpers turn a thrown std::runtime_error into its
 * message, so that success and failure compare as plain strings. The rendering cases mostly build
 * their records directly, so they do not depend on decoding.
 */
#include <gtest/gtest.h>

#include "base/unicode.h"
#include "metadata/id3v2.h"

using namespace ID3V2;
using Bytes = std::vector<uint8_t>;

namespace {

// data() of an empty vector may be null, so the empty-body case can hand over a null pointer with
// length 0.
fieldList decode(const Bytes& b, const std::string& format) { return decodeFields(b.data(), b.size(), format); }

// An empty result means that decoding succeeded. Exceptions of another type pass through and fail
// the test.
std::string decodeError(const Bytes& b, const std::string& format) {
    try {
        decode(b, format);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

// The type of out picks the fromStringList overload, so one helper serves both the genre and the
// timestamp grammar.
template <class T>
std::string fillError(const fieldList& f, T& out) {
    try {
        fromStringList(f, out);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(Id3v2Fields, DecodesByFormat) {
    // The first body byte picks the encoding for "e": 0 Latin-1, 1 UTF-16 with a byte order mark,
    // 2 big-endian UTF-16, 3 UTF-8. A text may end at its terminator or at the end of the body.
    // The bytes 00 00 01 00 read as "y" give 256, and 00 FF read as "b" give the base64 text AP8=.
    // A language holding a control byte yields no field at all, not an empty one.
    struct Case { Bytes body; const char* format; fieldList expected; } cases[] = {
        {{0x03, 'T', 'i', 't', 'l', 'e', 0x00}, "es", {"Title"}},
        {{0x00, 'A', 0x00, 'B', 0x00}, "es+", {"A", "B"}},
        {{0x00, 'A', 0x00, 0x00, 0x00}, "es+", {"A"}},  // trailing empty texts dropped
        {{0x00, 0xE9}, "es", {"\xC3\xA9"}},              // ISO-8859-1 to UTF-8
        {{0x01, 0xFF, 0xFE, 'h', 0, 'i', 0, 0, 0}, "es", {"hi"}},
        {{0x01, 0xFE, 0xFF, 0, 'h', 0, 'i'}, "es", {"hi"}},  // a mark switches to big-endian
        {{0x02, 0, 'o', 0, 'k', 0, 0}, "es", {"ok"}},
        {{'e', 'n', 'g'}, "l", {"eng"}},
        {{'e', 0x01, 'g'}, "l", {}},
        {{0x00, 0x00, 0x01, 0x00}, "y", {"256"}},
        {{0x00, 0xFF}, "b", {"AP8="}},
        {{0x07, 'x'}, "c u", {"7", "x"}},
        {{}, "es", {}},
        {{'a'}, "", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(decode(c.body, c.format), c.expected) << c.format;
}

TEST(Id3v2Fields, BadBodiesFailCleanly) {
    EXPECT_EQ(decodeError({0x05, 'a'}, "es"), "unknown encoding 5");
    // A language takes exactly three bytes, so two are an error.
    EXPECT_EQ(decodeError({'e', 'n'}, "l"), "not enough data");
    // A UTF-8 text that is not UTF-8 is read as Latin-1, byte by byte.
    EXPECT_EQ(decode({0x03, 0xC3}, "es"), fieldList{"\xC3\x83"});
    // Reads never pass the body: every cut of a real frame decodes or fails.
    const Bytes frame{0x01, 0xFF, 0xFE, 'a', 0, 0, 0, 'e', 'n', 'g', 0x01, 0xFF, 0xFE, 'b', 0};
    // The bound is inclusive: the 15-byte frame gives 16 cuts, from the empty body to the whole
    // frame. A cut of 4 ends in the middle of the two-byte 'a'. Results are not compared, but an
    // exception of another type would escape and fail the test.
    for (size_t cut = 0; cut <= frame.size(); ++cut) {
        Bytes part(frame.begin(), frame.begin() + cut);
        try {
            decode(part, "e s l e s+");
        } catch (const std::runtime_error&) {
        }
    }
}

TEST(Id3v2Fill, RecordsFromFields) {
    numberTotal_t n;
    fromStringList({"3/12"}, n);
    EXPECT_EQ(n.value, "3");
    EXPECT_EQ(n.total, "12");
    numberTotal_t m{"x", "keep"};
    // The empty part before the slash is skipped, so 12 becomes the value. Nothing is left for
    // total, which keeps its earlier text.
    fromStringList({"/12"}, m);
    EXPECT_EQ(m.value, "12");
    EXPECT_EQ(m.total, "keep");

    comment_t c{"old", "old", "old"};
    // With the last argument true, a list too short for the record changes nothing. Without it,
    // fields are stored in order and the missing text keeps its old value.
    fromStringList({"eng", "desc"}, c, true);
    EXPECT_EQ(c.language, "old");
    fromStringList({"eng", "desc"}, c);
    EXPECT_EQ(c.language, "eng");
    EXPECT_EQ(c.text, "old");

    textList_t t;
    fromStringList({"a", "b"}, t);
    EXPECT_EQ(t.first(), "a");
    EXPECT_EQ(textList_t().first(), "");
}

TEST(Id3v2Fill, GenreGrammar) {
    // Each expected pair is reference, then text. A number in parentheses is a reference and the
    // text after it joins the same entry, while a doubled opening parenthesis stands for a literal
    // one.
    struct Case { fieldList in; std::vector<std::pair<const char*, const char*>> entries; } cases[] = {
        {{"(17)Eurodisco"}, {{"17", "Eurodisco"}}},
        {{"(4)(6)"}, {{"4", ""}, {"6", ""}}},
        {{"((Rock)"}, {{"", "(Rock)"}}},
        {{"Rock", "Pop"}, {{"", "Rock"}, {"", "Pop"}}},
        {{"  (21)"}, {{"21", ""}}},
    };
    for (const auto& c : cases) {
        genreList_t g;
        fromStringList(c.in, g);
        // This must stop the test, because the loop below indexes the expected entries by the
        // actual count.
        ASSERT_EQ(g.entries.size(), c.entries.size()) << c.in[0];
        for (size_t i = 0; i < g.entries.size(); ++i) {
            EXPECT_EQ(g.entries[i].reference, c.entries[i].first);
            EXPECT_EQ(g.entries[i].text, c.entries[i].second);
        }
    }
    genreList_t g;
    EXPECT_EQ(fillError({"(17"}, g), "fromStringList badly formed TCON data (17");
    // The reference is found even though plain text comes before it.
    fromStringList({"Pop(9)"}, g);
    EXPECT_EQ(g.firstReference(), "9");
}

TEST(Id3v2Fill, TimestampGrammar) {
    // An empty error marks input that must parse. The year needs exactly four digits, the later
    // parts accept one or two, and a short year reports differently when a dash follows it (13-05)
    // than when the input ends (13).
    struct Case { const char* in; const char* error; const char* text; } cases[] = {
        {"2013-05-04T10:30:59", "", "2013-05-04T10:30:59"},
        {"2013-5-4T1", "", "2013-5-4T1"},
        {"2013-05", "", "2013-05"},
        {"2013", "", "2013"},
        {"13-05", "Year has the wrong digit count", ""},
        {"13", "Wrong digit count for year", ""},
        {"20134", "Year has too many digits", ""},
        {"2013-05-04 10", "Unexpected character while processing day", ""},
        {"2013--04", "No digits for month", ""},
        {"2013-123", "Month has too many digits", ""},
        {"2013-05-04T10:30:5x", "Unexpected character while processing second", ""},
        {"2013-05-04T10:30:599", "Second has too many digits", ""},
        {"x", "Unexpected character while processing year", ""},
    };
    for (const auto& c : cases) {
        timestamp_t ts;
        EXPECT_EQ(fillError({c.in}, ts), c.error) << c.in;
        if (!*c.error) {
            EXPECT_EQ(timestampText(ts), c.text) << c.in;
        }
    }
    timestamp_t ts;
    // Parts keep their digits as written, with no zero padding, which is why the text form gives
    // back the input.
    fromStringList({"2013-5-4T1"}, ts);
    EXPECT_EQ(ts.month, "5");
    EXPECT_EQ(ts.day, "4");
    EXPECT_EQ(ts.hour, "1");
    EXPECT_EQ(timestampText(timestamp_t{"2013", "", "04", "", "", ""}), "2013");  // never a day without a month
}

TEST(Id3v2Xml, Renderings) {
    EXPECT_EQ(toXML("TIT2", text_t{"a<b"}), "<TIT2>a&lt;b</TIT2>");
    EXPECT_EQ(toXML("TXXX", userText_t{"k\"", "v"}), "<TXXX id=\"k&quot;\">v</TXXX>");
    EXPECT_EQ(toXML("TXXX", userText_t{}, true), "");
    EXPECT_EQ(toXML("TRCK", numberTotal_t{"3", ""}), "<TRCK>3</TRCK>");
    EXPECT_EQ(toXML("COMM", comment_t{"eng", "", "hi"}), "<COMM language=\"eng\">hi</COMM>");
    // With the flag set, a comment without text gives nothing, although its language and
    // description are filled.
    EXPECT_EQ(toXML("COMM", comment_t{"eng", "d", ""}, true), "");
    // One filled field is enough to write all three elements, the empty ones included. Only the
    // wholly empty record below gives no output.
    EXPECT_EQ(toXML("POPM", popularimeter_t{"", "", "12"}),
              "<POPM><email></email><rating></rating><counter>12</counter></POPM>");
    EXPECT_EQ(toXML("POPM", popularimeter_t{}), "");
    EXPECT_EQ(toXML("APIC", picture_t{"image/png", "3", "cover", "AP8="}),
              "<APIC mime=\"image/png\" id=\"cover\" type=\"3\">AP8=</APIC>");
    // An empty description leaves its attribute out, unlike the empty elements of POPM.
    EXPECT_EQ(toXML("GEOB", object_t{"a/b", "f.bin", "", "x"}), "<GEOB mime=\"a/b\" filename=\"f.bin\">x</GEOB>");
    genreList_t g;
    fromStringList({"(17)Euro&disco"}, g);
    EXPECT_EQ(toXML("TCON", g), "<TCON v1=\"17\">Euro&amp;disco</TCON>");
    EXPECT_EQ(toXML("TDRC", timestamp_t{"2013", "05", "", "", "", ""}),
              "<TDRC><year>2013</year><month>05</month></TDRC>");
    EXPECT_EQ(toXML("TDRC", timestamp_t{}), "");
}
