/*
 * Checks the address and mask rules, the cleaning of titles, and how raw log text becomes
 * marked-up HTML. The first three tests walk tables of inputs and expected results and name the
 * failing row. The log converter keeps its place between calls in two variables owned by the
 * caller, so the table test gives each row fresh ones, while the last test hands the same pair to
 * two calls in turn.
 */
#include <gtest/gtest.h>

#include <string>

#include "admin/adminInput.h"
#include "admin/protocol_admincgi.h"
#include "base/logger.h"

using uniString::utf8;

TEST(AdminInput, AddressesAndMasks) {
    // Dotted numbers that do not form a proper address are not let through as host names either: a
    // part of 999, three parts or five parts all fail. A line break or semicolon fails even after
    // a valid address.
    struct Case {
        const char* text;
        bool address;
    } cases[] = {
        {"1.2.3.4", true},           {"0.0.0.0", true},       {"255.255.255.255", true},
        {"radio-1.example.org", true}, {"localhost", true},   {"999.1.1.1", false},
        {"1.2.3", false},            {"1.2.3.4.5", false},    {"1.2.3.4 x", false},
        {"1.2.3.4\n5.6.7.8;0;", false}, {"a;b", false},       {"a\rb", false},
        {"", false},                 {"01234.1.1.1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(adminInput::isAddressOrHostName(c.text), c.address) << c.text;
    // 253 characters is the longest DNS name in text form, so 254 is the first length refused.
    EXPECT_TRUE(adminInput::isAddressOrHostName(utf8(std::string(253, 'a'))));
    EXPECT_FALSE(adminInput::isAddressOrHostName(utf8(std::string(254, 'a'))));

    // A mask is one decimal number from 0 to 255. Leading zeros are allowed, but a sign or a space
    // is not.
    for (const char* yes : {"0", "255", "24", "007"}) EXPECT_TRUE(adminInput::isMask(yes)) << yes;
    for (const char* no : {"256", "12x", "-1", "", " 1", "1000"}) EXPECT_FALSE(adminInput::isMask(no)) << no;
}

TEST(AdminInput, TitleCleaning) {
    // The lone byte E9 is not valid UTF-8, so it is taken as Latin-1 and becomes C3 A9. CR, LF and
    // tab each turn into one space, which is why CR LF leaves two; the control bytes 01 and 7F
    // vanish.
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"\xC3\xA9", "\xC3\xA9"},                  // UTF-8 kept
        {"\xE9", "\xC3\xA9"},                      // Latin-1 read as such
        {"\xE2\x82\xAC", "\xE2\x82\xAC"},          // outside Latin-1, kept whole
        {"a\r\nb", "a  b"},
        {"a\tb", "a b"},
        {"\x01x\x7F", "x"},
        {"\xF0\x9F\x98\x80 ok", "\xF0\x9F\x98\x80 ok"},
    };
    for (const auto& c : cases) EXPECT_EQ(adminInput::cleanTitleText(utf8(c.in)).toStdString(), c.out) << c.in;
}

namespace {

std::string html(const std::string& block, int& last, bool& open) {
    return logBlockToHtml(block.data(), block.size(), last, open).toStdString();
}

}  // namespace

TEST(LogBlockToHtml, Lines) {
    // Taken from the logger so that the rows follow its wording: hiding starts only when the
    // message is exactly this line.
    const std::string banner = ZYN_logger::bannerFirstLine(false).toStdString();
    const std::string daemonBanner = ZYN_logger::bannerFirstLine(true).toStdString();
    const std::string stars(63, '*');
    struct Case {
        const char* what;
        std::string block;
        std::string out;
    } cases[] = {
        {"a WARN line then another dated line",
         "2026-01-01 10:00:00\tWARN\tdisk low\n2026-01-01 10:00:01\tINFO\tok\n",
         "2026-01-01 10:00:00\t<b class=\"w\">WARN\tdisk low</b>\n2026-01-01 10:00:01\t<b class=\"i\">INFO\tok</b>\n"},
        {"a continuation line", "2026-01-01 10:00:00\tERROR\tfirst\nsecond\n",
         "2026-01-01 10:00:00\t<b class=\"e\">ERROR\tfirst\n\t\t\tsecond</b>\n"},
        {"escapes", "1\tINFO\t<a href='x'>&\"\n", "1\t<b class=\"i\">INFO\t&lt;a href=&apos;x&apos;&gt;&amp;&quot;</b>\n"},
        {"the banner is hidden, the next message resumes",
         "1\tINFO\t" + banner + "\n2\tINFO\t** server\n3\tINFO\t** text\n4\tINFO\t" + stars +
             "\n5\tINFO\tafter\n",
         "1\t<b class=\"i\">INFO\tafter</b>\n"},
        {"so is the daemon's banner",
         "1\tINFO\t" + daemonBanner + "\n2\tINFO\t** a\n3\tINFO\t** b\n4\tINFO\t" + stars + "\n5\tINFO\tafter\n",
         "1\t<b class=\"i\">INFO\tafter</b>\n"},
        {"asterisks inside a message hide nothing",
         "1\tINFO\t[ADMINCGI] DJ update for stream #1 [cover**]\n2\tINFO\tnext\n",
         "1\t<b class=\"i\">INFO\t[ADMINCGI] DJ update for stream #1 [cover**]</b>\n2\t<b class=\"i\">INFO\tnext</b>\n"},
        {"nor does a message that begins with them",
         "1\tWARN\t** `**' failed\n2\tINFO\tnext\n",
         "1\t<b class=\"w\">WARN\t** `**&apos; failed</b>\n2\t<b class=\"i\">INFO\tnext</b>\n"},
        {"nor the banner's line after other text",
         "1\tINFO\t[SRC] " + banner + "\n2\tINFO\tnext\n",
         "1\t<b class=\"i\">INFO\t[SRC] " + banner + "</b>\n2\t<b class=\"i\">INFO\tnext</b>\n"},
        {"nor a longer line of asterisks",
         "1\tINFO\t" + banner + "*\n2\tINFO\tnext\n",
         "1\t<b class=\"i\">INFO\t" + banner + "*</b>\n2\t<b class=\"i\">INFO\tnext</b>\n"},
    };
    for (const auto& c : cases) {
        int last = -1;
        bool open = true;
        EXPECT_EQ(html(c.block, last, open), c.out) << c.what;
    }
}

TEST(LogBlockToHtml, BlockBoundaryBetweenTabAndType) {
    int last = -1;
    bool open = true;
    // The block stops before the type is known, so no emphasis can be opened yet, and last has to
    // carry the tab over.
    const std::string first = html("2026-01-01 10:00:00\t", last, open);
    EXPECT_EQ(first, "2026-01-01 10:00:00\t");
    EXPECT_EQ(last, '\t');
    // The carried tab still opens the emphasis; the entry is closed in this block.
    EXPECT_EQ(html("WARN\tx\n", last, open), "<b class=\"w\">WARN\tx</b>\n");
    EXPECT_FALSE(open);
}
