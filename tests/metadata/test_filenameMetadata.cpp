/*
 * Checks the pattern language that extracts tag values from file names. setPattern compiles a
 * pattern, parse matches a text against it, and the values found are kept in a map under frame
 * identifiers such as TIT2. One table holds matches with their expected tokens, the other holds
 * bad patterns and texts with their exact errors. The separate tests at the end cover what an
 * object keeps or drops between calls.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "base/unicode.h"
#include "metadata/filenameMetadata.h"

using uniString::utf8;

namespace {

// The tokens of a successful parse as "ID=value;" in identifier order, so one
// string compares the whole map.
std::string flatten(const filenameMetadata::tokenMap& tokens) {
    std::string out;
    for (const auto& [id, value] : tokens) out += id.toStdString() + "=" + value.toStdString() + ";";
    return out;
}

// The name becomes part of the test's name, so it must be unique in its table and use only
// letters, digits and underscores.
struct MatchCase {
    const char* name;
    const char* pattern;
    const char* text;
    const char* tokens;  // flattened
};

// Matching works from the end of the text towards the front. In "A - B - C" the title takes C at
// the last separator and the artist keeps "A - B". With "%R%N" on "abc" the title takes just c,
// leaving "ab". In "x12345" the year takes 2345 and the title x1. Where a field occurs twice, as
// in "%N %N", the later element's value is the one stored.
const MatchCase matchCases[] = {
    {"TitleIsTrimmed", "%N", "  Song title  ", "TIT2=Song title;"},
    {"SpacesOnlyGiveNoToken", "%N", "   ", ""},
    {"ArtistAndTitle", "%R - %N", "Artist - Title", "TIT2=Title;TPE1=Artist;"},
    {"LastSeparatorIsMetFirst", "%R - %N", "A - B - C", "TIT2=C;TPE1=A - B;"},
    {"EmptyTitleIsNotStored", "%R - %N", "Title - ", "TPE1=Title;"},
    {"YearInBrackets", "%N (%Y)", "Song (2013)", "TIT2=Song;TYER=2013;"},
    {"OptionalArtistPresent", "[%R - ]%N", "Artist - Title", "TIT2=Title;TPE1=Artist;"},
    {"OptionalArtistAbsent", "[%R - ]%N", "Title", "TIT2=Title;"},
    {"OptionalYearAbsent", "%N[ (%Y)]", "Song", "TIT2=Song;"},
    {"OptionalYearPresent", "%N[ (%Y)]", "Song (1999)", "TIT2=Song;TYER=1999;"},
    {"LaterElementWinsOnStore", "%N %N", "a b", "TIT2=b;"},
    {"DoubledPercentIsLiteral", "%%%N", "%abc", "TIT2=abc;"},
    {"AdjacentFreeTextLaterGetsOneCodePoint", "%R%N", "abc", "TIT2=c;TPE1=ab;"},
    {"AllFields", "%R - %A - %N (%Y) %G", "Band - Album - Song (2001) Rock",
     "TALB=Album;TCON=Rock;TIT2=Song;TPE1=Band;TYER=2001;"},
    {"TrackNumberSkipped", "%# %N", "07 Song", "TIT2=Song;"},
    {"StarSkipsText", "* - %N", "junk - Song", "TIT2=Song;"},
    {"YearTakesLastFourDigitsOfLongerRun", "%N%Y", "x12345", "TIT2=x1;TYER=2345;"},
    {"NonAsciiTextKept", "%R - %N", "Caf\xC3\xA9 - \xE2\x82\xAC", "TIT2=\xE2\x82\xAC;TPE1=Caf\xC3\xA9;"},
    {"NonBreakingSpaceIsNotTrimmed", "%N", "\xC2\xA0x", "TIT2=\xC2\xA0x;"},
    {"EmptyPatternEmptyText", "", "", ""},
};

// Googletest finds this through the argument's namespace and prints the name instead of the raw
// bytes of the struct.
void PrintTo(const MatchCase& c, std::ostream* os) { *os << c.name; }

class PatternMatch : public testing::TestWithParam<MatchCase> {};

TEST_P(PatternMatch, YieldsTokens) {
    const MatchCase& c = GetParam();
    filenameMetadata fm;
    fm.setPattern(c.pattern);
    fm.parse(c.text);
    EXPECT_EQ(flatten(fm.getTokens()), c.tokens);
    EXPECT_EQ(fm.countTokens(), fm.getTokens().size());
}

// The lambda replaces the default numbering, so a failing case is reported by its name.
INSTANTIATE_TEST_SUITE_P(Cases, PatternMatch, testing::ValuesIn(matchCases),
                         [](const testing::TestParamInfo<MatchCase>& i) { return std::string(i.param.name); });

struct FailCase {
    const char* name;
    const char* pattern;
    const char* text;  // null: the pattern itself fails
    const char* error;
};

// Match errors quote the pattern as rebuilt from its parsed elements, not as typed: %N appears as
// %TIT2, %Y as %YEAR and a doubled percent as one. Free text needs at least one code point, so
// "%N" fails on an empty text but accepts spaces, which are trimmed away later. "12-34" has four
// digits but no run of four. For "%#" on "a12" the digits match at the end and the a is left over.
const FailCase failCases[] = {
    {"UnmatchedClose", "a]", nullptr, "Unmatched ']' in pattern"},
    {"NestedGroup", "[[a]]", nullptr, "Optional sequences cannot be nested in pattern"},
    {"UnterminatedGroup", "[a", nullptr, "Unterminated optional sequence in pattern"},
    {"TrailingPercent", "abc%", nullptr, "Bad pattern. Trailing %"},
    {"UnknownLetter", "%x", nullptr, "Unknown symbol %x"},
    {"LowerCaseLetterIsUnknown", "%n", nullptr, "Unknown symbol %n"},
    {"UnknownSymbolOutsideRangeByNumber", "%~", nullptr, "Unknown symbol %126"},
    {"EmptyTitle", "%N", "", "Premature end of data (%TIT2)"},
    {"YearLiteralMissing", "%N (%Y)", "Song 2013", "Parse error, symbol not found (%TIT2 (%YEAR)) (Song 2013)"},
    {"DigitsLeaveText", "%#", "a12", "Data extends beyond pattern (a)"},
    {"EmptyPatternRejectsText", "", "text", "Data extends beyond pattern (text)"},
    {"YearNeedsFourConsecutiveDigits", "%Y", "12-34", "Parse error, symbol not found (%YEAR) (12-34)"},
    {"LiteralNotAtEnd", "%N.mp3", "song.mp3x", "Parse error, data skipped to find symbol (%TIT2.mp3) (song.mp3x)"},
    {"GroupFoundFurtherAheadIsAnError", "%N[(%Y)]", "Song (1999) live",
     "Parse error, data skipped to find symbol (%TIT2[(%YEAR)]) (Song (1999) live)"},
    {"DescribesPercentStarAndDigits", "%%*%#x", "a", "Parse error, symbol not found (%*%#x) (a)"},
};

void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class PatternFailure : public testing::TestWithParam<FailCase> {};

TEST_P(PatternFailure, ReportsError) {
    const FailCase& c = GetParam();
    filenameMetadata fm;
    try {
        fm.setPattern(c.pattern);
        if (c.text) fm.parse(c.text);
        FAIL() << "no error";
    } catch (const uniString::badUnicodeData& e) {
        // Handlers are tried in order, so this one stands first to keep a unicode error from being
        // accepted as a pattern error.
        FAIL() << "unexpected unicode error " << e.what();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), c.error);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PatternFailure, testing::ValuesIn(failCases),
                         [](const testing::TestParamInfo<FailCase>& i) { return std::string(i.param.name); });

TEST(FilenameMetadata, BadUtf8IsAUnicodeError) {
    filenameMetadata fm;
    // The byte 0xFF cannot occur in UTF-8.
    EXPECT_THROW(fm.setPattern("%N\xFF"), uniString::badUnicodeData);
    // A valid pattern is set so that the next error can come only from the text, where 0xE9 starts
    // a three-byte sequence that is cut off.
    fm.setPattern("%N");
    EXPECT_THROW(fm.parse("caf\xE9"), uniString::badUnicodeData);
}

TEST(FilenameMetadata, FailedParseKeepsPreviousTokens) {
    filenameMetadata fm;
    fm.setPattern("%R - %N");
    fm.parse("A - B");
    // The pattern needs a separator that this text lacks. The tokens of "A - B" must survive the
    // failure.
    EXPECT_THROW(fm.parse("no separator"), std::runtime_error);
    EXPECT_EQ(flatten(fm.getTokens()), "TIT2=B;TPE1=A;");
}

TEST(FilenameMetadata, OptionalValueDoesNotLeakIntoNextParse) {
    filenameMetadata fm;
    fm.setPattern("[%R - ]%N");
    fm.parse("Artist - Title");
    // The optional group is skipped here, so nothing overwrites the artist of the first parse; it
    // has to be cleared instead.
    fm.parse("Other");
    EXPECT_EQ(flatten(fm.getTokens()), "TIT2=Other;");
}

TEST(FilenameMetadata, NewPatternReplacesOld) {
    filenameMetadata fm;
    fm.setPattern("%R - %N");
    fm.setPattern("%N");
    fm.parse("A - B");
    EXPECT_EQ(flatten(fm.getTokens()), "TIT2=A - B;");
}

TEST(FilenameMetadata, TokenEditing) {
    filenameMetadata fm;
    fm.setPattern("%R - %N");
    fm.parse("A - B");
    fm.deleteToken("TPE1");
    // This token is not in the map, and deleting it changes nothing.
    fm.deleteToken("TALB");
    EXPECT_EQ(fm.countTokens(), 1u);
    // Reading through the index operator inserts an empty entry, as with std::map, so "TCON="
    // shows up below although parse itself stores no empty values.
    EXPECT_EQ(fm["TCON"], utf8(""));
    fm["TIT2"] = "C";
    EXPECT_EQ(flatten(fm.getTokens()), "TCON=;TIT2=C;");
}

TEST(FilenameMetadata, ControlCodePointsDroppedFromValues) {
    filenameMetadata fm;
    fm.setPattern("%N");
    // The literal is split because a hex escape takes in all following hex digits, and b is one.
    // The 0x01 is dropped from the value while the tab stays.
    fm.parse("a\x01" "b\tc");
    EXPECT_EQ(flatten(fm.getTokens()), "TIT2=ab\tc;");
}

}  // namespace
