// The stream status page and the frame of the public pages, built from a
// copy of what they show.

#include "http/streamStatusPage.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/http/pageFixtures.h"

using uniString::utf8;
namespace ssp = streamStatusPage;

namespace {

// The base input for a page that is up: connected, private, with two listeners from two addresses
// and no limit of its own. Tests change single fields, so a new value here can alter rows that
// they expect to be absent.
ssp::input upStream() {
    ssp::input in;
    in.nav.streamId = 3;
    in.extra.sourceIsConnected = true;
    in.info.bitrate = 128;
    in.info.name = "Name";
    in.info.isPublic = false;
    in.figures.listeners = 2;
    in.figures.unique = 2;
    in.serverMaxUser = 32;
    return in;
}

std::string page(const ssp::input& in) { return ssp::body(in).toStdString(); }
bool has(const std::string& page, const std::string& piece) { return page.find(piece) != std::string::npos; }

}  // namespace

// The frame must stay the same whatever the two navigation switches say. They only add or remove
// the Song History and Listen links, independently of each other, while Status and Server Login
// are there in each case.
TEST(streamStatusPage, frameAndNavigation) {
    struct cas {
        const char* what;
        bool songHistory, listen;
        bool historyLink, listenLink;
    } cases[] = {
        {"everything", true, true, true, true},
        {"no history kept", false, true, false, true},
        {"a refused client sees no Listen link", true, false, true, false},
    };
    for (const auto& c : cases) {
        ssp::input in = upStream();
        in.nav.songHistory = c.songHistory;
        in.nav.listen = c.listen;
        const std::string p = page(in);
        EXPECT_EQ(p.rfind("<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\" "
                          "\"http://www.w3.org/TR/html4/loose.dtd\"><html><head><title>Marovia Server</title>"
                          "<link href=\"index.css\" rel=\"stylesheet\" type=\"text/css\"></head>",
                          0),
                  0u)
            << c.what;
        EXPECT_TRUE(has(p, "&nbsp;Marovia Stream Status</font>")) << c.what;
        EXPECT_TRUE(has(p, "<td><a href=\"index.html?sid=3\">Status</a></td><td>&nbsp;|&nbsp;</td>")) << c.what;
        EXPECT_EQ(has(p, "<td><a href=\"played.html?sid=3\">Song History</a></td>"), c.historyLink) << c.what;
        // The expected piece stops just inside the embedded image data, so it pins the link and
        // the image attributes but not the picture itself.
        EXPECT_EQ(has(p, "<td><a href=\"listen.pls?sid=3\">Listen<img border=\"0\" title=\"Listen to Stream\" "
                         "alt=\"Listen to Stream\" style=\"vertical-align:middle\" src=\"data:image/png;base64,iVBOR"),
                  c.listenLink)
            << c.what;
        EXPECT_TRUE(has(p, "<td><a href=\"admin.cgi\">Server Login</a></td></tr></table></td></tr></table>"));
        EXPECT_TRUE(utf8(p).endsWith("</body></html>"));
    }
}

// The wording is settled in steps. A private stream is called private even with ypStatus 1. A
// public one is listed when ypStatus is 1, and otherwise ypErrorCode picks the text: -1 for no
// connection, 505 for maintenance and 0 for still waiting.
TEST(streamStatusPage, listingWordsAndNotes) {
    struct cas {
        const char* what;
        bool isPublic;
        int ypStatus, ypError;
        const char* text;
    } cases[] = {
        {"private", false, 1, 0, "up and private</b>"},
        {"listed", true, 1, 0, "up and public</b>"},
        {"no directory", true, 0, -1,
         "up and unable to connect to the Directory.<br>Listeners are allowed and the server will act like it is "
         "private.</b>"},
        {"maintenance", true, 0, 505,
         "up and received a Directory maintenance notification.<br>Listeners are allowed to connect and the server "
         "will act like it is private.</b>"},
        {"waiting", true, 0, 0, "up and waiting on a Directory response.</b>"},
    };
    for (const auto& c : cases) {
        ssp::input in = upStream();
        in.info.isPublic = c.isPublic;
        in.extra.ypStatus = c.ypStatus;
        in.extra.ypErrorCode = c.ypError;
        EXPECT_TRUE(has(page(in), std::string("Server is currently ") + c.text)) << c.what;
    }
}

// The unique count is added only when it differs from the listener count: 2 listeners from 1
// address give "(1 unique)", while 1 and 1 give nothing. The own limit replaces the server's only
// when it is set and lower, so 10 shows 10 but 40 shows 32.
TEST(streamStatusPage, figuresRows) {
    struct cas {
        const char* what;
        int listeners, unique, peak, average, ownLimit;
        size_t serverMax;
        const char* statusText;
        bool peakRow;
    } cases[] = {
        {"one listener, one address", 1, 1, 0, 0, 0, 32, "Stream is up at 128 kbps with 1 of 32 listeners</b>", false},
        {"two from one address", 2, 1, 2, 0, 0, 32, "with 2 of 32 listeners (1 unique)</b>", true},
        {"own limit below the server's", 0, 0, 0, 0, 10, 32, "with 0 of 10 listeners</b>", false},
        {"own limit not below it", 0, 0, 0, 0, 40, 32, "with 0 of 32 listeners</b>", false},
    };
    for (const auto& c : cases) {
        ssp::input in = upStream();
        in.figures.listeners = c.listeners;
        in.figures.unique = c.unique;
        in.figures.peak = c.peak;
        in.info.maxUsers = c.ownLimit;
        in.serverMaxUser = c.serverMax;
        const std::string p = page(in);
        EXPECT_TRUE(has(p, c.statusText)) << c.what << "\n" << p;
        // A peak of 0 drops the whole row instead of showing a zero. The average time below
        // follows the same rule, as upStream leaves it unset.
        EXPECT_EQ(has(p, "Listener Peak: </td><td><b>"), c.peakRow) << c.what;
        EXPECT_FALSE(has(p, "Average Listen Time")) << c.what;
    }
    ssp::input in = upStream();
    // 3661 seconds are 3600 + 60 + 1, so each unit is exactly one and the singular forms are
    // tested.
    in.figures.averageTime = 3661;
    EXPECT_TRUE(has(page(in), "Average Listen Time: </td><td><b>1 hour 1 minute 1 second</b>"));
}

// The placeholders differ from those of the stats documents: here "N/A" in the ICQ field counts as
// empty too, while the XML and JSON show it.
TEST(streamStatusPage, contactRows) {
    struct cas {
        const char* what;
        const char* icq;
        const char* xmv;
        const char* irc;
        const char* present;  // "" when no contact row may be there
    } cases[] = {
        {"placeholders count as empty", "0", "N/A", "N/A", ""},
        {"ICQ N/A too", "N/A", "", "", ""},
        {"an irc address is a link", "", "", "irc://net/#chan",
         "Stream IRC: </td><td><b><a href=\"irc://net/#chan\">net/#chan</a></b>"},
        {"irc inside another scheme is text", "", "", "x//irc://a", "Stream IRC: </td><td><b>x//irc://a</b>"},
        {"an XMV name", "", "dj one", "", "<a href=\"xmv:goim?screenname=dj%20one\">dj one</a>"},
        {"an ICQ number", "12345", "", "", "Stream ICQ: </td><td><b><a href=\""},
    };
    for (const auto& c : cases) {
        ssp::input in = upStream();
        in.info.icq = c.icq;
        in.info.xmv = c.xmv;
        in.info.irc = c.irc;
        const std::string p = page(in);
        // An empty expectation stands for the absence of all three rows. It needs its own branch
        // because searching for an empty string would succeed on any page.
        if (*c.present == 0) {
            EXPECT_FALSE(has(p, "Stream ICQ") || has(p, "Stream XMV") || has(p, "Stream IRC")) << c.what;
        } else {
            EXPECT_TRUE(has(p, c.present)) << c.what << "\n" << p;
        }
    }
}

TEST(streamStatusPage, streamRowsAndSongs) {
    ssp::input in = upStream();
    in.info.contentType = "";
    in.info.url = "javascript:window.__x=1//http://a";
    in.info.currentTitle = "Now";
    const std::string p = page(in);
    EXPECT_TRUE(has(p, "Content Type: </td><td><b>unknown</b>"));
    EXPECT_TRUE(has(p, "Stream URL: </td><td><b><a target=\"_blank\" href=\"http://javascript:window.__x=1//http://a\">"))
        << "only a leading scheme counts";
    EXPECT_TRUE(has(p, "Current Song: </td><td><b><a href=\"currentsong?sid=3\">Now</a></b></td></tr>"));
    // comingSoon was left at its default, and without it the row is not written.
    EXPECT_FALSE(has(p, "Next Song"));

    // A name becomes a link to the directory once the stream is public and listed. The same name
    // is encoded twice over for its two places: "A%20b%26c" in the address and "A b&amp;c" in the
    // visible text.
    in.info.isPublic = true;
    in.extra.ypStatus = 1;
    in.info.name = "A b&c";
    EXPECT_TRUE(has(page(in), std::string("Stream Name: </td><td><b><a target=\"_blank\" href=\"") +
                                  publicPages::directoryListingAddress + "A%20b%26c\">A b&amp;c</a></b>"));
}

// Without a source the page shows one box in place of the status rows. The input is then reused
// with the source still down, so the second check also proves that a moved address takes
// precedence over the down text.
TEST(streamStatusPage, downBox) {
    ssp::input in = upStream();
    in.extra.sourceIsConnected = false;
    EXPECT_TRUE(has(page(in), "<td><b>Stream is currently down.<br>There is no source connected or no stream is "
                              "configured for stream #3</b></td></tr></table></body></html>"));
    in.movedUrl = "http://new.example/<x>";
    // The address lands in an attribute and in the text, and both places have to be escaped.
    EXPECT_TRUE(has(page(in), "<b>Stream has been moved to <a target=\"_blank\" href=\"http://new.example/&lt;x&gt;\">"
                              "http://new.example/&lt;x&gt;</a></b>"));
    EXPECT_FALSE(has(page(in), "Server Status"));
}

TEST(streamStatusPage, nameIsValidUtf8WithoutDel) {
    // The shared spellings give a raw name and the form expected on the page. As upStream is
    // private, the name stands as plain text with no link around it. Validity is checked over the
    // whole page, so a stray byte anywhere fails the test.
    for (const auto& c : pageFixtures::nameSpellings) {
        ssp::input in = upStream();
        in.info.name = c.name;
        const std::string p = page(in);
        EXPECT_TRUE(has(p, std::string("Stream Name: </td><td><b>") + c.shown + "</b>")) << c.what;
        EXPECT_TRUE(pageFixtures::validUtf8(p)) << c.what;
        EXPECT_FALSE(has(p, "\x7F")) << c.what;
    }
}

TEST(streamStatusPage, hostileTextsShowAsText) {
    for (const char* t : pageFixtures::hostileTexts) {
        ssp::input in = upStream();
        // One text goes into each of these free-text fields at once, so a single field that skips
        // its escaping is enough to fail.
        in.info.name = in.info.genre = in.info.url = in.info.irc = in.info.xmv = in.info.icq = t;
        in.info.contentType = in.info.currentTitle = in.info.comingSoon = t;
        const std::string p = page(in);
        // The search covers the whole page, template included, so giving the page a script of its
        // own would fail here as well.
        EXPECT_FALSE(has(p, "<script")) << t;
        EXPECT_FALSE(has(p, "href=\"javascript:")) << t;
        EXPECT_FALSE(has(p, "href=\"x//irc")) << t;
        EXPECT_FALSE(has(p, "\x01")) << t;
    }
}
