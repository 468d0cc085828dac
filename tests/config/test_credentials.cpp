/*
 * Checks how passwords become Basic credentials, how these are gathered into source and admin
 * tables by stream id, and how the tables answer look-ups. Id 0 stands for the server-wide
 * passwords. buildCredentialTables turns plain passwords into both tables, and a credentialMap
 * then swaps a table in whole while other threads may be reading. The last test takes the same
 * path through gOptions and the global maps, so it sets its options first and clears them at the
 * end.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "config/config.h"
#include "config/credentials.h"
#include "support/logCapture.h"

using uniString::utf8;

namespace {
// Calls the function under test, so comparisons made through it check which password was chosen;
// the encoding itself is pinned by the literal strings in the first test.
utf8 cred(const char* password) { return adminBasicCredential(utf8(password)); }
}  // namespace

TEST(AdminCredential, IsTheBasicTextOfAdminAndPassword) {
    // What a browser sends for user "admin" (base64 of "admin:<password>").
    EXPECT_EQ(cred("secret"), utf8("YWUkaM59x0YpbvG0"));
    // admin:p is 7 bytes, one past two full groups of three, so two padding signs follow; the 11
    // bytes of the next case need one.
    EXPECT_EQ(cred("p"), utf8("YWRtaW46cA=="));
    EXPECT_EQ(cred("\xC3\xA9t\xC3\xA9"), utf8("YWRtaW46w6l0w6k="));
    EXPECT_TRUE(cred("").empty());
    // Past a 1,024-byte work area: 766 bytes encode to 1,024 characters.
    const utf8 c = adminBasicCredential(utf8(std::string(766, 'x')));
    EXPECT_EQ(c.size(), 8u + 1024u);
    EXPECT_TRUE(c.startsWith("YWRtaW46eHh4"));
}

TEST(CredentialTables, ResolveStreamsAgainstServerWidePasswords) {
    // In streams the administrator's password comes first and the source password second: {"a4",
    // "s4"} is expected as a4 in admin and s4 in source.
    struct Case {
        const char* name;
        const char* serverPw;
        const char* serverAdminPw;
        std::map<size_t, streamPasswords> streams;
        std::map<size_t, utf8> source;  // every entry expected, none more
        std::map<size_t, utf8> admin;
        std::vector<std::string> errors;
    } cases[] = {
        {"no streams", "src", "adm", {}, {{0, cred("src")}}, {{0, cred("adm")}}, {}},
        {"stream takes the server-wide passwords", "src", "adm", {{1, {"", ""}}},
         {{0, cred("src")}, {1, cred("src")}}, {{0, cred("adm")}, {1, cred("adm")}}, {}},
        {"equal server-wide passwords fail the stream", "same", "same", {{2, {"", ""}}},
         {{0, cred("same")}, {2, cred("same")}}, {{0, cred("same")}, {2, cred("same")}},
         {"[CONFIG] Stream 2 cannot have matching passwords for `adminpassword' and `password'."}},
        {"source password only: admin entry is the source one", "", "", {{1, {"", "mine"}}},
         {{1, cred("mine")}}, {{1, cred("mine")}}, {}},
        {"no passwords anywhere: nothing stored", "", "", {{1, {"", ""}}}, {}, {},
         {"[CONFIG] Stream 1 does not have any passwords specified."}},
        {"prefix and case do not match", "", "", {{1, {"abc", "abcd"}}, {2, {"ABC", "abc"}}},
         {{1, cred("abcd")}, {2, cred("abc")}}, {{1, cred("abc")}, {2, cred("ABC")}}, {}},
        {"every failing stream reported in id order", "", "", {{7, {"x", "x"}}, {3, {"", ""}}},
         {{7, cred("x")}}, {{7, cred("x")}},
         {"[CONFIG] Stream 3 does not have any passwords specified.",
          "[CONFIG] Stream 7 cannot have matching passwords for `adminpassword' and `password'."}},
        {"a record with id 0 replaces the server-wide entries", "src", "adm", {{0, {"a0", "s0"}}},
         {{0, cred("s0")}}, {{0, cred("a0")}}, {}},
        {"per-stream passwords win", "src", "adm", {{4, {"a4", "s4"}}},
         {{0, cred("src")}, {4, cred("s4")}}, {{0, cred("adm")}, {4, cred("a4")}}, {}},
    };
    for (const auto& c : cases) {
        // A stream's empty field takes the server-wide value. With no administrator password at
        // either level the source one serves for both, so {"", "mine"} yields mine twice. A stream
        // whose two passwords are equal is reported but still stored, as with id 7 and x.
        const credentialTables t = buildCredentialTables(utf8(c.serverPw), utf8(c.serverAdminPw), c.streams);
        EXPECT_EQ(t.source, c.source) << c.name;
        EXPECT_EQ(t.admin, c.admin) << c.name;
        EXPECT_EQ(t.errors, c.errors) << c.name;
        EXPECT_EQ(t.anyFailed, !c.errors.empty()) << c.name;
    }
}

TEST(CredentialMap, EmptyNeverMatchesAndLookupsDoNotInsert) {
    credentialMap m;
    // This admin table has entries 0 and 1, both for adm, since stream 1 brings no password of its
    // own.
    m.replace(buildCredentialTables(utf8(""), utf8("adm"), {{1, {"", ""}}}).admin);
    // The empty server-wide password leaves no entry 0; the bare "admin:"
    // credential authorizes nothing.
    EXPECT_FALSE(m.matches(0, utf8("YWRtaW46")));
    EXPECT_FALSE(m.matches(0, utf8()));
    // find gives an empty text for an unknown id, so an empty credential has to be refused
    // outright; comparing the two texts alone would let it match.
    EXPECT_FALSE(m.matches(5, utf8()));
    EXPECT_TRUE(m.matches(1, cred("adm")));
    EXPECT_FALSE(m.matches(1, cred("Adm")));
    EXPECT_TRUE(m.find(9).empty());
    EXPECT_EQ(m.snapshot()->size(), 2u);  // the look-ups added nothing
}

TEST(CredentialMap, ReadersSeeWholeTablesDuringRebuilds) {
    credentialMap m;
    const credentialMap::table a = {{0, cred("a")}, {1, cred("a1")}};
    const credentialMap::table b = {{0, cred("b")}, {1, cred("b1")}};
    // Filled before the reader starts, because an empty table equals neither a nor b and would
    // count as torn.
    m.replace(a);
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!stop) {
            const auto t = m.snapshot();
            if (*t != a && *t != b) ++torn;
            // A separate look-up, which may meet a newer table than the snapshot above, so either
            // value is accepted.
            const utf8 e = m.find(0);
            if (e != cred("a") && e != cred("b")) ++torn;
        }
    });
    for (int i = 0; i < 2000; ++i) m.replace(i % 2 ? a : b);
    stop = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
}

TEST(SetupPasswords, BuildsTheGlobalTablesAndLogsFailingStreams) {
    gOptions.setOption(utf8("password"), utf8("src"));
    gOptions.setOption(utf8("adminpassword"), utf8(""));
    std::map<size_t, config::streamConfig> streams;
    streams[1].password = "own";
    streams[2].adminPassword = "src";  // equals the server-wide source password
    streams[2].password = "";
    std::vector<std::string> lines;
    bool failed;
    {
        logCapture log;
        config other;  // whatever object runs it, the server-wide values are gOptions'
        failed = other.setupPasswords(streams);
        lines = log.texts();
    }
    EXPECT_TRUE(failed);
    EXPECT_EQ(lines, std::vector<std::string>{
                         "ERROR [CONFIG] Stream 2 cannot have matching passwords for `adminpassword' and `password'."});
    EXPECT_TRUE(gPasswordAuthTokens.matches(0, cred("src")));
    EXPECT_FALSE(gAdminPasswordAuthTokens.matches(0, adminBasicCredential(utf8())));
    EXPECT_TRUE(gAdminPasswordAuthTokens.find(0).empty());
    EXPECT_TRUE(gPasswordAuthTokens.matches(1, cred("own")));
    // Neither stream 1 nor the server has an administrator password, so own fills the admin entry
    // too.
    EXPECT_TRUE(gAdminPasswordAuthTokens.matches(1, cred("own")));

    // A rebuild drops streams no longer configured.
    streams.erase(2);
    EXPECT_FALSE(gOptions.setupPasswords(streams));
    EXPECT_TRUE(gPasswordAuthTokens.find(2).empty());
    gOptions.clearAll();
}
