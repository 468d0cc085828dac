// Reading configuration files: fixture files as a table, then the cases that
// need more than one file (includes, cycles, the unique token).
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "../base/tempDir.h"
#include "base/stringUtil.h"
#include "config/config.h"

using uniString::utf8;

namespace {

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream o(path, std::ios::binary);
    o << content;
}

std::vector<std::string> messages(const config& c) {
    std::vector<std::string> out;
    for (const auto& m : c.deferredMessages()) out.push_back(m.toStdString());
    return out;
}

utf8 shown(config& c, const char* key, size_t sub = 0) {
    const auto& e = c.getOptionMap().at(utf8(key));
    return (c.*e.getString)(sub);
}

struct expectValue {
    const char* key;
    size_t sub;
    std::string value;
};

struct fileCase {
    const char* name;
    std::string content;
    std::vector<expectValue> values;
    // Each expected message with "@" standing for the file path.
    std::vector<std::string> msgs;
};

std::string withPath(const std::string& text, const std::string& path) {
    std::string out;
    for (char ch : text) {
        if (ch == '@')
            out += path;
        else
            out += ch;
    }
    return out;
}

// One fixture text read as a file of its own.
struct fixtureRead {
    tempDir dir;
    std::string path = dir / "mv.conf";
    config c;
    bool ok;

    explicit fixtureRead(const std::string& content) {
        writeFile(path, content);
        ok = c.load(utf8(path), true);
    }
    // Expected messages with "@" standing for the file path.
    std::vector<std::string> wanted(const std::vector<std::string>& msgs) const {
        std::vector<std::string> out;
        for (const auto& m : msgs) out.push_back(withPath(m, path));
        return out;
    }
};

TEST(ConfigReader, FixtureFiles) {
    const std::string longLine(5000, 'x');
    const fileCase cases[] = {
        {"plain LF file", "portbase=9000\nmaxuser=12\n", {{"portbase", 0, "9000"}, {"maxuser", 0, "12"}}, {}},
        {"CRLF, BOM, indent and comments read the same",
         "\xEF\xBB\xBFportbase=9000\r\n  \tmaxuser = 12 \r\n; comment=1\r\n# x=y\r\n[section]\r\n\r\n",
         {{"portbase", 0, "9000"}, {"maxuser", 0, "12"}},
         {}},
        {"mixed-case stream key with blanks and path without slash",
         "StreamPath_2 = live/one \n",
         {{"streampath", 2, "/live/one"}, {"streamid", 2, "2"}},
         {}},
        {"reserved paths are refused and stored empty",
         "streampath_2=/7x\nstreampath_3=stats\nstreampath_4=/home.htmlx\nstreampath_5=/stream/ok\n",
         {{"streampath", 2, ""}, {"streampath", 3, ""}, {"streampath", 4, ""}, {"streampath", 5, "/stream/ok"}},
         {"[CONFIG] Ignoring streampath_2=/7x as this contains a reserved path.",
          "[CONFIG] Ignoring streampath_3=/stats as this contains a reserved path.",
          "[CONFIG] Ignoring streampath_4=/home.htmlx as this contains a reserved path."}},
        {"unknown key with suffix still defines its stream",
         "Bogus_3=1\n",
         {{"streamid", 3, "3"}},
         {"[CONFIG] Invalid item on line 1 of @ -> `bogus'"}},
        {"line without equals sign",
         "  portbase 9000\nmaxuser=3\n",
         {{"portbase", 0, "8000"}, {"maxuser", 0, "3"}},
         {"[CONFIG] Invalid statement on line 1 of @ -> `  portbase 9000'"}},
        {"secrets on a malformed line stay out of the message",
         "password hunter2\nmyAdminPassword:hunter3\n  streamauthhash_2 ABCDEF\nTsrnCipherKey x\n",
         {},
         {"[CONFIG] Invalid statement on line 1 of @ (not shown: it may hold a password or key)",
          "[CONFIG] Invalid statement on line 2 of @ (not shown: it may hold a password or key)",
          "[CONFIG] Invalid statement on line 3 of @ (not shown: it may hold a password or key)",
          "[CONFIG] Invalid statement on line 4 of @ (not shown: it may hold a password or key)"}},
        {"over-long line is reported once and its tail is not a line",
         longLine + "=" + longLine + "\nmaxuser=7\n",
         {{"maxuser", 0, "7"}},
         {"[CONFIG] Line 1 of @ is longer than 4095 bytes and was ignored"}},
        {"line of exactly 4095 bytes is read",
         "titleformat=" + std::string(4095 - 12, 'a') + "\r\n",
         {{"titleformat", 0, std::string(4095 - 12, 'a')}},
         {}},
        {"stream numbers out of range are refused",
         "streampath_0=/a\nstreampath_1025=/b\nstreampath_-2=/c\nstreampath_=/d\n_7=/e\nstreampath_1024=/f\n",
         {{"streampath", 1024, "/f"}, {"streamid", 1024, "1024"}},
         {"[CONFIG] Invalid item on line 1 of @ -> `streampath_0' (stream numbers go from 1 to 1024)",
          "[CONFIG] Invalid item on line 2 of @ -> `streampath_1025' (stream numbers go from 1 to 1024)",
          "[CONFIG] Invalid item on line 3 of @ -> `streampath_-2' (stream numbers go from 1 to 1024)",
          "[CONFIG] Invalid item on line 4 of @ -> `streampath_' (stream numbers go from 1 to 1024)",
          "[CONFIG] Invalid item on line 5 of @ -> `_7' (stream numbers go from 1 to 1024)"}},
        {"deprecated keys are read under their new names",
         "autodumpsourcetime=40\nstreamautodumpsourcetime_2=5\n",
         {{"autodumptime", 0, "40"}, {"streamautodumptime", 2, "5"}},
         {"[CONFIG] Deprecated statement found on line 1 of @ -> change autodumpsourcetime_1=40 to "
          "autodumptime_1=40",
          "[CONFIG] Deprecated statement found on line 2 of @ -> change streamautodumpsourcetime_2=5 to "
          "streamautodumptime_2=5"}},
        {"useicy is refused with a hint",
         "useicy=1\n",
         {},
         {"[CONFIG] Invalid item on line 1 of @ -> `useicy'",
          "[CONFIG] Remove this item or use the newer 'disableicy' option as required."}},
        {"yes and no words for the four switches",
         "w3cenable=NO\nallowrelay=no\nriponly=YES\nallowpublicrelay=on\nlogarchive=yes\n",
         {{"w3cenable", 0, "0"}, {"allowrelay", 0, "0"}, {"riponly", 0, "1"}, {"allowpublicrelay", 0, "0"},
          {"logarchive", 0, "0"}},
         {}},
        {"file names: backslashes and the unique token",
         "logfile=C:\\logs\\$.log\nunique=abc\nbanfile=/var/$/$.ban\ntitleformat=$\n",
         {{"logfile", 0, "C:/logs/$.log"}, {"banfile", 0, "/var/abc/abc.ban"}, {"unique", 0, "abc"},
          {"titleformat", 0, "$"}},
         {}},
        {"redirect targets get a scheme; hidestats 1 means stats",
         "redirecturl=example.test/x\nstreamredirecturl_2=http://a.test\nhidestats=1\n",
         {{"redirecturl", 0, "http://example.test/x"}, {"streamredirecturl", 2, "http://a.test"},
          {"hidestats", 0, "stats"}},
         {}},
        {"a directory client key of another form is refused, never quoted",
         "directoryclientkey=abc\ndirectoryclientkey=abcdefgh0123456\r\n",
         {{"directoryclientkey", 0, "MvServDirClient1"}},
         {"[CONFIG] Invalid directoryclientkey on line 1 of @ (16 letters and digits are needed); the built-in "
          "key is kept",
          "[CONFIG] Invalid directoryclientkey on line 2 of @ (16 letters and digits are needed); the built-in "
          "key is kept"}},
        {"a directory client key of 16 letters and digits is taken", "directoryclientkey=Zz0123456789abcd\n",
         {{"directoryclientkey", 0, "Zz0123456789abcd"}}, {}},
        {"log stays on without logfile", "log=0\n", {{"log", 0, "1"}}, {}},
        {"logfile none turns logging off", "logfile=NONE\n", {{"log", 0, "0"}}, {}},
        {"logfile /dev/null turns logging off", "log=1\nlogfile=/DEV/NULL\n", {{"log", 0, "0"}}, {}},
        {"log 0 with a real logfile stays off", "log=0\nlogfile=/tmp/x.log\n", {{"log", 0, "0"}}, {}},
        {"legacy relay pair makes stream 1 a relay",
         "relayserver=relay.test\nrelayport=8100\n",
         {{"streamrelayurl", 1, "http://relay.test:8100"}, {"streamid", 1, "1"}},
         {}},
        {"relayserver alone relays from port 80",
         "relayserver=http://relay.test\n",
         {{"streamrelayurl", 1, "http://relay.test:80"}},
         {}},
        {"relayport alone relays nothing", "relayport=9000\n", {{"streamrelayurl", 1, ""}}, {}},
        {"byte-order mark before a comment makes it a statement",
         "\xEF\xBB\xBF# note\n",
         {},
         {"[CONFIG] Invalid statement on line 1 of @ -> `\xEF\xBB\xBF# note'"}},
        {"last line wins", "maxuser=1\nmaxuser=2\n", {{"maxuser", 0, "2"}}, {}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        fixtureRead r(tc.content);
        EXPECT_TRUE(r.ok);
        for (const auto& v : tc.values) EXPECT_EQ(shown(r.c, v.key, v.sub), v.value) << v.key << "_" << v.sub;
        EXPECT_EQ(messages(r.c), r.wanted(tc.msgs));
    }
}

// The start-up logs every message of the reader as it stands: none may
// carry a password, a key or the user part of a URL, however the line that
// held it was broken.
TEST(ConfigReader, MalformedLinesNeverQuoteASecret) {
    const char* const hidden = " (not shown: it may hold a password or key)";
    struct Case {
        const char* name;
        std::string content;
        std::vector<std::string> secrets;  // none may appear, in any case
        std::vector<std::string> msgs;     // "@" stands for the file path
    } cases[] = {
        {"relay URL without its equals sign",
         "streamrelayurl_1 http://relayuser:S3cr1t@127.0.0.1:9000/\n",
         {"relayuser", "S3cr1t"},
         {"[CONFIG] Invalid statement on line 1 of @ -> `streamrelayurl_1 http://127.0.0.1:9000/'"}},
        {"backup URL with a colon for the sign",
         "streambackupurl_2:http://u:S3cr1t@127.0.0.1/\n",
         {"S3cr1t"},
         {"[CONFIG] Invalid statement on line 1 of @ -> `streambackupurl_2:http://127.0.0.1/'"}},
        {"URL without a scheme",
         "streamrelayurl_1 relayuser:S3cr1t@127.0.0.1:9000/\n",
         {"relayuser", "S3cr1t"},
         {"[CONFIG] Invalid statement on line 1 of @ -> `streamrelayurl_1 127.0.0.1:9000/'"}},
        {"URL in the key of an unknown item (its query holds the sign)",
         "relayurl http://u:S3cr1t@127.0.0.1/?a=b\n",
         {"S3cr1t"},
         {"[CONFIG] Invalid item on line 1 of @ -> `relayurl http://127.0.0.1/?a'"}},
        {"URL in the key of a bad stream number",
         "streamrelayurl_0 http://u:S3cr1t@127.0.0.1/?a=b\n",
         {"S3cr1t"},
         {"[CONFIG] Invalid item on line 1 of @ -> `streamrelayurl_0 http://127.0.0.1/?a' (stream numbers go from 1 "
          "to 1024)"}},
        {"URL password holding a slash",
         "streamrelayurl_1 http://dj:Zq8k/Xv97@host.invalid/\n",
         {"Zq8k", "Xv97"},
         {"[CONFIG] Invalid statement on line 1 of @ -> `streamrelayurl_1 http://host.invalid/'"}},
        {"URL password holding a question mark",
         "streamrelayurl_1 http://dj:Zq8k?Xv97@host.invalid/\n",
         {"Zq8k", "Xv97"},
         {"[CONFIG] Invalid statement on line 1 of @ -> `streamrelayurl_1 http://host.invalid/'"}},
        {"URL password holding a number sign",
         "streambackupurl_2:http://dj:Zq8k#Xv97@host.invalid:8000/x\n",
         {"Zq8k", "Xv97"},
         {"[CONFIG] Invalid statement on line 1 of @ -> `streambackupurl_2:http://host.invalid:8000/x'"}},
        {"URL password holding a blank",
         "streamrelayurl_1 http://dj:Zq8k Xv97@host.invalid/\n",
         {"Zq8k", "Xv97"},
         {"[CONFIG] Invalid statement on line 1 of @ -> `streamrelayurl_1 http://host.invalid/'"}},
        {"URL password holding a tab and a slash",
         "streamrelayurl_1\thttp://dj:Zq8k\tXv/97@host.invalid/\n",
         {"Zq8k", "Xv/97"},
         {"[CONFIG] Invalid statement on line 1 of @ -> `streamrelayurl_1\thttp://host.invalid/'"}},
        {"URL password holding several @",
         "streamrelayurl_1 http://dj:Zq8k@Xv/97@Wm3t@host.invalid/\n",
         {"Zq8k", "Xv/97", "Wm3t"},
         {"[CONFIG] Invalid statement on line 1 of @ -> `streamrelayurl_1 http://host.invalid/'"}},
        {"URL of no @ is shown whole",
         "streamrelayurl_1 http://host.invalid:8000/x?y#z\n",
         {},
         {"[CONFIG] Invalid statement on line 1 of @ -> `streamrelayurl_1 http://host.invalid:8000/x?y#z'"}},
        {"URL password holding a slash in the key of an unknown item",
         "relayurl http://dj:Zq8k/Xv97@host.invalid/?a=b\n",
         {"Zq8k", "Xv97"},
         {"[CONFIG] Invalid item on line 1 of @ -> `relayurl http://host.invalid/?a'"}},
        {"password wrapped onto the next line",
         "adminpassword=Abc\nS3cr1t\n",
         {"S3cr1t"},
         {"[CONFIG] Invalid statement on line 2 of @" + std::string(hidden)}},
        {"wrapped rest that holds an equals sign",
         "streampassword_2=Abc\nS3c=r1t\n",
         {"S3c"},
         {"[CONFIG] Invalid item on line 2 of @" + std::string(hidden)}},
        {"password wrapped over three lines",
         "password=Abc\nS3cr\n1tX\n",
         {"S3cr", "1tX"},
         {"[CONFIG] Invalid statement on line 2 of @" + std::string(hidden),
          "[CONFIG] Invalid statement on line 3 of @" + std::string(hidden)}},
        {"URL password wrapped before its @",
         "streamrelayurl_1=http://u:Abc\nS3cr1t\n",
         {"S3cr1t"},
         {"[CONFIG] Invalid statement on line 2 of @" + std::string(hidden)}},
        {"misspelt keys without an equals sign",
         "adminpasword S3cr1t\nadminpassowrd:S3cr1t\nadmin_passwd S3cr1t\ntsrncipherky S3cr1t\n"
         "streamauthhash_3 S3cr1t\ndirectoryclintkey S3cr1t\nadminpw S3cr1t\n",
         {"S3cr1t"},
         {"[CONFIG] Invalid statement on line 1 of @" + std::string(hidden),
          "[CONFIG] Invalid statement on line 2 of @" + std::string(hidden),
          "[CONFIG] Invalid statement on line 3 of @" + std::string(hidden),
          "[CONFIG] Invalid statement on line 4 of @" + std::string(hidden),
          "[CONFIG] Invalid statement on line 5 of @" + std::string(hidden),
          "[CONFIG] Invalid statement on line 6 of @" + std::string(hidden),
          "[CONFIG] Invalid statement on line 7 of @" + std::string(hidden)}},
        {"password in the key of an unknown item",
         "adminpassword S3cr1t=x\nstreampassword_x S3cr1t=y\n",
         {"S3cr1t"},
         {"[CONFIG] Invalid item on line 1 of @" + std::string(hidden),
          "[CONFIG] Invalid item on line 2 of @" + std::string(hidden) + " (stream numbers go from 1 to 1024)"}},
        {"a misspelt key alone is only a name",
         "adminpasword=S3cr1t\n",
         {"S3cr1t"},
         {"[CONFIG] Invalid item on line 1 of @ -> `adminpasword'"}},
        {"a line below an ordinary one is still quoted",
         "titleformat=x\nportbase 9000\n",
         {},
         {"[CONFIG] Invalid statement on line 2 of @ -> `portbase 9000'"}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        fixtureRead r(tc.content);
        EXPECT_EQ(messages(r.c), r.wanted(tc.msgs));
        for (const auto& m : messages(r.c))
            for (const auto& secret : tc.secrets)
                EXPECT_EQ(stringUtil::toLower(m).find(stringUtil::toLower(secret)), std::string::npos) << m;
    }
}

TEST(ConfigReader, StreamOneIsNamedOnlyByPerStreamKeysForOne) {
    struct {
        const char* content;
        bool named;
    } cases[] = {
        {"maxuser=3\n", false},
        {"streamdatadebug=1\n", false},
        {"streampath=/a\n", true},
        {"streammaxuser_1=5\n", true},
        {"maxuser_1=5\n", true},
        {"streampath_2=/b\n", false},
        {"relayserver=http://r.test\n", true},
        {"relayserver=\n", false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.content);
        tempDir dir;
        writeFile(dir / "c.conf", tc.content);
        config c;
        c.load(utf8(dir / "c.conf"), true);
        EXPECT_EQ(c.streamOneNamed(), tc.named);
        EXPECT_EQ(c.getStreamConfigs(false).count(1), tc.named ? 1u : 0u);
    }
}

TEST(ConfigReader, MissingFileGivesOneMessage) {
    tempDir dir;
    config c;
    EXPECT_FALSE(c.load(utf8(dir / "none.conf"), true));
    EXPECT_EQ(messages(c), std::vector<std::string>{"[CONFIG] Could not find `" + (dir / "none.conf") +
                                                    "' - looking for config file to load..."});
    EXPECT_TRUE(c.log());
}

TEST(ConfigReader, ModeWordsReadNothing) {
    config c;
    EXPECT_FALSE(c.load("setup", true));
    EXPECT_EQ(c.view()->configFile.at(0), "setup");
    EXPECT_TRUE(c.deferredMessages().empty());
    EXPECT_FALSE(c.load("builder", true));
}

TEST(ConfigReader, IncludeByGlobRelativeToIncludingFile) {
    tempDir dir;
    std::filesystem::create_directories(dir / "sub");
    writeFile(dir / "main.conf", "unique=tok\ninclude=sub/*.conf\nmaxuser=9\nlogfile=/l/$.log\n");
    writeFile(dir / "sub/a.conf", "streampath_2=/two\nbanfile=$.ban\n");
    writeFile(dir / "sub/b.conf", "unique=inner\nmaxuser=5\nripfile=$.rip\n");
    writeFile(dir / "sub/c.txt", "portbase=1\n");
    config c;
    EXPECT_TRUE(c.load(utf8(dir / "main.conf"), true));
    EXPECT_TRUE(c.deferredMessages().empty());
    EXPECT_EQ(c.streampath(2), "/two");
    EXPECT_EQ(c.banfile(), "tok.ban");    // included file sees the includer's token
    EXPECT_EQ(c.ripfile(), "inner.rip");  // its own unique line applies to itself
    EXPECT_EQ(c.logfile(), "/l/tok.log");  // but never flows back
    EXPECT_EQ(c.maxuser(), 9u);
    EXPECT_EQ(c.portbase(), 8000);
    EXPECT_EQ(c.include(), "");  // include is never assigned
}

TEST(ConfigReader, IncludeCycleIsReportedAndEnds) {
    tempDir dir;
    writeFile(dir / "a.conf", "include=b.conf\nmaxuser=1\n");
    // b names a directly and itself through another spelling of its path.
    writeFile(dir / "b.conf", "include=" + (dir / "a.conf") + "\ninclude=" + (dir / "./b.conf") + "\nportbase=2\n");
    config c;
    EXPECT_TRUE(c.load(utf8(dir / "a.conf"), true));
    EXPECT_EQ(c.maxuser(), 1u);
    EXPECT_EQ(c.portbase(), 2);
    EXPECT_EQ(messages(c), (std::vector<std::string>{
                               "[CONFIG] Include loop: `" + (dir / "a.conf") + "' is already being read and was skipped",
                               "[CONFIG] Include loop: `" + (dir / "./b.conf") +
                                   "' is already being read and was skipped"}));
}

TEST(ConfigReader, SecondLoadAddsToFirst) {
    tempDir dir;
    writeFile(dir / "1.conf", "maxuser=4\nportbase=7000\n");
    writeFile(dir / "2.conf", "maxuser=5\n");
    config c;
    c.load(utf8(dir / "1.conf"), true);
    c.load(utf8(dir / "2.conf"), true);
    EXPECT_EQ(c.maxuser(), 5u);
    EXPECT_EQ(c.portbase(), 7000);
    EXPECT_EQ(c.view()->configFile.at(0), dir / "2.conf");
}

TEST(ConfigReader, FileWithNulAndControlBytesDoesNotStopReading) {
    tempDir dir;
    writeFile(dir / "c.conf", std::string("titleformat=a\0b\nmaxuser=6\n\x01\x02\n", 29));
    config c;
    EXPECT_TRUE(c.load(utf8(dir / "c.conf"), true));
    EXPECT_EQ(c.maxuser(), 6u);
    EXPECT_EQ(c.titleformat(), utf8("a\0b", 3));
    EXPECT_EQ(c.deferredMessages().size(), 1u);
}

TEST(ConfigReader, CommandLineLoadsFirstArgumentAndReturnsTheRest) {
    tempDir dir;
    writeFile(dir / "c.conf", "maxuser=3\n");
    config c;
    EXPECT_TRUE(c.parseCommandLine({}).empty());
    EXPECT_EQ(c.view()->configFile.size(), 0u);
    const auto rest = c.parseCommandLine({utf8(dir / "c.conf"), "x", "y"});
    EXPECT_EQ(rest, (std::vector<utf8>{"x", "y"}));
    EXPECT_EQ(c.maxuser(), 3u);
}

}  // namespace
