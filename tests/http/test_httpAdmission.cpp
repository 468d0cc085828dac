// Admission by the ban and reserved-address lists, the hidden-page password
// check and the host playlists name.

#include "http/httpAdmission.h"

#include <gtest/gtest.h>


#include "config/config.h"
#include "config/credentials.h"
#include "server/banList.h"
#include "server/ripList.h"
#include "support/configText.h"
#include "support/logCapture.h"

using uniString::utf8;
using httpAdmission::verdict;

namespace {

// Checks who is let in and what a password opens: bans and reserved addresses, the ban list a
// stream uses, the log lines of refusals, passes and logins for hidden pages, and the choice of a
// listen address. Options, lists and token stores are global, so a test fills what it needs and
// the fixture empties it afterwards. Only the lists tell these three addresses apart; the third is
// never put into one.
const char* const banned = "10.2.3.4";
const char* const reserved = "10.2.3.5";
const char* const plain = "10.2.3.6";

// The options, lists and token stores outlive a test. SetUp clears the options in case something
// was left behind, and TearDown undoes the rest, also after a failed expectation.
class admission : public ::testing::Test {
protected:
    void SetUp() override { gOptions.clearAll(); }
    void TearDown() override {
        gOptions.clearAll();
        // 0 is the server-wide list, and 2 the only stream whose own list is filled here. A test
        // that adds entries under another id has to name it here too, or they stay for later
        // tests.
        for (size_t id : {0, 2}) {
            // Repeated until remove reports false, so an entry added more than once goes too. The
            // 255 is the value the tests pass to add.
            while (banList::remove(banned, 255, id)) {
            }
            while (ripList::remove(reserved, id)) {
            }
            // listsAndModes reserves the banned address as well; left in place, that entry would
            // let it past the bans of later tests.
            while (ripList::remove(banned, id)) {
            }
        }
        gPasswordAuthTokens.replace({});
        gAdminPasswordAuthTokens.replace({});
    }
    void load(const std::string& text) { loadConfigText(text, false); }
};

// The comparison alone, without the front end's throttle.
const httpAdmission::credentialCheck check = [](const presentedCredential& c, size_t id) {
    return classifyCredential(c, id);
};

}  // namespace

TEST_F(admission, listsAndModes) {
    gOptions.setOption("ypaddr", "127.0.0.9");  // the directory, at an address of its own
    banList::add(banned, 255, "", 0);
    ripList::add(reserved, 0, false);
    struct cas {
        const char* what;
        const char* address;
        const char* agent;
        const char* path;
        bool reservedOnly;
        bool logAndDelay;
        verdict expected;
    };
    const cas cases[] = {
        {"an unlisted client", plain, "vlc", "/", false, true, verdict::allowed},
        {"a banned client is refused and logged", banned, "vlc", "/", false, true, verdict::refusedBanned},
        {"silently without log-and-delay", banned, "vlc", "/", false, false, verdict::refused},
        {"silently for the style sheet", banned, "vlc", "/index.css", false, true, verdict::refused},
        {"the directory's agent from elsewhere is still banned", banned, "marovia metadata puller", "/", false, true,
         verdict::refusedBanned},
        {"reserved-only refuses an unlisted client", plain, "vlc", "/", true, true, verdict::refusedNotReserved},
        {"reserved-only admits a reserved one", reserved, "vlc", "/", true, true, verdict::allowed},
        {"reserved-only admits the local host", "127.0.0.1", "vlc", "/", true, true, verdict::allowed},
        {"and the other local address", "127.0.1.1", "vlc", "/", true, true, verdict::allowed},
        {"reserved-only, silent form", plain, "vlc", "/", true, false, verdict::refused},
    };
    for (const auto& c : cases) {
        // Set for each row, since the global option would otherwise keep the value of the row
        // before.
        gOptions.setOption("riponly", c.reservedOnly ? "1" : "0");
        EXPECT_EQ(httpAdmission::check({c.address, c.agent, c.path}, 1, c.logAndDelay), c.expected) << c.what;
    }
    // A banned address that is also reserved passes.
    gOptions.setOption("riponly", "0");
    // The same address was refused above, and this entry is what lets it in. Reserved-only mode is
    // off, so the entry outweighs a ban in normal mode too.
    ripList::add(banned, 0, false);
    EXPECT_EQ(httpAdmission::check({banned, "vlc", "/"}, 1, true), verdict::allowed);
}

// A stream's own list replaces the server-wide one instead of adding to it. The ban under 0
// therefore hits stream 3, which falls back to that list, and misses stream 2 until it is entered
// there as well.
TEST_F(admission, aStreamWithItsOwnListUsesOnlyThatOne) {
    load("streambanfile_2=own.ban\nstreambanfile_3=\n");
    banList::add(banned, 255, "", 0);
    EXPECT_EQ(httpAdmission::banListId(2), 2u);
    EXPECT_EQ(httpAdmission::banListId(3), 0u);  // set but empty: the server-wide list
    EXPECT_EQ(httpAdmission::check({banned, "vlc", "/"}, 2, true), verdict::allowed);
    EXPECT_EQ(httpAdmission::check({banned, "vlc", "/"}, 3, true), verdict::refusedBanned);
    banList::add(banned, 255, "", 2);
    EXPECT_EQ(httpAdmission::check({banned, "vlc", "/"}, 2, true), verdict::refusedBanned);
}

// The third argument is the client's host name. Empty or equal to the address, it gives the short
// form with the word IP; otherwise the line shows the name with the address in parentheses and
// says Host.
TEST_F(admission, refusalLines) {
    EXPECT_EQ(httpAdmission::refusalLine(verdict::refusedBanned, "1.2.3.4", "", 3),
              utf8("[1.2.3.4 sid=3] IP in banned list - disconnecting."));
    EXPECT_EQ(httpAdmission::refusalLine(verdict::refusedBanned, "1.2.3.4", "1.2.3.4", 3),
              utf8("[1.2.3.4 sid=3] IP in banned list - disconnecting."));
    EXPECT_EQ(httpAdmission::refusalLine(verdict::refusedBanned, "1.2.3.4", "h.example", 1),
              utf8("[h.example (1.2.3.4) sid=1] Host in banned list - disconnecting."));
    EXPECT_EQ(httpAdmission::refusalLine(verdict::refusedNotReserved, "1.2.3.4", "", 2),
              utf8("[1.2.3.4 sid=2] IP not in reserved list - disconnecting."));
    EXPECT_EQ(httpAdmission::refusalLine(verdict::refusedNotReserved, "1.2.3.4", "h.example", 2),
              utf8("[h.example (1.2.3.4) sid=2] Host not in reserved list - disconnecting."));
}

// The first table judges the pass alone, as its requests carry no headers. Stream 1 has no
// password of its own and takes src; for stream 2, src2 replaces it. The administrator password
// opens both, even where skipStream rules out the stream passwords.
TEST_F(admission, hiddenPagePasswords) {
    load("password=src\nadminpassword=adm\nstreampassword_2=src2\n");
    gPasswordAuthTokens.replace({{0, "c3Jj"}});
    struct cas {
        const char* what;
        const char* pass;  // nullptr: no pass key
        size_t streamId;
        bool skipStream;
        bool hidden;
        bool accepted;
    };
    // One user name may stand before the password: admin:src is cut after its first colon to src.
    // a:b:src is cut the same way to b:src, which is no password.
    const cas cases[] = {
        {"the stream password", "src", 1, false, true, true},
        {"a user name and colon first", "admin:src", 1, false, true, true},
        {"only after the first colon", "a:b:src", 1, false, true, false},
        {"the stream's own password", "src2", 2, false, true, true},
        {"not the server-wide one for such a stream", "src", 2, false, true, false},
        {"the administrator password", "adm", 2, false, true, true},
        {"stream password skipped", "src", 1, true, true, false},
        {"administrator password with skip", "adm", 1, true, true, true},
        {"the ready-made token", "c3Jj", 1, false, true, true},
        {"wrong", "nope", 1, false, true, false},
        {"no pass", nullptr, 1, false, true, false},
        {"empty pass", "", 1, false, true, false},
    };
    for (const auto& c : cases) {
        httpRequestInfo r;
        if (c.pass) r.query["pass"] = c.pass;
        // Both start as true, so a false afterwards proves that isAuthorized wrote it and did not
        // leave the caller's value.
        bool adminCredential = true, accepted = true;
        const bool shown = httpAdmission::isAuthorized(r, c.streamId, c.skipStream, adminCredential, c.hidden, false, accepted,
                                                       check);
        EXPECT_EQ(accepted, c.accepted) << c.what;
        // The result says that the password is what shows the page, so it needs both. hidden is
        // true in each row here; the unhidden page follows with the header cases.
        EXPECT_EQ(shown, c.accepted && c.hidden) << c.what;
        EXPECT_FALSE(adminCredential) << c.what;
    }
    // A Referer naming the administration pages opens nothing; an
    // administrator's Basic credential does, whatever the pass says. An
    // unhidden page with a right pass is accepted but not "shown through
    // the password", and a login the browser sends there is not judged.
    gAdminPasswordAuthTokens.replace({{0, adminBasicCredential("adm")}});
    struct headerCase {
        const char* what;
        const char* name;
        std::string value;
        bool adminCredential;
    };
    const headerCase headerCases[] = {
        {"a referer", "referer", "http://h:8000/admin.cgi?sid=1", false},
        {"the administrator's login", "authorization", "Basic " + adminBasicCredential("adm").toStdString(), true},
        {"any case of the scheme", "authorization", "bASIC " + adminBasicCredential("adm").toStdString(), true},
        {"another scheme", "authorization", "Bearer " + adminBasicCredential("adm").toStdString(), false},
        {"the source password's login", "authorization", "Basic " + adminBasicCredential("src").toStdString(), false},
    };
    for (const auto& c : headerCases) {
        httpRequestInfo r;
        r.headers[c.name] = c.value;
        r.query["pass"] = "adm";
        // Both start opposite to what is expected. The pass is right in each row, so the page is
        // shown every time and the header changes adminCredential alone.
        bool adminCredential = !c.adminCredential, accepted = false;
        EXPECT_TRUE(httpAdmission::isAuthorized(r, 1, false, adminCredential, true, false, accepted, check)) << c.what;
        EXPECT_EQ(adminCredential, c.adminCredential) << c.what;
        EXPECT_TRUE(accepted) << c.what;

        size_t loginsJudged = 0, passesJudged = 0;
        // Judges like the plain check but counts logins and passes apart, which shows whether
        // isAuthorized asked at all.
        const httpAdmission::credentialCheck counting = [&](const presentedCredential& p, size_t id) {
            ++(p.fromHeader() ? loginsJudged : passesJudged);
            return classifyCredential(p, id);
        };
        adminCredential = true;
        accepted = false;
        // The page is not hidden, but the sixth argument is true, so the pass is still judged and
        // accepted. The result stays false because the page needs no password. The login is not
        // looked at, so adminCredential becomes false even where the login is right.
        EXPECT_FALSE(httpAdmission::isAuthorized(r, 1, false, adminCredential, false, true, accepted, counting))
            << c.what;
        EXPECT_FALSE(adminCredential) << c.what;
        EXPECT_TRUE(accepted) << c.what;
        EXPECT_EQ(loginsJudged, 0u) << c.what;
        EXPECT_EQ(passesJudged, 1u) << c.what;
        // Where a right pass shows nothing more, it is not judged either.
        EXPECT_FALSE(httpAdmission::isAuthorized(r, 1, false, adminCredential, false, false, accepted, counting))
            << c.what;
        EXPECT_FALSE(accepted) << c.what;
        // The count is still the 1 of the call before, as it is not reset: this call judged no
        // pass.
        EXPECT_EQ(passesJudged, 1u) << c.what;
    }
}

// Each request carries a valid administrator's login, so only the apparent sender and the callback
// decide whether it counts. A browser that names no sender keeps the login for a plain request and
// loses it with a callback; our own page and a tool keep it even with one.
TEST_F(admission, anotherSiteSeesAHiddenPageAsAnAnonymousVisitor) {
    load("adminpassword=adm\n");
    gAdminPasswordAuthTokens.replace({{0, adminBasicCredential("adm")}});
    const std::string login = "Basic " + adminBasicCredential("adm").toStdString();
    const char* const browser = "Mozilla/5.0 (X11; Linux x86_64)";
    struct cas {
        const char* what;
        const char* header;  // with its value, besides the login; nullptr: none
        const char* value;
        const char* userAgent;
        bool callback;
        bool adminCredential;
    };
    const cas cases[] = {
        {"the administrator's own page", "referer", "http://radio.test:8000/admin.cgi?sid=1", browser, true, true},
        {"another site's page", "referer", "http://evil.test/", browser, false, false},
        {"another site's script", "sec-fetch-site", "cross-site", browser, true, false},
        {"a sandboxed page", "origin", "null", browser, false, false},
        {"opened by the administrator", nullptr, nullptr, browser, false, true},
        {"a page that hides itself, by script", nullptr, nullptr, browser, true, false},
        {"a tool", nullptr, nullptr, "curl/8.5.0", true, true},
    };
    for (const auto& c : cases) {
        httpRequestInfo r;
        r.headers["host"] = "radio.test:8000";
        r.headers["authorization"] = login;
        r.headers["user-agent"] = c.userAgent;
        if (c.header) r.headers[c.header] = c.value;
        if (c.callback) r.query["callback"] = "steal";
        bool adminCredential = !c.adminCredential, accepted = true;
        // False even for the administrator's own page: the result speaks of the pass, and none is
        // given yet. What the login opens is told by adminCredential.
        EXPECT_FALSE(httpAdmission::isAuthorized(r, 1, false, adminCredential, true, false, accepted, check)) << c.what;
        EXPECT_EQ(adminCredential, c.adminCredential) << c.what;
        EXPECT_FALSE(accepted) << c.what;
        // A pass proves itself wherever the request comes from.
        r.query["pass"] = "adm";
        EXPECT_TRUE(httpAdmission::isAuthorized(r, 1, false, adminCredential, true, false, accepted, check)) << c.what;
    }
}

// The first argument picks the second or the third. With both empty the fourth stands in, and with
// nothing given the result is empty, not an error.
TEST_F(admission, listenAddress) {
    EXPECT_EQ(httpAdmission::getListenAddress(true, "5.6.7.8", "req.host", "1.1.1.1", ""), utf8("5.6.7.8"));
    EXPECT_EQ(httpAdmission::getListenAddress(false, "5.6.7.8", "req.host", "1.1.1.1", ""), utf8("req.host"));
    EXPECT_EQ(httpAdmission::getListenAddress(true, "", "", "1.1.1.1", ""), utf8("1.1.1.1"));
    EXPECT_EQ(httpAdmission::getListenAddress(false, "", "", "", ""), utf8(""));
}
