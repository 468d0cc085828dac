// The administration pages' pieces that stand alone, and pages built
// against a live stream.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "admin/pages/adminPageReply.h"
#include "admin/pages/authhashPage.h"
#include "admin/pages/bandwidthPage.h"
#include "admin/pages/listenerTable.h"
#include "admin/pages/pageTexts.h"
#include "admin/pages/summaryPage.h"
#include "admin/protocol_admincgi.h"
#include "base/serviceUtil.h"
#include "base/tempDir.h"
#include "config/config.h"
#include "server/serverStartup.h"
#include "server/streamData.h"
#include "support/logCapture.h"
#include "tests/http/pageFixtures.h"

using uniString::utf8;

namespace {

// Overlapping matches count, since each search resumes one character after the last hit: "aa" is
// found twice in "aaa".
size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Without a host the name is set to the address itself, and the table then shows the address alone
// instead of the name with the address in brackets.
stats::clientData listener(const char* address, size_t uid, time_t connected, const char* host = nullptr,
                           bool reserved = false, int type = 0) {
    stats::clientData c;
    c.ipAddr = address;
    c.hostName = host ? host : address;
    c.uid = uid;
    c.connectTime = connected;
    c.reservedIP = reserved;
    c.userAgent = "Agent";
    c.clientType = type;
    return c;
}

}  // namespace

TEST(AdminPages, UrlForDisplay) {
    struct Case {
        const char* in;
        const char* display;
        // Null where the row checks the display form alone.
        const char* link;
    } cases[] = {
        {"http://10.0.0.5:8000/stream/1/", "10.0.0.5:8000/stream/1",
         "<a target=\"_blank\" href=\"http://10.0.0.5:8000/stream/1\">10.0.0.5:8000/stream/1</a>"},
        {"http://10.0.0.5:8000/", "10.0.0.5:8000/", nullptr},
        {"10.0.0.5/stream/", "10.0.0.5/stream", nullptr},
        // Escaped once, in the display form and in the link alike.
        {"http://10.0.0.5/a&b", "10.0.0.5/a&amp;b",
         "<a target=\"_blank\" href=\"http://10.0.0.5/a&amp;b\">10.0.0.5/a&amp;b</a>"},
        {"HTTP://x/stream/2/", "HTTP://x/stream/2", nullptr},
        {"https://x/", "https://x/", "<a target=\"_blank\" href=\"https://x/\">https://x/</a>"},
        {"javascript:alert(1)//http://a", "javascript:alert(1)//http://a",
         "<a target=\"_blank\" href=\"http://javascript:alert(1)//http://a\">javascript:alert(1)//http://a</a>"},
        {"/stream/x/", "/stream/x", nullptr},
        // A relay's login stays out of the page.
        {"http://u:pw@10.0.0.5:8000/stream/1/", "10.0.0.5:8000/stream/1",
         "<a target=\"_blank\" href=\"http://10.0.0.5:8000/stream/1\">10.0.0.5:8000/stream/1</a>"},
        {"u:p%40w@10.0.0.5/x", "10.0.0.5/x", nullptr},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(urlForDisplay(utf8(c.in)), utf8(c.display)) << c.in;
        if (c.link) {
            EXPECT_EQ(displayUrlLink(utf8(c.in)), utf8(c.link)) << c.in;
        }
    }
}

TEST(AdminPages, FormatByteCountAndDailyAverage) {
    // The unit is chosen before the figure is rounded to two decimals, so one byte short of a MiB
    // reads 1024.00 KiB. TiB is the largest unit, hence 1024.00 TiB for 2^50 bytes.
    struct Case {
        uint64_t bytes;
        const char* text;
    } cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.00 KiB"},
        {(1ull << 20) - 1, "1024.00 KiB"},
        {1ull << 20, "1.00 MiB"},
        {1ull << 30, "1.00 GiB"},
        {5ull << 30, "5.00 GiB"},
        {1ull << 40, "1.00 TiB"},
        {1ull << 50, "1024.00 TiB"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatByteCount(c.bytes), utf8(c.text)) << c.bytes;

    // 100 bytes in 3 seconds make 33 a second, and 33 * 86400 = 2851200 bytes, or 2.72 MiB. No
    // bytes, or a time of zero or less, gives an empty text.
    struct Average {
        uint64_t bytes;
        long long seconds;
        const char* text;
    } averages[] = {
        {5ull << 30, 86400, " (~5.00 GiB / day)"},
        {5ull << 30, 2 * 86400, " (~2.50 GiB / day)"},
        // Bytes a second are rounded down before they make a day.
        {86399, 86400, " (~0 B / day)"},
        {100, 3, " (~2.72 MiB / day)"},  // 33 a second
        {0, 100, ""},
        {100, 0, ""},
        {100, -5, ""},
    };
    for (const auto& a : averages)
        EXPECT_EQ(perDayAverage(a.bytes, a.seconds), utf8(a.text)) << a.bytes << " over " << a.seconds;
}

TEST(AdminPages, ClientTypeIcons) {
    // Bit 04 puts a relay icon in front of the client's own, so 05 shows relay and then v2. Among
    // the other bits one icon wins: 30 holds both 10 and 20 and shows only Icecast, and 09 shows
    // the same as 08.
    struct Case {
        unsigned flags;
        std::vector<const char*> titles;
    } cases[] = {
        {0x00, {"v1 Client"}},
        {0x01, {"v2 Client"}},
        {0x05, {"Relay Connection", "v2 Client"}},
        {0x09, {"Plyora Client"}},
        {0x0A, {"HTML5 Client"}},
        {0x10, {"Icecast Client / Relay"}},
        {0x30, {"Icecast Client / Relay"}},
        {0x20, {"VLC Client"}},
        {0x08, {"Plyora Client"}},
        {0x40, {"Foobar2000 Client"}},
        {0x04, {"Relay Connection", "v1 Client"}},
    };
    for (const auto& c : cases) {
        const std::string got = clientTypeIcon(c.flags).toStdString();
        EXPECT_EQ(count(got, "<img "), c.titles.size()) << c.flags;
        size_t at = 0;
        for (const char* t : c.titles) {
            // Searching from the previous hit checks the order of the icons as well as their
            // presence. The assertion ends the test at a miss, because npos is no place to resume
            // from.
            const size_t found = got.find(std::string("title=\"") + t + "\"", at);
            ASSERT_NE(found, std::string::npos) << c.flags << " " << t;
            at = found;
        }
        EXPECT_NE(got.find("style=\"float:right\""), std::string::npos);
    }
}

TEST(AdminPages, ListenerTableLayouts) {
    // A fixed clock makes the durations exact: connected at now - 61 reads 1 minute 1 second, and
    // connected at now reads Starting...
    const time_t now = 1000000;
    // One listener gets no Kick All; two at different addresses do. Once an address repeats, a
    // column for kicking single clients is added: the shared address spans its two rows and is
    // kicked by address, while a lone listener's cell spans both kick columns and is kicked by
    // uid.
    struct Case {
        const char* name;
        // A kicked listener is left out, so a list of nothing else gives no table even though the
        // counts say 1. The local address gets no actions, but one that merely begins with the
        // same digits can still be banned. The unreserve link carries both the name and the raw
        // address.
        std::vector<stats::clientData> records;
        int listeners, unique;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    } cases[] = {
        {"none", {}, 0, 0, {}, {"<table"}},
        {"one kicked", {[&] { auto c = listener("10.0.0.1", 1, now); c.kicked = true; return c; }()}, 1, 1, {},
         {"<table"}},
        {"one listener",
         {listener("10.0.0.1", 7, now - 61)},
         1,
         1,
         {"<td>10.0.0.1</td>", "/admin.cgi?sid=3&mode=kickdst&kickdst=7\">Kick</a>",
          "mode=bandst&bandst=10.0.0.1&banmsk=255&kickdst=7\">Ban</a>", "&banmsk=0&kickdst=7\">Ban </a>",
          "mode=ripdst&ripdst=10.0.0.1\">Reserve</a>", "<td>1 minute 1 second</td>"},
         {"Kick<br>Client", "Kick All"}},
        {"two addresses",
         {listener("10.0.0.1", 1, now - 5), listener("10.0.0.2", 2, now)},
         2,
         2,
         {"<td><b><a href=\"/admin.cgi?sid=3&mode=kickdst&kickdst=all\">Kick All</a></b>", "<td>Starting...</td>"},
         {"Kick<br>Client", "rowspan"}},
        {"grouped",
         {listener("10.0.0.5", 1, now - 30), listener("10.0.0.9", 2, now - 20), listener("10.0.0.5", 3, now - 10)},
         3,
         2,
         {"Kick<br>Client", "<td rowspan=\"2\">10.0.0.5</td>",
          "<td rowspan=\"2\"><a href=\"/admin.cgi?sid=3&mode=kickdst&kickdst=10.0.0.5\">Kick</a></td>",
          "<td rowspan=\"2\"><a href=\"/admin.cgi?sid=3&mode=bandst&bandst=10.0.0.5&banmsk=255&kickdst=10.0.0.5\">",
          "<td colspan=\"2\"><a href=\"/admin.cgi?sid=3&mode=kickdst&kickdst=2\">Kick</a></td>",
          "<td colspan=\"2\"><b><a href=\"/admin.cgi?sid=3&mode=kickdst&kickdst=all\">Kick All"},
         {}},
        {"local, reserved and named",
         {listener("127.0.0.1", 1, now), listener("10.0.0.5", 2, now, "studio", true), listener("127.0.0.10", 3, now)},
         3,
         3,
         {"<tr style=\"font-style:italic;\"><td>127.0.0.1</td>", "<td>N/A</td><td>N/A</td><td>N/A</td>",
          "<tr style=\"font-style:italic;\"><td>studio (10.0.0.5)</td>",
          "mode=unripdst&ripdst=studio&ripdstraw=10.0.0.5\">Unreserve</a>", "bandst=127.0.0.10&"},
         {}},
        {"hostile agent",
         {[&] { auto c = listener("10.0.0.1", 1, now, "<b>"); c.userAgent = "<script>&"; return c; }()},
         1,
         1,
         {"&lt;script&gt;&amp; <img", "&lt;b&gt; (10.0.0.1)", "ripdst=%3Cb%3E&ripdstraw=10.0.0.1"},
         {"<script>"}},
    };
    for (const auto& c : cases) {
        const std::string t = listenerTable(3, c.records, c.listeners, c.unique, now).toStdString();
        for (const auto& p : c.present) EXPECT_NE(t.find(p), std::string::npos) << c.name << ": " << p << "\n" << t;
        for (const auto& a : c.absent) EXPECT_EQ(t.find(a), std::string::npos) << c.name << ": " << a;
    }
}

TEST(AdminPages, GroupsComeInOrderOfTheirFirstListener) {
    const time_t now = 1000000;
    // 10.0.0.9's first listener came before 10.0.0.1's, so it leads although
    // it sorts later by address.
    const std::vector<stats::clientData> records = {listener("10.0.0.9", 1, now - 50), listener("10.0.0.1", 2, now - 40),
                                                    listener("10.0.0.9", 3, now - 30)};
    const std::string t = listenerTable(1, records, 3, 2, now).toStdString();
    EXPECT_LT(t.find(">10.0.0.9</td>"), t.find(">10.0.0.1</td>"));
    EXPECT_EQ(count(t, "\x01"), 0u) << "a place-holder was left";
}

TEST(AdminPages, SummaryStatusText) {
    // Twenty characters, which pass as a well-formed authhash. Rows with a null authhash use it,
    // so their text depends on the status and code.
    const utf8 valid = "abcdefghij0123456789";
    // At status 0 an empty or malformed authhash is reported as such; with a valid one the code
    // chooses the text: 200 still waits for the directory, 505 has wording of its own and 404 gets
    // the general error.
    struct Case {
        bool isPublic;
        int ypStatus;
        const char* authhash;
        int code;
        const char* text;
    } cases[] = {
        {false, 1, "", 0, "Private"},
        {true, 1, "", 0, "Public"},
        {true, 0, "", 0, " Not listed - Empty authhash"},
        {true, 0, "short", 0, " Not listed - Invalid authhash"},
        {true, 0, nullptr, 200, " Waiting on a Directory response"},
        {true, 2, nullptr, -1, "Unable to connect to the Directory.<br>The server will behave like it is private."},
        {true, 0, nullptr, 505,
         "Directory is down for maintenance: <a target=\"_blank\" href=\"index.html\">505</a><br>Listeners are allowed, "
         "stream will not be listed"},
        {true, 0, nullptr, 404, " Directory returned error code: <a target=\"_blank\" href=\"index.html\">404</a><br>"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(summaryStatusText(c.isPublic, c.ypStatus, c.authhash ? utf8(c.authhash) : valid, c.code, false, 0, "yp"),
                  utf8(c.text))
            << c.code;
    // A listed stream gets a link built from the directory host and its station number, here 42.
    const utf8 listed = summaryStatusText(true, 1, valid, 0, true, 42, "yp.test");
    EXPECT_NE(listed.find("href=\"http://yp.test/sbin/tunein-station.pls?id=42\">42</a>"), utf8::npos);
    // At status 2 an error code means that updating a listing failed, so 400 is worded differently
    // from the 404 at status 0 above.
    EXPECT_NE(summaryStatusText(true, 2, valid, 400, false, 0, "yp").find("during a listing update"), utf8::npos);
}

TEST(AdminPages, UpdateNoticeEscapesTheRecord) {
    EXPECT_TRUE(updateNotice(versionInfo{}).empty());
    versionInfo v;
    v.newVersion = true;
    v.downloaded = true;
    v.version = "2.9<b>";
    v.versionUrl = "javascript:alert(1)";
    v.versionLog = "https://example.test/changes?a=1&b=2";
    const std::string n = updateNotice(v).toStdString();
    EXPECT_NE(n.find("now available: <b>2.9&lt;b&gt;</b>"), std::string::npos);
    EXPECT_NE(n.find("href=\"http://javascript:alert(1)\">here</a>"), std::string::npos);
    EXPECT_NE(n.find(" to install the new version of the VRAN."), std::string::npos);
    EXPECT_NE(n.find("href=\"https://example.test/changes?a=1&amp;b=2\">here</a>"), std::string::npos);
    // With downloaded false the notice offers a download instead of an install, and an empty
    // versionLog leaves out the sentence about details.
    v.downloaded = false;
    v.versionLog.clear();
    const std::string d = updateNotice(v).toStdString();
    EXPECT_NE(d.find(" to download the new version of the VRAN."), std::string::npos);
    EXPECT_EQ(d.find("For details"), std::string::npos);
}

TEST(AdminPages, StationNameIsValidUtf8WithoutDel) {
    // The plain and the linked form must clean the name alike. shown is compared as it stands, so
    // a spelling with markup characters needs it in escaped form.
    for (const auto& c : pageFixtures::nameSpellings) {
        EXPECT_EQ(stationNameText(c.name, false).toStdString(), c.shown) << c.what;
        const std::string linked = stationNameText(c.name, true).toStdString();
        EXPECT_NE(linked.find(std::string("\">") + c.shown + "</a>"), std::string::npos) << linked;
        EXPECT_EQ(linked.find('\x7F'), std::string::npos) << linked;
    }
    EXPECT_EQ(stationNameText("R&B", false).toStdString(), "R&amp;B");
}

TEST(AdminPages, CutsFallOnCharacterBoundaries) {
    // max counts bytes. A character that would be split is dropped whole, so the result can be
    // shorter than max: a letter and a 3-byte character cut to 3 leave just the letter, and a
    // leading 4-byte character cut to 2 leaves nothing.
    struct Case {
        const char* in;
        size_t max;
        const char* out;
    } cases[] = {
        {"abcdef", 4, "abcd"},
        {"abc", 4, "abc"},
        {"ab\xC3\xA9", 3, "ab"},            // a 2-byte character would be cut
        {"ab\xC3\xA9", 4, "ab\xC3\xA9"},
        {"a\xE2\x82\xAC", 3, "a"},          // a 3-byte one
        {"\xF0\x9F\x8E\xB5x", 2, ""},       // a 4-byte one
        {"\xF0\x9F\x8E\xB5x", 4, "\xF0\x9F\x8E\xB5"},
    };
    for (const auto& c : cases) EXPECT_EQ(cutToBytes(utf8(c.in), c.max), utf8(c.out)) << c.in << " " << c.max;
}

TEST(AdminPages, TempIdsAreRedrawnWhileTaken) {
    std::set<std::string> seen;
    int asked = 0;
    // The callback answers true for an id in use. asked is raised before the comparison, so calls
    // one to three answer true and the fourth, 4 < 4, ends the drawing.
    const utf8 id = drawTempId([&](const utf8& candidate) {
        seen.insert(candidate.toStdString());
        return ++asked < 4;  // the first three are taken
    });
    EXPECT_EQ(asked, 4);
    EXPECT_EQ(id.size(), 8u);
    for (uint8_t c : id) EXPECT_TRUE(c >= '0' && c <= '9');
    // The id returned must be one that the callback was asked about, not a later draw that nobody
    // checked.
    EXPECT_TRUE(seen.count(id.toStdString()));
}

namespace {

// Serves one request on the calling thread: the object works on one end of the socket pair and the
// test reads the other. Returns the raw reply with its headers, or a short error text that fails
// the callers' checks.
std::string ask(const httpRequestInfo& request) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return "socketpair failed";
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    std::string out;
    {
        // The object lives only in this block. The last read loop below blocks until the other end
        // is closed, so the object has to be gone before that loop starts.
        protocol_admincgi object(fds[0], "127.0.0.1", "127.0.0.1", 4321, request);
        for (int i = 0; i < 1000; ++i) {
            // What has been sent is drained after each slice. A large page could otherwise fill
            // the socket buffer and get no further, as nobody else reads it.
            const runnable::timeSliceResult r = object.timeSlice();
            char buf[65536];
            ssize_t n;
            while ((n = ::recv(fds[1], buf, sizeof buf, MSG_DONTWAIT)) > 0) out.append(buf, size_t(n));
            if (r.m_done) break;
        }
    }
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fds[1], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    ::close(fds[1]);
    return out;
}

}  // namespace

TEST(AdminPages, PageViewsGiveTheStreamReferenceBack) {
    logCapture quiet;
    // gOptions is global, so it is emptied before use and again at the end to keep these settings
    // out of other tests.
    gOptions.clearAll();
    gOptions.buffertype_assign(0, "0");
    gOptions.fixedbuffersize_assign(0, "65536");
    gOptions.adminpassword_assign(0, "adm");
    gOptions.setupPasswords(gOptions.getStreamConfigs(true));
    streamData::writerToken token = 0;
    // token is filled in here, and the same value is needed to give the stream back at the end.
    streamData* s = streamData::createStreamV1("[T] ", 4, "dj", "", {{"icy-name", "Four"}}, "127.0.0.1", 4000,
                                               urlParts{}, "", "", 0, 0, true, false, token);
    ASSERT_NE(s, nullptr);
    s->setStreamMessage("hello");

    httpRequestInfo request;
    request.method = "GET";
    request.path = "/admin.cgi";
    // The stream page, the summary page for sid 0 and the history, run one after the other against
    // the same stream, so a reference kept by one of them shows in the count at the end.
    for (const auto& query : std::vector<requestMap>{{{"sid", "4"}, {"pass", "adm"}},
                                                     {{"sid", "0"}, {"pass", "adm"}},
                                                     {{"sid", "4"}, {"mode", "history"}, {"pass", "adm"}}}) {
        request.query = query;
        const std::string reply = ask(request);
        EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply.substr(0, 200);
        EXPECT_NE(reply.find("</body></html>"), std::string::npos);
    }
    // Only the source's own reference is left: giving it back ends the stream.
    streamData::streamSourceLost("[T] ", s, token);
    EXPECT_EQ(streamData::totalStreams(), 0);
    gOptions.clearAll();
}

namespace {

// The page a configuration file gives for query, as the administrator.
std::string pageFor(const std::string& configText, const requestMap& query, const char* host = "10.0.0.5:8000") {
    tempDir dir;
    const std::string file = dir / "mv_serv.conf";
    // The unnamed file stream is closed at the end of this statement, so the file is complete
    // before load reads it. The password line is appended directly, so configText must be empty or
    // end in a newline.
    std::ofstream(file) << configText << "adminpassword=adm\n";
    gOptions.clearAll();
    EXPECT_TRUE(gOptions.load(utf8(file), false));
    gOptions.setupPasswords(gOptions.getStreamConfigs(true));
    httpRequestInfo request;
    request.method = "GET";
    request.path = "/admin.cgi";
    request.query = query;
    request.query["pass"] = "adm";
    // The page takes the server address from this header: the host part is shown as Server
    // Address, and host and port together go into the listen link.
    request.headers["host"] = host;
    return ask(request);
}

}  // namespace

TEST(AdminPages, SourceLoginDetailsByConfiguration) {
    logCapture quiet;
    // pageFor resets only gOptions, so the legacy port has to be saved here and put back for later
    // tests.
    const int savedLegacy = gLegacyPort;
    struct Case {
        const char* name;
        const char* config;
        // The port the encoder connects to; the page shows the one below it as the port to enter,
        // 8000 for 8001. Zero disables it and leaves only v2. A stream's own streamportlegacy
        // takes its place, so 9001 shows 9000.
        int legacyPort;
        // The bitrate is rounded down for display, 64500 to 64 kbps, while the sample setting
        // keeps the exact figure. A moved stream has no section of its own, yet its number is
        // still taken, so the entry for other streams excludes both 1 and 4.
        std::vector<std::string> present;
        // Also lists the source passwords from the configuration, which must not appear in the
        // page.
        std::vector<std::string> absent;
    } cases[] = {
        {"open server", "streamid_1=1\npassword=secret1\n", 8001,
         {"Sources are able to connect on any stream ID",
          "Legacy Source Port: <b>8000</b> (the encoder connects to 8001)<br>",
          "Protocol Mode: <b>v1 or v2</b>", "&lt;any value other than 1&gt;", "Max Bitrate Allowed: <b>Unlimited</b>",
          "bitrate_x=&lt;any valid bitrate&gt;", "Server Address: <b>10.0.0.5</b>",
          "href=\"http://10.0.0.5:8000/listen.pls?sid=1\""},
         {"secret1"}},
        {"configured streams only", "requirestreamconfigs=1\nstreamid_1=1\n", 8001,
         {"Sources are only able to connect on the configured streams shown"}, {"All Other Streams", "All Streams"}},
        {"no legacy port", "streamid_1=1\n", 0, {"Legacy Source Port: <b>Disabled</b><br>", "Protocol Mode: <b>v2</b>"},
         {"v1 or v2", "connects to"}},
        {"a stream's own legacy port", "streamid_2=2\nstreamportlegacy_2=9001\nstreampassword_2=two2\n", 8001,
         {"Legacy Source Port: <b>9000</b> (the encoder connects to 9001)<br>", "Protocol Mode: <b>v2</b>"},
         {"two2", "v1 or v2"}},
        {"bitrate caps", "streamid_1=1\nstreammaxbitrate_1=64500\nmaxbitrate=128000\n", 8001,
         {"Max Bitrate Allowed: <b>64 kbps</b>", "bitrate_x=64500", "Max Bitrate Allowed: <b>128 kbps</b>",
          "bitrate_x=128000"},
         {}},
        {"moved stream", "streamid_1=1\nstreamid_4=4\nstreammovedurl_4=http://x.test/\n", 8001,
         {"&lt;any value other than 1, 4&gt;"}, {"Stream #4"}},
        {"no stream configured", "", 8001, {"<b>All Streams</b>", "Stream ID: <b>&lt;any value&gt;</b>"}, {"Stream #"}},
    };
    for (const auto& c : cases) {
        gLegacyPort = c.legacyPort;
        const std::string page = pageFor(c.config, {{"mode", "sources"}});
        for (const auto& p : c.present) EXPECT_NE(page.find(p), std::string::npos) << c.name << ": " << p;
        for (const auto& a : c.absent) EXPECT_EQ(page.find(a), std::string::npos) << c.name << ": " << a;
    }
    gLegacyPort = savedLegacy;
    gOptions.clearAll();
}
