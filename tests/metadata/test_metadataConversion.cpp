/*
 * Checks the conversions between a stream title with its URL, the XML metadata document and the
 * older StreamTitle/StreamUrl text. One group of tests writes documents and compares them byte for
 * byte, another reads values and titles back from documents, and the last limits and cleans the
 * older text so that a player can split it again. Latin-1 input and malformed UTF-8 run through
 * several groups, since whatever goes in, well-formed UTF-8 has to come out.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "base/unicode.h"
#include "base/xmlNode.h"
#include "metadata/id3v2.h"
#include "metadata/metadataConversion.h"

using uniString::utf8;

namespace {

const std::string decl = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>";

// Serves both as the expected output of the writer and as input for the readers, so both sides
// agree on the declaration and the root element.
std::string doc(const std::string& body) { return decl + "<metadata>" + body + "</metadata>"; }

struct XmlCase {
    const char* name;
    std::string title;
    std::string url;
    std::string pattern;
    std::string body;  // between the metadata tags
};

// Must sit in the namespace of XmlCase, where GoogleTest finds it by argument-dependent lookup.
// Otherwise a failure would print the raw bytes of the struct.
void PrintTo(const XmlCase& c, std::ostream* os) { *os << c.name; }

// When a title is reduced like a file name, the extension goes before the path. In
// C:\old.dir\track the last dot is in the folder name, so C:\old is left and then old. An empty
// title still writes an empty TIT2, but one of spaces only writes none. The literal after \x1f is
// split because the hex escape would otherwise take the letter a as another digit.
const XmlCase xmlCases[] = {
    {"TitleIsTrimmed", "  Song  ", "", "%N", "<TIT2>Song</TIT2>"},
    {"UrlWithoutSchemeGetsHttp", "Song", "example.com/a", "%N", "<TIT2>Song</TIT2><URL>http://example.com/a</URL>"},
    {"HttpUrlUnchanged", "Song", "http://example.com/", "%N", "<TIT2>Song</TIT2><URL>http://example.com/</URL>"},
    {"HttpsUrlKeepsItsScheme", "Song", "https://x", "%N", "<TIT2>Song</TIT2><URL>https://x</URL>"},
    {"UrlHoldingHttpLaterGetsPrefix", "Song", "a?u=http://b", "%N", "<TIT2>Song</TIT2><URL>http://a?u=http://b</URL>"},
    {"SpecialCharactersEscaped", "a < b & c", "", "%N", "<TIT2>a &lt; b &amp; c</TIT2>"},
    {"UrlEscaped", "S", "x.com/?a=1&b='2'", "%N", "<TIT2>S</TIT2><URL>http://x.com/?a=1&amp;b=&apos;2&apos;</URL>"},
    {"EmptyTitleGivesEmptyElement", "", "", "%N", "<TIT2></TIT2>"},
    {"SpacesOnlyGiveNoTitleElement", "   ", "", "%N", ""},
    {"Latin1TitleBecomesUtf8", "caf\xE9", "", "%N", "<TIT2>caf\xC3\xA9</TIT2>"},
    {"FieldsInIdentifierOrder", "Band - Song", "", "%R - %N", "<TIT2>Song</TIT2><TPE1>Band</TPE1>"},
    {"FileNameReductionDropsExtensionFirst", "C:\\old.dir\\track", "", "%N - %R", "<TIT2>old</TIT2>"},
    {"FileNameReductionPath", "C:\\music\\file.mp3", "", "%N - %R", "<TIT2>file</TIT2>"},
    {"BadPatternFallsBackToReduction", "/music/a.ogg", "", "%x", "<TIT2>a</TIT2>"},
    {"ControlBytesNeverReachUrl", "S", "x.com/\x01\x1f" "a", "%N", "<TIT2>S</TIT2><URL>http://x.com/a</URL>"},
    {"Latin1UrlBecomesUtf8", "S", "x.com/\xE9", "%N", "<TIT2>S</TIT2><URL>http://x.com/\xC3\xA9</URL>"},
};

class MakeXmlMetadata : public testing::TestWithParam<XmlCase> {};

// Comparing the whole text makes element order and escaping count as well. The pattern "%R - %N"
// finds the artist first, yet TIT2 is written before TPE1.
TEST_P(MakeXmlMetadata, WritesDocument) {
    const XmlCase& c = GetParam();
    EXPECT_EQ(makeXmlMetadata(c.title, c.url, c.pattern).toStdString(), doc(c.body));
}

// The case name becomes part of the test name, so it must be unique and may hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, MakeXmlMetadata, testing::ValuesIn(xmlCases),
                         [](const testing::TestParamInfo<XmlCase>& i) { return std::string(i.param.name); });

// The pattern splits the title into TPE1 and TIT2, and reading joins them again with " - ", which
// restores the input. The angle brackets are escaped only inside the document. The URL comes back
// with the scheme it gained when written.
TEST(MetadataConversion, DocumentsItWritesReadBack) {
    const utf8 xml = makeXmlMetadata("Band - Song <1>", "x.org", "%R - %N");
    EXPECT_EQ(xmlToTitle(xml), utf8("Band - Song <1>"));
    EXPECT_EQ(xmlToV1Metadata(xml), utf8("StreamTitle='Band - Song <1>';StreamUrl='http://x.org';"));
}

// No pattern is involved here, so "A - B" stays one title. Spaces alone shrink to an empty string.
TEST(MetadataConversion, NormalizeTitle) {
    struct Case { std::string in, out; } cases[] = {
        {"", ""}, {"  x  ", "x"}, {"   ", ""}, {"caf\xE9", "caf\xC3\xA9"}, {"A - B", "A - B"},
    };
    for (const auto& c : cases) EXPECT_EQ(normalizeTitle(c.in).toStdString(), c.out) << c.in;
}

TEST(MetadataConversion, V1TextAndTitleFromDocument) {
    // The separator appears only when both artist and title exist. A document without a URL gets
    // no StreamUrl field, but an empty title still gets its StreamTitle field. The scheme is also
    // added on reading, and a single apostrophe stays as it is.
    struct Case { std::string body, v1, title; } cases[] = {
        {"<TPE1>A</TPE1><TIT2>B</TIT2><URL>u.com</URL>", "StreamTitle='A - B';StreamUrl='http://u.com';", "A - B"},
        {"<TIT2>B</TIT2>", "StreamTitle='B';", "B"},
        {"<TPE1>A</TPE1>", "StreamTitle='A';", "A"},
        {"", "StreamTitle='';", ""},
        {"<TIT2>it&apos;s</TIT2><URL>https://s</URL>", "StreamTitle='it's';StreamUrl='https://s';", "it's"},
        {"<TIT2>  padded  </TIT2>", "StreamTitle='padded';", "padded"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(xmlToV1Metadata(doc(c.body)).toStdString(), c.v1) << c.body;
        EXPECT_EQ(xmlToTitle(doc(c.body)).toStdString(), c.title) << c.body;
    }
}

TEST(MetadataConversion, ExtensionTitles) {
    using V = std::vector<utf8>;
    auto ext = [](const std::string& titles) { return doc("<extension>" + titles + "</extension>"); };
    const std::string s123 = "<title seq=\"1\">Now</title><title seq=\"2\">Next</title><title seq=\"3\">Later</title>";
    const V defaults{"d1", "d2"};
    // Sequence 1 is the title playing now, so only higher numbers are wanted, kept in document
    // order. With nextOnly the first title element decides alone: sequence 2 gives that one title,
    // 1 or 3 give none. A missing or unreadable number counts as 0 and drops out. The defaults
    // apply only when the document has no title element at all, not when filtering leaves nothing.
    struct Case {
        const char* name;
        std::string xml;
        bool nextOnly;
        V want;
    } cases[] = {
        {"AllAfterCurrent", ext(s123), false, V{"Next", "Later"}},
        {"NextOnlyStopsAtCurrent", ext(s123), true, V{}},
        {"NextOnlyFirstIsNext", ext("<title seq=\"2\">Next</title><title seq=\"3\">Later</title>"), true, V{"Next"}},
        {"NextOnlyFirstIsLater", ext("<title seq=\"3\">Later</title>"), true, V{}},
        {"DocumentOrderNotSeqOrder", ext("<title seq=\"3\">C</title><title seq=\"2\">B</title>"), false, V{"C", "B"}},
        {"MissingOrBadSeqCountsAsZero", ext("<title>X</title><title seq=\"x\">Y</title><title seq=\"2\">Z</title>"),
         false, V{"Z"}},
        {"NoTitlesGivesDefaults", doc("<TIT2>x</TIT2>"), false, defaults},
        {"OnlyCurrentGivesEmptyNotDefaults", ext("<title seq=\"1\">Now</title>"), false, V{}},
    };
    for (const auto& c : cases) EXPECT_EQ(xmlExtensionTitles(c.xml, defaults, c.nextOnly), c.want) << c.name;
}

TEST(MetadataConversion, ValuesAndBadDocuments) {
    const std::string xml = doc("<DJ>Dee</DJ><EMPTY></EMPTY><extension><soon>Later</soon></extension>");
    EXPECT_EQ(getXmlMetadataValue("DJ", xml, "def"), utf8("Dee"));
    // An element that is present but empty wins over the default, which is for absent elements
    // only.
    EXPECT_EQ(getXmlMetadataValue("EMPTY", xml, "def"), utf8(""));
    EXPECT_EQ(getXmlMetadataValue("IRC", xml, "def"), utf8("def"));
    // A slash steps down into child elements, starting below the metadata root.
    EXPECT_EQ(getXmlMetadataValue("extension/soon", xml, ""), utf8("Later"));
    // A well-formed document with another root is no error. It just holds no values, so the
    // default comes back.
    EXPECT_EQ(getXmlMetadataValue("DJ", "<other><DJ>x</DJ></other>", "def"), utf8("def"));

    for (const char* bad : {"not xml", "", "<metadata><TIT2>x</metadata>"}) {
        try {
            getXmlMetadataValue("DJ", bad, "def");
            // Reached only when nothing was thrown. It records the failure and goes on, so the
            // other readers are still tried with this input.
            ADD_FAILURE() << "no error for " << bad;
        } catch (const std::runtime_error& e) {
            // Searching backwards from position 0 can match only at the start, which makes this a
            // prefix test.
            EXPECT_EQ(std::string(e.what()).rfind("[XML] ", 0), 0u) << e.what();
        }
        EXPECT_THROW(xmlToV1Metadata(bad), std::runtime_error);
        EXPECT_THROW(xmlToTitle(bad), std::runtime_error);
        EXPECT_THROW(xmlExtensionTitles(bad, {}, false), std::runtime_error);
    }
}

// Parsing happens once, in the constructor. The object is const, so the reads cannot depend on
// each other's order, and a failed parse leaves no object behind to read from.
TEST(MetadataConversion, OneParseServesManyReads) {
    const metadataDocument d(doc("<TPE1>A</TPE1><TIT2>B</TIT2><TENC>enc</TENC>"));
    EXPECT_EQ(d.value("TENC", ""), utf8("enc"));
    EXPECT_EQ(d.title(), utf8("A - B"));
    EXPECT_EQ(d.v1Text(), utf8("StreamTitle='A - B';"));
    EXPECT_TRUE(d.extensionTitles({}, false).empty());
    EXPECT_THROW(metadataDocument("<a>"), std::runtime_error);
}

TEST(MetadataConversion, TextHelpers) {
    // The control byte 01 is dropped, while tab, CR, LF and 7F stay. Bytes from 80 up become two:
    // FF gives C3 (C0 plus the top two bits) and BF (80 plus the low six).
    EXPECT_EQ(latin1ToUtf8(utf8("\x41\x01\x09\xFF\x80\xC0\x0D\x0A\x7F")), utf8("\x41\x09\xC3\xBF\xC2\x80\xC3\x80\x0D\x0A\x7F"));
    EXPECT_EQ(stripExtension("a.b.c"), utf8("a.b"));
    EXPECT_EQ(stripExtension("abc"), utf8("abc"));
    EXPECT_EQ(textAfterLastOf("a/b\\c", "/\\"), utf8("c"));
    EXPECT_EQ(textAfterLastOf("abc/", "/"), utf8(""));
    EXPECT_EQ(textAfterLastOf("abc", "/"), utf8("abc"));
    // The scheme is recognised whatever its case, and its spelling is kept.
    EXPECT_EQ(songUrlWithScheme("HTTPS://X"), utf8("HTTPS://X"));
    EXPECT_EQ(songUrlWithScheme("ftp://x"), utf8("http://ftp://x"));
}

}  // namespace

TEST(V1TitleText, FitsOneMetadataBlock) {
    const std::string e = "\xC3\xA9";
    std::string longTitle;
    // Two bytes for each character make 6000 bytes, well beyond one block.
    for (int i = 0; i < 3000; ++i) longTitle += e;
    const std::string frame = "StreamTitle='';";
    struct cas {
        const char* name;
        std::string title, url;
        size_t size;
        bool hasUrl;
    } cases[] = {
        {"short title and URL whole", "A - B", "http://x.org", frame.size() + 5 + 25, true},
        {"long title fills the block", longTitle, "", 4079, false},
        // 4039 bytes of title would split a character.
        {"long title leaves room for the URL", longTitle, "http://x.org", 4078, true},
        {"URL too long for any block left out", "A", "http://x.org/" + std::string(5000, 'u'), frame.size() + 1, false},
    };
    for (const auto& c : cases) {
        const utf8 text = makeV1TitleText(utf8(c.title), utf8(c.url));
        EXPECT_LE(text.size(), maxV1TitleText) << c.name;
        EXPECT_EQ(text.size(), c.size) << c.name;
        EXPECT_EQ(text.toStdString().find("StreamUrl=") != std::string::npos, c.hasUrl) << c.name;
        // Throws if the cut went through the middle of a character.
        EXPECT_NO_THROW(text.validate()) << c.name;
    }
    EXPECT_EQ(storedTitle(utf8(longTitle)).size(), 4078u);  // 4079 would split a character
}

// A player reads a field up to its first "';": whatever a title or URL
// holds, the fields read back are exactly the two the server wrote.
TEST(V1TitleText, NoValueEndsItsField) {
    // Splits the text as a player would: the name runs up to =' and the value up to the next ';
    // after it. In StreamTitle='A'; the mark is found at 11 and the end at 14, which gives the one
    // byte at 13, and the next field starts at 16. An incomplete field ends the loop.
    const auto fields = [](const std::string& text) {
        std::vector<std::string> out;
        size_t at = 0;
        while (at < text.size()) {
            const size_t open = text.find("='", at);
            // Starting after the opening quote keeps a value that begins with a semicolon from
            // ending at once. Without an opening mark the search starts at at, because npos + 2
            // would wrap around.
            const size_t end = text.find("';", open == std::string::npos ? at : open + 2);
            if (open == std::string::npos || end == std::string::npos) break;
            out.push_back(text.substr(at, open - at) + "=" + text.substr(open + 2, end - open - 2));
            at = end + 2;
        }
        return out;
    };
    struct cas {
        const char* name;
        std::string title, url;
        // A quote directly followed by a semicolon gets a space between them, so the pair no
        // longer ends the field. Quotes and semicolons that stand apart are unchanged.
        std::vector<std::string> read;
    } cases[] = {
        {"a forged URL in the title", "it's a ';StreamUrl='http://evil/';", "",
         {"StreamTitle=it's a ' ;StreamUrl='http://evil/' ;"}},
        {"a forged field in the URL", "A", "http://x/';StreamTitle='B';",
         {"StreamTitle=A", "StreamUrl=http://x/' ;StreamTitle='B' ;"}},
        {"quotes and semicolons apart stay", "rock 'n' roll; live", "", {"StreamTitle=rock 'n' roll; live"}},
        {"a title ending in a quote", "it'", "u", {"StreamTitle=it'", "StreamUrl=u"}},
        {"one after another", "';';", "", {"StreamTitle=' ;' ;"}},
    };
    for (const auto& c : cases) EXPECT_EQ(fields(makeV1TitleText(c.title, c.url).toStdString()), c.read) << c.name;

    // Cut to fit, right after a quote of the value: still the closing one ends it.
    const std::string longTitle = std::string(4079 - 15 - 1, 'a') + "';" + "tail";
    // The value has room for 4079 - 15 = 4064 bytes: 4063 letters and the quote. The cut falls
    // before the space and semicolon that would follow, so the value ends in a quote right before
    // the closing one.
    const std::string text = makeV1TitleText(longTitle, "").toStdString();
    EXPECT_EQ(text.size(), maxV1TitleText);
    // Skips the 13 bytes of StreamTitle=' and leaves out the two closing bytes, 15 in all.
    EXPECT_EQ(fields(text), std::vector<std::string>{"StreamTitle=" + text.substr(13, text.size() - 15)});
}

TEST(MalformedUtf8, EveryConversionGivesWellFormedXml) {
    struct cas {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"over-long slash", "\xC0\xAF"},
        {"encoded surrogate", "\xED\xA0\x80"},
        {"above U+10FFFF", "\xF4\x90\x80\x80"},
        {"six-byte form", "\xFD\xAF\xAF\xAF\xAF\xAF"},
        {"lone lead byte", "\xC3"},
        {"Latin-1", "caf\xE9"},
    };
    // validate() throws on bad UTF-8 and parse() on bad XML. The parsed tree belongs to the
    // caller, hence the delete.
    const auto wellFormed = [](const utf8& doc) {
        doc.validate();
        delete xmlNode::parse(doc);
    };
    for (const auto& c : cases) {
        // The letters show that the neighbours of bad bytes do not repair them: Z is no
        // continuation byte, so a lone C3 before it stays incomplete.
        const std::string text = "A" + c.bytes + "Z";
        // A title, through the pattern and through the file-name fallback
        // its path separators lead to, and a URL.
        for (const char* pattern : {"%N", "%A - %T"})
            EXPECT_NO_THROW(wellFormed(makeXmlMetadata(utf8(text), utf8(), pattern))) << c.name << " " << pattern;
        EXPECT_NO_THROW(wellFormed(makeXmlMetadata(utf8("x/y:" + text + ".mp3"), utf8(), "%N"))) << c.name;
        EXPECT_NO_THROW(wellFormed(makeXmlMetadata(utf8("t"), utf8("host/" + text), "%N"))) << c.name;
        // An ID3v2 text frame that says it is UTF-8.
        std::vector<uint8_t> body{0x03};
        // No terminator is added, so the text runs to the end of the body.
        body.insert(body.end(), text.begin(), text.end());
        ID3V2::text_t t;
        ID3V2::fromStringList(ID3V2::decodeFields(body.data(), body.size(), "es"), t);
        const utf8 doc = "<m>" + ID3V2::toXML("TIT2", t) + "</m>";
        EXPECT_NO_THROW(wellFormed(doc)) << c.name;
        // The bytes that fail the check are read as Latin-1.
        uniString::utf32 want;
        // Each byte becomes the code point of the same number, so C0 AF is expected in the
        // document as C3 80 C2 AF.
        want.assignLatin1(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size());
        EXPECT_NE(doc.find(want.toUtf8()), utf8::npos) << c.name;
    }
}
