/*
 * Tests what is served from disk through caches (cross-domain policy, player, style sheet), the
 * replies for hidden statistics pages, the choice of logs and some fixed texts. A getter reads its
 * file on first use, relative to the working directory, and keeps a non-empty result until
 * clearServedFileCaches is called; for an empty policy file a policy is generated. The working
 * directory, the legacy port query and the daemon mode are process-wide, so inTempDir or the test
 * itself puts them back.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <thread>
#include <vector>

#include "base/serviceUtil.h"
#include "config/config.h"
#include "config/servedFiles.h"
#include "config/serverIdentity.h"
#include "tests/base/gunzip.h"
#include "tests/base/tempDir.h"

using uniString::utf8;

namespace {
// Runs a test inside a fresh working directory with empty caches.
class inTempDir {
public:
    // Remembers where the process was so the destructor can return; the root directory stands in
    // if that path cannot be read. Clearing the caches keeps a file from an earlier test from
    // being served in this one.
    inTempDir() {
        char buf[4096];
        old_ = getcwd(buf, sizeof buf) ? buf : "/";
        EXPECT_EQ(chdir(dir_.path().c_str()), 0);
        gOptions.clearServedFileCaches();
    }
    // This body runs before dir_ is destroyed, so the process has left the temporary directory by
    // the time its object goes away. Clearing the caches and the port query keeps this test's
    // state out of later ones.
    ~inTempDir() {
        gOptions.clearServedFileCaches();
        config::setLegacySourcePortQuery(nullptr);
        EXPECT_EQ(chdir(old_.c_str()), 0);
    }
    // The temporary stream closes at the end of the statement, so the content is in the file
    // before the next read. Binary mode keeps the bytes as given.
    void write(const std::string& name, const std::string& content) {
        std::ofstream(dir_ / name, std::ios::binary) << content;
    }

private:
    tempDir dir_;
    std::string old_;
};

int legacy8001() { return 8001; }
int legacyOff() { return 0; }

// Cuts out the text between the quotes of to-ports. With the key at 0 it starts at 10, and a
// closing quote at 14 gives 14 - 0 - 10 = 4 characters, as in 8000. The question mark for a
// missing attribute equals no expected list.
std::string policyPorts(const std::string& policy) {
    const std::string key = "to-ports=\"";
    const size_t p = policy.find(key);
    if (p == std::string::npos) return "?";
    return policy.substr(p + key.size(), policy.find('"', p + key.size()) - p - key.size());
}
}  // namespace

TEST(ServedFiles, GeneratedPolicyListsPortsInEffect) {
    struct Case { int (*legacy)(); const char* portbase; const char* ports; } cases[] = {
        {legacy8001, nullptr, "8000,8001"},
        {legacyOff, nullptr, "8000"},
        {nullptr, "9000", "9000"},  // no legacy port known yet
    };
    for (const auto& c : cases) {
        inTempDir d;
        d.write("crossdomain.xml", "");  // an empty file counts as none
        // The function supplies a second port: 8001 is listed after the base port, 0 adds none,
        // and a null pointer leaves the base port alone.
        config::setLegacySourcePortQuery(c.legacy);
        config cfg;
        if (c.portbase) cfg.setOption(utf8("portbase"), utf8(c.portbase));
        const std::string policy = cfg.getCrossdomainFile().toStdString();
        EXPECT_EQ(policyPorts(policy), c.ports);
        EXPECT_EQ(policy.rfind("<?xml version=\"1.0\"?>\n<!DOCTYPE cross-domain-policy SYSTEM \"", 0), 0u);
        EXPECT_NE(policy.find("\n<cross-domain-policy>\n<allow-access-from domain=\"*\" to-ports=\""),
                  std::string::npos);
        EXPECT_TRUE(utf8(policy).endsWith("\"/>\n</cross-domain-policy>")) << policy;
    }
}

TEST(ServedFiles, FileIsReadOnceUntilCleared) {
    inTempDir d;
    // 3,000 equal characters compress well, so there is a gzip form to unpack; the seven bytes
    // written later would not get smaller and have none.
    const std::string big(3000, 'p');
    d.write("mypolicy.xml", big);
    config cfg;
    cfg.setOption(utf8("flashpolicyfile"), utf8("mypolicy.xml"));
    EXPECT_EQ(cfg.getCrossdomainFile().toStdString(), big);
    EXPECT_EQ(gunzip(cfg.getCrossdomainFileGzip().toStdString()).value_or(""), big);
    d.write("mypolicy.xml", "changed");
    EXPECT_EQ(cfg.getCrossdomainFile().toStdString(), big);  // still the cached one
    cfg.clearServedFileCaches();
    EXPECT_EQ(cfg.getCrossdomainFile(), utf8("changed"));
    EXPECT_TRUE(cfg.getCrossdomainFileGzip().empty());  // a few bytes do not shrink
}

TEST(ServedFiles, PlayerAndStyleSheetStayEmptyWhileMissing) {
    inTempDir d;
    config cfg;
    // No 200 carrying a 404 text: an empty player tells the caller to answer 404.
    EXPECT_TRUE(cfg.getFlashPlayerFile().empty());
    EXPECT_TRUE(cfg.getAdminCSS().empty());  // "v2" names no file here
    // The length is given because the fifth byte is zero and would end a C string.
    d.write("marovia.swf", std::string("FWS\x01\x00", 5));
    d.write("v2", "body{}");
    EXPECT_EQ(cfg.getFlashPlayerFile(), utf8("FWS\x01\x00", 5));  // tried again, now found
    EXPECT_EQ(cfg.getAdminCSS(), utf8("body{}"));
    cfg.setOption(utf8("admincssfile"), utf8("other.css"));
    EXPECT_EQ(cfg.getAdminCSS(), utf8("body{}"));  // cached until cleared
}

TEST(ServedFiles, FirstUsesFromManyThreadsAgree) {
    inTempDir d;
    std::string content;
    for (int i = 0; i < 5000; ++i) content += std::to_string(i);
    d.write("crossdomain.xml", content);
    config cfg;
    // Clearing at the start of a round makes the eight threads compete for the first load again;
    // without it just the first round would test that.
    for (int round = 0; round < 20; ++round) {
        cfg.clearServedFileCaches();
        std::vector<std::string> seen(8);
        std::vector<std::thread> ts;
        // A thread writes just its own element of seen, which needs no lock, and copies t because
        // the loop changes it. The elements are compared after the joins.
        for (int t = 0; t < 8; ++t)
            ts.emplace_back([&, t] { seen[t] = cfg.getCrossdomainFile().toStdString() + "|" +
                                               cfg.getCrossdomainFileGzip().toStdString(); });
        for (auto& t : ts) t.join();
        for (const auto& s : seen) EXPECT_EQ(s, seen[0]);
        EXPECT_EQ(seen[0].substr(0, content.size()), content);
    }
}

TEST(HideStats, SettingInForceForAStream) {
    config cfg;
    cfg.setOption(utf8("hidestats"), utf8("stats"));
    cfg.setOption(utf8("streamhidestats_2"), utf8(""));
    cfg.setOption(utf8("streamhidestats_3"), utf8("all"));
    EXPECT_EQ(cfg.getHideStats(0), utf8("stats"));
    EXPECT_EQ(cfg.getHideStats(1), utf8("stats"));  // not set
    EXPECT_EQ(cfg.getHideStats(2), utf8("stats"));  // set but empty
    EXPECT_EQ(cfg.getHideStats(3), utf8("all"));
}

// The target for a hidden page is the stream's redirect if not empty, then the server's, then a
// built-in one: /index.html for a stats page, or the stream's home page for another page where
// home is allowed. With none of these the reply is 403.
TEST(HideStats, RepliesForHiddenPages) {
    const std::string forbidden = "HTTP/1.1 403 Service Forbidden\r\nConnection:close\r\n\r\n";
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> options;
        size_t sid;
        bool statsPage, home;
        std::string want;  // "" served, "403", or the redirect target
    } cases[] = {
        {"all, nothing to redirect to, server page", {{"hidestats", "all"}}, 0, false, false, "403"},
        {"all, stream page that may use its home page", {{"hidestats", "all"}}, 4, false, true, "/home.html?sid=4"},
        {"all, stream page without home page", {{"hidestats", "all"}}, 4, false, false, "403"},
        {"stats hides no other page", {{"hidestats", "stats"}}, 3, false, true, ""},
        {"stats page of a stream", {{"hidestats", "stats"}}, 3, true, true, "/index.html"},
        {"stream redirect wins", {{"hidestats", "stats"}, {"streamredirecturl_3", "http://r.test/3"}}, 3, true, true,
         "http://r.test/3"},
        {"empty stream redirect is skipped", {{"hidestats", "stats"}, {"streamredirecturl_3", ""}}, 3, true, true,
         "/index.html"},
        {"server redirect for a stream page", {{"hidestats", "all"}, {"redirecturl", "http://r.test/"}}, 2, false,
         false, "http://r.test/"},
        {"server redirect for a server page", {{"hidestats", "stats"}, {"redirecturl", "http://r.test/"}}, 0, true,
         false, "http://r.test/"},
        {"server stats page", {{"hidestats", "stats"}}, 0, true, false, "/index.html"},
        {"case counts", {{"hidestats", "ALL"}}, 0, false, false, ""},
        {"stream follows hidestats when its own is empty", {{"hidestats", "all"}, {"streamhidestats_2", ""}}, 2, false,
         false, "403"},
    };
    for (const auto& c : cases) {
        // A new object per case keeps the options of one case out of the next.
        config cfg;
        for (const auto& [k, v] : c.options) cfg.setOption(utf8(k), utf8(v));
        const utf8 got = cfg.checkHideStats(c.sid, c.statsPage, c.home, false);
        if (c.want.empty())
            EXPECT_TRUE(got.empty()) << c.name;
        else if (c.want == "403")
            EXPECT_EQ(got.toStdString(), forbidden) << c.name;
        else
            EXPECT_EQ(got, redirect(utf8(c.want), false)) << c.name;
    }
}

TEST(LogChoice, ScreenAndFile) {
    // log and screenlog changed at run time are only written back, so the
    // cases are read from files.
    struct Case { const char* file; bool daemon; bool screen; const char* logFile; } cases[] = {
        {"", false, true, "/tmp/mv_serv.log"},
        {"log=0\nlogfile=/tmp/x.log", false, false, ""},
        {"screenlog=0\nlogfile=/tmp/x.log", false, false, "/tmp/x.log"},
        {"screenlog=1\nlogfile=/tmp/x.log", true, false, "/tmp/x.log"},
    };
    for (const auto& c : cases) {
        inTempDir d;
        d.write("c.conf", c.file);
        config cfg;
        cfg.load(utf8("c.conf"), false);
        // Daemon mode turns the screen log off even where screenlog=1 is configured. It is
        // process-wide, so the loop body sets it back at its end.
        setDaemonMode(c.daemon);
        EXPECT_EQ(cfg.getScreenLog(), c.screen) << c.file;
        // With log=0 this is empty, while logfile() below still gives the configured name.
        EXPECT_EQ(cfg.getRealLogFile(), utf8(c.logFile)) << c.file;
        EXPECT_EQ(cfg.logfile(), utf8(*c.file ? "/tmp/x.log" : "/tmp/mv_serv.log"));
        EXPECT_EQ(cfg.getConfigFile(), utf8("c.conf"));
        setDaemonMode(false);
    }
}

TEST(FixedTexts, NamesAndVersion) {
    EXPECT_EQ(config::serviceName(), utf8("mv_rive2"));
    EXPECT_EQ(config::logSectionName(), "[CONFIG] ");
    EXPECT_EQ(getVersionString(), utf8("2.2.1.109"));
    EXPECT_EQ(gServerIdentPrefix + getVersionString(), utf8("Tessaron/2.1 Marovia Server 2.2.1.109"));
    config cfg;
    EXPECT_TRUE(cfg.getConfigFile().empty());
}

TEST(ServedFiles, ClearingForgetsTheFrontEndFilesAndFirstServeTimes) {
    inTempDir d;
    int loads = 0;
    auto load = [&loads] {
        ++loads;
        return utf8("text");
    };
    for (servedFileCache* c : {&robotsTxtCache(), &faviconCache(), &styleSheetCache()}) c->get(load);
    faviconFirstServed().store(100);
    styleSheetFirstServed().store(200);
    gOptions.clearServedFileCaches();
    EXPECT_EQ(faviconFirstServed().load(), 0);
    EXPECT_EQ(styleSheetFirstServed().load(), 0);
    for (servedFileCache* c : {&robotsTxtCache(), &faviconCache(), &styleSheetCache()}) c->get(load);
    // Three caches load once before the clearing and once after; without it the count would stay
    // at 3.
    EXPECT_EQ(loads, 6) << "each cache is read again";
}

TEST(ServedFiles, HeadsAreMadeOnceForAFilledCache) {
    servedFileCache cache;
    int heads = 0;
    auto decorate = [&heads](servedFileCache::content& c) {
        ++heads;
        c.head = "H" + c.text;
    };
    EXPECT_EQ(cache.get([] { return utf8("x"); })->head, "") << "no heads asked for";
    // The cache already holds x, so this loader is not run and the decorator works on the kept
    // text, giving Hx and not Hother. The next call finds the head in place and makes none.
    EXPECT_EQ(cache.get([] { return utf8("other"); }, decorate)->head, "Hx");
    EXPECT_EQ(cache.get([] { return utf8("other"); }, decorate)->head, "Hx");
    EXPECT_EQ(heads, 1);
}
