// The routing table of the page paths, and who sees a page its hide setting
// hides.

#include "http/urlRouting.h"

#include <gtest/gtest.h>

#include <string>

#include "config/config.h"
#include "config/credentials.h"
#include "http/requestConnection.h"
#include "server/streamData.h"
#include "support/configText.h"

using uniString::utf8;

namespace {

// Bits for the kinds of port a request may arrive on. They can be combined, as in the cases with
// web | listeners, and their values have to agree with those that rowFor tests.
constexpr int web = 0x01, listeners = 0x02, setup = 0x80;

// Expects the path of the matching row, so an alias shows what it leads to: "/played" gives
// "/played.html" and "/playingart" gives "/streamart". Matching is exact, and a change of case or
// a trailing slash finds no row. The same path can depend on port and method too: "/runserver"
// answers POST on the setup port but not GET.
TEST(urlRouting, rowsByPathPortAndMethod) {
    struct cas {
        const char* path;
        int flags;
        const char* method;
        const char* row;  // nullptr: the stream section
    };
    const cas cases[] = {
        {"/robots.txt", web, "GET", "/robots.txt"},
        {"/robots.txt", setup, "GET", nullptr},
        {"/favicon.ico", setup, "GET", "/favicon.ico"},
        {"/index.css", web, "GET", "/index.css"},
        {"/index.css", setup, "GET", "/index.css"},
        {"/index.css", listeners, "GET", nullptr},
        {"/index.html", web, "POST", "/index.html"},
        {"/INDEX.HTML", web, "GET", nullptr},
        {"/index.html/", web, "GET", nullptr},
        {"/played", web, "GET", "/played.html"},
        {"/played.html", listeners, "GET", nullptr},
        {"/home", web, "GET", "/home.html"},
        {"/playingart", web, "GET", "/streamart"},
        {"/statistics", web, "GET", "/statistics"},
        {"/admin.cgi", web, "GET", "/admin.cgi"},
        {"/admin.cgi", listeners | setup, "GET", nullptr},
        {"/listen", web, "GET", "/listen.pls"},
        {"/listen.xspf", web, "POST", "/listen.xspf"},
        {"/7", web, "GET", "/7.html"},
        {"/runserver", setup, "POST", "/runserver"},
        {"/runserver", setup, "GET", nullptr},
        {"/exit", web | setup, "GET", nullptr},
        {"/config", setup, "POST", "/config"},
        {"/config", web, "POST", nullptr},
        {"/configs", setup, "GET", "/configs"},
        {"/configs", web, "GET", nullptr},
        {"/collapse.png", setup, "GET", "/collapse.png"},
        {"/expand.png", web, "GET", nullptr},
        {"/builder", listeners, "GET", "/builder"},
        {"/setup", 0, "GET", "/setup"},
        {"/setup", setup, "POST", "/setup"},
        {"/stream/1/", web | listeners, "GET", nullptr},
        {"/", web | listeners, "GET", nullptr},
    };
    for (const auto& c : cases) {
        const char* row = urlRouting::rowFor(c.path, c.flags, c.method);
        const std::string what = std::string(c.method) + " " + c.path + " flags " + std::to_string(c.flags);
        // The two outcomes are split because the failure message streams row as text. In this
        // branch a failure means that row is not null, so it can be printed.
        if (c.row == nullptr)
            EXPECT_EQ(row, nullptr) << what << " went to " << row;
        else
            EXPECT_STREQ(row, c.row) << what;
    }
}

class hiddenPages : public configTest {
protected:
    // Shown: a page's answer, not the redirect or refusal a hidden page gets
    // (nor the silence of the stream section on a port without listeners).
    static bool shown(const std::string& target, const std::string& headers) {
        // The extra line break ends the header block, so the headers passed in must each end with
        // their own. The request always arrives on a web port.
        connection conn("GET " + target + " HTTP/1.1", headers + "\r\n", web);
        EXPECT_TRUE(conn.run().done) << target;
        const std::string reply = conn.reply();
        // An empty reply would count as not shown below and could pass for a hidden page. This
        // check makes the test fail in that case instead.
        EXPECT_FALSE(reply.empty()) << target << " was not routed as a page";
        return !reply.empty() && reply.rfind("HTTP/1.1 302", 0) != 0 && reply.rfind("HTTP/1.1 403", 0) != 0;
    }
};

// The table is read by column. For "/stats" under "stats", "nnyyyn" means: closed without a
// credential and with only a Referer, open to the source pass, the admin pass and the admin's
// Basic header, closed to the source's Basic header. "/statistics" opens only to the two admin
// forms.
TEST_F(hiddenPages, shownByHideSettingAndCredential) {
    const std::string basicAdmin = "Authorization: Basic " + adminBasicCredential("adm").toStdString() + "\r\n";
    const std::string basicSource = "Authorization: Basic " + adminBasicCredential("src").toStdString() + "\r\n";
    // Each credential form, in the order of the expectation strings below.
    struct form {
        const char* query;
        std::string headers;
    };
    // The order is part of the test, since position i here answers to letter i of shownFor. The
    // queries start with "&" because each target below already has a query.
    const form forms[] = {
        {"", ""},
        {"", "Referer: http://x/admin.cgi?sid=1\r\n"},
        {"&pass=src", ""},
        {"&pass=admin:adm", ""},
        {"", basicAdmin},
        {"", basicSource},
    };
    struct cas {
        const char* hide;
        const char* target;
        const char* shownFor;  // one letter a form: y shown, n hidden
    };
    const cas cases[] = {
        {"none", "/stats?sid=1", "yyyyyy"},
        {"none", "/played.html?sid=1&type=xml", "yyyyyy"},
        {"stats", "/stats?sid=1", "nnyyyn"},
        {"1", "/stats?sid=1", "nnyyyn"},
        {"stats", "/7.html?sid=1", "nnyyyn"},
        {"stats", "/statistics?json=0", "nnnyyn"},
        {"stats", "/currentsong?sid=1", "yyyyyy"},
        {"all", "/currentsong?sid=1", "nnyyyn"},
        {"all", "/nextsongs?sid=1", "nnyyyn"},
        {"all", "/streamart?sid=1", "nnyyyn"},
        // A hidden history opens to the pass alone, and only as a document.
        {"all", "/played.html?sid=1&type=xml", "nnyynn"},
        {"all", "/played.html?sid=1", "nnnnnn"},
        {"all", "/statistics?json=0", "nnnyyn"},
    };
    for (const auto& c : cases) {
        // The configuration is loaded anew for each case, and all six forms then run against that
        // one setting.
        load(std::string("password=src\nadminpassword=adm\nhidestats=") + c.hide + "\n");
        for (size_t i = 0; i < std::size(forms); ++i) {
            const std::string target = std::string(c.target) + forms[i].query;
            EXPECT_EQ(shown(target, forms[i].headers), c.shownFor[i] == 'y')
                << "hidestats=" << c.hide << " " << target << " form " << i;
        }
    }
}

// A stream with passwords of its own no longer accepts the server-wide source password, and its
// passwords open no other stream. Stream 1, which has none, refuses both of stream 2's.
TEST_F(hiddenPages, streamsOwnPasswordsOpenOnlyTheirStream) {
    load("password=src\nadminpassword=adm\nstreamid_2=2\nstreampassword_2=src2\nstreamadminpassword_2=adm2\n"
         "hidestats=all\n");
    const std::string basicStreamAdmin = "Authorization: Basic " + adminBasicCredential("adm2").toStdString() + "\r\n";
    EXPECT_TRUE(shown("/stats?sid=2&pass=src2", ""));
    EXPECT_FALSE(shown("/stats?sid=1&pass=src2", ""));
    EXPECT_FALSE(shown("/stats?sid=2&pass=src", ""));
    EXPECT_TRUE(shown("/stats?sid=2", basicStreamAdmin));
    EXPECT_FALSE(shown("/stats?sid=1", basicStreamAdmin));
    // The server-wide administrator counts for every stream.
    EXPECT_TRUE(shown("/stats?sid=2&pass=adm", ""));
}

// A door that names no stream shows the stream it falls to (stream 1, or
// the one live stream) under that stream's own hide setting, as the door
// naming it does.
TEST_F(hiddenPages, aStreamsOwnSettingHidesItWithOrWithoutSid) {
    const auto answer = [](const std::string& target) {
        connection conn("GET " + target + " HTTP/1.1", "\r\n", web);
        EXPECT_TRUE(conn.run().done) << target;
        return conn.reply();
    };
    // Applies the same test as shown, but to a reply already in hand and without demanding that it
    // has content, so an empty answer simply counts as not shown.
    const auto isShown = [](const std::string& reply) {
        return !reply.empty() && reply.rfind("HTTP/1.1 302", 0) != 0 && reply.rfind("HTTP/1.1 403", 0) != 0;
    };
    struct door {
        const char* path;
        const char* query;    // more of the query, after the sid when there is one
        bool needsAStream;  // without one it shows nothing, hidden or not
    };
    // Doors marked true are only required not to show anything when no sid is given. The others
    // must answer exactly as they do with the sid.
    const door doors[] = {
        {"/currentsong", "", false}, {"/nextsong", "", false},   {"/nextsongs", "", false},
        {"/nextsongs", "json=1", false}, {"/7.html", "", false}, {"/7", "", false},
        {"/played.html", "", true},  {"/played.html", "type=xml", true}, {"/streamart", "", true},
        {"/playingart", "", true},   {"/stats", "", true},
    };
    for (const size_t live : {size_t(1), size_t(3)}) {
        for (const char* hide : {"all", "stats"}) {
            const std::string id = std::to_string(live);
            // Only the stream's own setting is written and no server-wide hidestats, so any hiding
            // seen here has to come from the stream.
            load("streamid_" + id + "=" + id + "\nstreamhidestats_" + id + "=" + hide + "\n");
            streamData::writerToken token = 0;
            streamData* s = streamData::createStreamV1("[T] ", live, "dj", "", {{"content-type", "audio/mpeg"}},
                                                       "127.0.0.1", 4000, urlParts{}, "", "", 0, 0, true, false,
                                                       token);
            ASSERT_NE(s, nullptr);
            for (const door& d : doors) {
                // Only the legacy status line falls to the one live stream.
                const bool fallsToLive = live == 1 || std::string(d.path).rfind("/7", 0) == 0;
                if (!fallsToLive) continue;
                // The separators depend on whether there is more query. For "json=1" on stream 1
                // this gives "/nextsongs?sid=1&json=1" here and "/nextsongs?json=1" below, and an
                // empty query leaves the bare path.
                const std::string withSid =
                    std::string(d.path) + "?sid=" + id + (*d.query ? "&" : "") + d.query;
                const std::string withoutSid = std::string(d.path) + (*d.query ? "?" : "") + d.query;
                const std::string named = answer(withSid);
                const std::string unnamed = answer(withoutSid);
                const std::string what = std::string("streamhidestats_") + id + "=" + hide + " " + withoutSid;
                // Comparing whole replies avoids stating which pages a setting hides, since
                // "stats" and "all" differ in that. Doors that need a stream may word their
                // refusal differently without a sid, so only the absence of a page is checked.
                if (d.needsAStream)
                    EXPECT_FALSE(isShown(unnamed)) << what << "\n" << unnamed;
                else
                    EXPECT_EQ(unnamed, named) << what;
            }
            // Uses the stream and token of this pass, as the next one loads a new configuration
            // and creates its stream again.
            streamData::streamSourceLost("[T] ", s, token);
        }
    }
}

}  // namespace
