// The stream list and the recently played page.

#include "http/streamListPage.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

using uniString::utf8;
namespace slp = streamListPage;

namespace {
bool has(const std::string& page, const std::string& piece) { return page.find(piece) != std::string::npos; }

// The process's time zone for one test.
class timeZone {
public:
    // The old value is copied into a string because setenv may invalidate the pointer that getenv
    // returned. tzset then makes the C library take up the new zone.
    explicit timeZone(const char* tz) {
        const char* old = std::getenv("TZ");
        had_ = old != nullptr;
        if (had_) old_ = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    // Runs on each way out of the test, so later tests get the zone they would have had. A
    // variable that was unset is removed again rather than left as an empty string, which is a
    // different setting.
    ~timeZone() {
        if (had_)
            ::setenv("TZ", old_.c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    bool had_ = false;
    std::string old_;
};
}  // namespace

TEST(streamListPage, contentTypeLabels) {
    // Known types match by exact case, so "AUDIO/MPEG" falls through and is shown as it came. An
    // unknown type serves as its own label and is HTML-escaped, and an empty one becomes
    // "unknown".
    const struct { const char* type; const char* label; } cases[] = {
        {"audio/mpeg", "MP3"},     {"audio/aacp", "HE-AAC"},   {"audio/ogg", "OGG Vorbis"},
        {"application/ogg", "OGG Vorbis"}, {"video/vzx", "VZX"}, {"", "unknown"},
        {"audio/x\"<y>", "audio/x&quot;&lt;y&gt;"}, {"AUDIO/MPEG", "AUDIO/MPEG"},
    };
    for (const auto& c : cases) EXPECT_EQ(slp::contentTypeLabel(c.type).toStdString(), c.label) << c.type;
}

TEST(streamListPage, rowsInOrderWithTheirCount) {
    const std::string p = slp::listBody({{1, "audio/aacp", 64, true}, {3, "video/vzx", 300, false}}).toStdString();
    // rfind with position 0 can match only at the very start, so this is a prefix test.
    EXPECT_EQ(p.rfind("<!DOCTYPE html PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\" "
                      "\"http://www.w3.org/TR/html4/loose.dtd\">",
                      0),
              0u);
    EXPECT_TRUE(has(p, "&nbsp;Marovia Stream Summary</font>"));
    EXPECT_TRUE(has(p, "align=\"center\">Available Streams: 2</td></tr></table>"));
    const std::string row1 =
        "<tr><td colspan=\"2\" align=\"center\" class=\"tnl\"><a href=\"index.html?sid=1\" title=\"HE-AAC @ 64 "
        "kbps\">Stream #1</a> <a href=\"admin.cgi?sid=1\">(Admin Login)</a> <a href=\"listen.pls?sid=1\"><img ";
    // The false in the input for stream 3 leaves out the listen.pls link that row 1 has. This text
    // runs to the end of the page, so it also pins stream 3 as the last row.
    const std::string row3 =
        "<tr><td colspan=\"2\" align=\"center\" class=\"tnl\"><a href=\"index.html?sid=3\" title=\"VZX @ 300 "
        "kbps\">Stream #3</a> <a href=\"admin.cgi?sid=3\">(Admin Login)</a></td></tr></tr></table></body></html>";
    ASSERT_TRUE(has(p, row1)) << p;
    ASSERT_TRUE(has(p, row3)) << p;
    EXPECT_LT(p.find(row1), p.find(row3));

    const std::string empty = slp::listBody({}).toStdString();
    EXPECT_TRUE(has(empty, "Available Streams: 0</td></tr></table><br><table cellpadding=\"5\" cellspacing=\"0\" "
                           "border=\"0\" width=\"100%\"></tr></table></body></html>"));
}

TEST(streamListPage, recentlyPlayedInLocalTime) {
    // POSIX zone strings count westward, hence the minus sign for an eastern zone. The object must
    // live until the page has been built.
    timeZone tz("XYZ-2");  // two hours east of UTC
    streamInfo i;
    // 18062 seconds are 05:01:02 UTC, shown as 07:01:02 in this zone, and 59 seconds become
    // 02:00:59. The first entry is the one marked "Current Song", so the history is expected
    // newest first.
    i.songHistory.push_back({utf8("New <b>&"), 3600 * 5 + 62});
    i.songHistory.push_back({utf8("Old"), 59});
    publicPages::navigation nav;
    nav.streamId = 2;
    const std::string p = slp::recentlyPlayedBody(i, nav).toStdString();
    EXPECT_TRUE(has(p, "&nbsp;Marovia Recently Played</font>"));
    EXPECT_TRUE(has(p, "<table border=\"0\" cellpadding=\"2\" cellspacing=\"2\"><tr><td><b>Played @</b></td><td><b>"
                       "Song Title</b></td></tr><tr><td>07:01:02</td><td>New &lt;b&gt;&amp;<td style=\"padding: 0 "
                       "10px;\"><b>Current Song</b></td></tr><tr><td>02:00:59</td><td>Old</tr></table><br>"
                       "</body></html>"))
        << p;

    // An empty history keeps the heading row and gets a single cell saying so, with no time
    // column.
    const std::string none = slp::recentlyPlayedBody(streamInfo(), nav).toStdString();
    EXPECT_TRUE(has(none, "Song Title</b></td></tr><tr><td>No Songs Played</td></tr></table><br></body></html>"));
}
