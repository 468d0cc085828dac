/*
 * Pins down the decisions setup mode makes around a request: which folder a path is served from,
 * which posted settings are accepted, what a download holds, which requests are turned away and
 * how a failed start is worded. Most tests are tables walked by one loop that prints the row's own
 * text on a mismatch. A posted body is applied to a fresh config for each row, so no row sees
 * settings left by another; where earlier settings matter, the test loads them with setOption
 * first. The file tests build a tempDir, and one of them moves the process into it because the
 * posted paths are relative.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "../base/tempDir.h"
#include "config/config.h"
#include "http/setupMode.h"

using uniString::utf8;

namespace {

// The stream is a temporary, so the file is flushed and closed when the statement ends and the
// next line can already link to it or look it up. A failed open is not reported here; it would
// show only as a later expectation that fails.
void writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// A header name given twice keeps the later value, since each pair is assigned through operator[].
// Everything else in the request stays as constructed, so the refusal rows differ only in their
// headers and the loopback flag.
httpRequestInfo requestWith(std::initializer_list<std::pair<const char*, const char*>> headers) {
    httpRequestInfo r;
    for (const auto& [k, v] : headers) r.headers[k] = v;
    return r;
}

}  // namespace

// The referer outweighs the file name: /config_builder.txt asked for by the setup page expects
// setup, while the same path without a referer expects config_builder. The empty string means that
// neither gave a folder.
TEST(SetupMode, FolderChosenByRefererOrName) {
    struct Case {
        const char* referer;
        const char* path;
        const char* folder;
    } cases[] = {
        {"http://127.0.0.1:8000/setup", "/setup.js", "setup"},
        {"", "/setup.txt", "setup"},
        {"http://127.0.0.1:8000/builder", "/config_builder.css", "config_builder"},
        {"", "/config_builder.txt", "config_builder"},
        {"http://127.0.0.1:8000/setup", "/config_builder.txt", "setup"},
        {"", "/other.js", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(setupMode::folderFor(c.referer, c.path), c.folder) << c.path;

    // The type depends on the folder as well as on the extension: a .css file is text/css in
    // config_builder but text/plain in setup.
    EXPECT_EQ(setupMode::folderFileType("setup", "/a.js"), "text/javascript");
    EXPECT_EQ(setupMode::folderFileType("setup", "/a.css"), "text/plain");
    EXPECT_EQ(setupMode::folderFileType("config_builder", "/a.css"), "text/css");
    EXPECT_EQ(setupMode::folderFileType("config_builder", "/a.png"), "image/png");
}

// folderFile answers with the full path for a name it accepts and with an empty string for one it
// refuses. secret.txt really exists beside the folder, so the refusals that aim at it are about
// where it lies and not about a missing file.
TEST(SetupMode, FolderFilesStayInsideTheirFolder) {
    tempDir dir;
    const std::string cwd = dir.path() + "/";
    ASSERT_EQ(mkdir((cwd + "setup").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((cwd + "setup/sub").c_str(), 0755), 0);
    writeFile(cwd + "setup/setup.js", "js");
    writeFile(cwd + "setup/sub/a.txt", "a");
    writeFile(cwd + "secret.txt", "no");
    // The link's own path lies inside setup and only its target lies outside. A check on the text
    // of the path would let it through, so this refusal depends on the link being resolved.
    ASSERT_EQ(symlink((cwd + "secret.txt").c_str(), (cwd + "setup/link.txt").c_str()), 0);

    EXPECT_EQ(setupMode::folderFile(cwd, "setup", "/setup.js"), cwd + "setup/setup.js");
    EXPECT_EQ(setupMode::folderFile(cwd, "setup", "/sub/a.txt"), cwd + "setup/sub/a.txt");
    // The second name climbs out in steps: sub, back to setup, then up to the folder holding
    // secret.txt. The last one names an existing file but lacks the leading slash, which is enough
    // to refuse it.
    for (const char* refused : {"/../secret.txt", "/sub/../../secret.txt", "/..", "/link.txt", "/missing.js",
                                "/sub\\a.txt", "setup.js"})
        EXPECT_EQ(setupMode::folderFile(cwd, "setup", refused), "") << refused;
    // The length 11 covers nine characters of path, the NUL and the x. Without it the string would
    // end at the NUL and name the existing setup.js, which is accepted above.
    EXPECT_EQ(setupMode::folderFile(cwd, "setup", utf8(std::string("/setup.js\0x", 11))), "");
    EXPECT_EQ(setupMode::folderFile(cwd, "config_builder", "/setup.js"), "");
}

// The key column holds the option's name after it has been normalised: `__streamw3clog__1` is
// reported as streamw3clog_1, and both `LogFile ` and `logfile_7` as logfile. A `$` in a path is
// replaced by the value of unique before the path is judged, so `.$/x` with unique `.` becomes
// `../x`. The order of the two options in the body makes no difference, as the row with logfile
// ahead of unique shows.
TEST(SetupMode, PostedConfigurationCheckedWhole) {
    struct Case {
        const char* body;
        bool ok;
        const char* key;
        const char* reason;
    } cases[] = {
        {"portbase=9000&maxuser=12", true, "", ""},
        {"portbase=9000&maxuser=12\r\n", true, "", ""},
        {"logfile=/tmp/mv_serv.log", true, "", ""},  // the default itself
        {"logfile=logs/mv.log&admincssfile=v1", true, "", ""},
        {"nosuchkey=1", false, "nosuchkey", "Unknown option nosuchkey"},
        {"portbase=9000&titleformat=a%0Ab", false, "titleformat", "Line break or NUL in option titleformat"},
        {"titleformat=a%0Db", false, "titleformat", "Line break or NUL in option titleformat"},
        {"titleformat=a%00b", false, "titleformat", "Line break or NUL in option titleformat"},
        {"titleformat=a%5Cb", false, "titleformat", "Backslash in option titleformat"},
        {"logfile=/etc/x", false, "logfile", "Path outside the working folder in option logfile"},
        {"banfile=../x", false, "banfile", "Path outside the working folder in option banfile"},
        {"streamintrofile_2=a/../../x", false, "streamintrofile_2",
         "Path outside the working folder in option streamintrofile_2"},
        {"admincssfile=/etc/passwd", false, "admincssfile", "Path outside the working folder in option admincssfile"},
        // Spelt so that the name or the value looks harmless until setOption
        // or the file reader has read it.
        {"_logfile=/abs/x", false, "logfile", "Path outside the working folder in option logfile"},
        {"__streamw3clog__1=/abs/x", false, "streamw3clog_1",
         "Path outside the working folder in option streamw3clog_1"},
        {"_streamw3clog_1=/abs/x", false, "streamw3clog_1", "Path outside the working folder in option streamw3clog_1"},
        {"LogFile =/abs/x", false, "logfile", "Path outside the working folder in option logfile"},
        {"logfile_7=/abs/x", false, "logfile", "Path outside the working folder in option logfile"},
        {"w3clog=%20/abs/x", false, "w3clog", "Path outside the working folder in option w3clog"},
        {"banfile=%09/abs/x", false, "banfile", "Path outside the working folder in option banfile"},
        {"ripfile=%20%20../x", false, "ripfile", "Path outside the working folder in option ripfile"},
        {"faviconfile=%0B/abs/x", false, "faviconfile", "Path outside the working folder in option faviconfile"},
        {"unique=/abs&w3clog=$/x", false, "w3clog", "Path outside the working folder in option w3clog"},
        {"logfile=$/x&unique=/abs", false, "logfile", "Path outside the working folder in option logfile"},
        {"unique=.&banfile=.$/x", false, "banfile", "Path outside the working folder in option banfile"},
        {"unique=logs&w3clog=$/x", true, "", ""},
        // A blank before the token goes when the file is read back.
        {"unique=%20/abs/&w3clog=%24w.log", false, "w3clog", "Path outside the working folder in option w3clog"},
        {"unique=%09/abs/&w3clog=%24w.log", false, "w3clog", "Path outside the working folder in option w3clog"},
        {"unique=%20..&w3clog=%24/x.log", false, "w3clog", "Path outside the working folder in option w3clog"},
        {"unique=%20logs%20&w3clog=%24/x.log", true, "", ""},
        {"w3clog=%20logs/x%20", true, "", ""},
        {"logfile=%20/tmp/mv_serv.log", true, "", ""},  // the default, once trimmed
    };
    // The target must be new for each row. Accepted settings stay in it, so a unique token from
    // one row would otherwise move the `$` paths of the next.
    for (const auto& c : cases) {
        config target;
        const auto r = setupMode::applyPostedConfiguration(c.body, target);
        EXPECT_EQ(r.ok, c.ok) << c.body;
        EXPECT_EQ(r.key, c.key) << c.body;
        EXPECT_EQ(r.reason, c.reason) << c.body;
    }
    // The table checks only the result object; this shows that an accepted body also reaches the
    // config.
    config target;
    ASSERT_TRUE(setupMode::applyPostedConfiguration("portbase=9000&maxuser=12", target).ok);
    EXPECT_EQ(target.portbase(), 9000);
    EXPECT_EQ(target.maxuser(), 12);

    // A path the operator's own file names stays; only a new one is judged,
    // also one that a new unique token moves.
    config loaded;
    // setOption takes both paths without the judgement that posted ones get, which is how they
    // come to be in place before the post.
    loaded.setOption("logfile", "/var/log/mv.log");
    loaded.setOption("w3clog", "$/w3c.log");
    EXPECT_TRUE(setupMode::applyPostedConfiguration("portbase=9000&logfile=/var/log/mv.log", loaded).ok);
    // The body names only unique, yet w3clog is blamed: its stored `$/w3c.log` now means
    // /abs/w3c.log, which is outside the working folder. The logfile, also an absolute path, is
    // not blamed because this post does not change it.
    const auto moved = setupMode::applyPostedConfiguration("unique=/abs", loaded);
    EXPECT_FALSE(moved.ok);
    EXPECT_EQ(moved.key, "w3clog");
}

// An empty request still gives a usable file name, with empty text. In the second request the name
// decodes to one with a quote, a backslash, CR and LF, and all four are dropped to leave
// myname.conf, while the line break inside body is kept. The unknown x, the fn2 without a value
// and the outer blanks have no effect.
TEST(SetupMode, DownloadNameAndText) {
    auto d = setupMode::configDownload("");
    EXPECT_EQ(d.fileName, "mv_serv.conf");
    EXPECT_EQ(d.text, "");
    // The value arrives decoded once already; each piece is decoded again.
    d = setupMode::configDownload(" fn=my%22na\\me%0D%0A.conf&body=portbase%3D9000%0Amaxuser%3D3&x=1&fn2 ");
    EXPECT_EQ(d.fileName, "myname.conf");
    EXPECT_EQ(d.text, "portbase=9000\nmaxuser=3");
}

TEST(SetupMode, ForeignRequests) {
    using setupMode::refusal;
    struct Case {
        httpRequestInfo request;
        bool loopbackOnly;
        refusal why;
        const char* what;
    } cases[] = {
        {requestWith({{"host", "127.0.0.1:8000"}}), true, refusal::none, "curl"},
        {requestWith({{"host", "localhost:8000"}, {"sec-fetch-site", "same-origin"}}), true, refusal::none, "same origin"},
        {requestWith({{"host", "127.0.0.1:8000"}, {"sec-fetch-site", "none"}}), true, refusal::none, "typed by the user"},
        {requestWith({{"host", "127.0.0.1:8000"}, {"sec-fetch-site", "cross-site"}}), true, refusal::otherSite,
         "cross-site"},
        {requestWith({{"host", "127.0.0.1:8000"}, {"origin", "http://evil.example"}}), true, refusal::otherSite,
         "foreign Origin"},
        {requestWith({{"host", "127.0.0.1:8000"}, {"origin", "http://127.0.0.1:8001"}}), true, refusal::otherSite,
         "other port"},
        {requestWith({{"host", "127.0.0.1:8000"}, {"referer", "http://127.0.0.1:8000/setup"}}), true, refusal::none,
         "page"},
        {requestWith({{"host", "127.0.0.1:8000"}, {"referer", "http://a.example/setup"}}), true, refusal::otherSite,
         "foreign page"},
        {requestWith({{"host", "rebound.example:8000"}}), true, refusal::hostNotLoopback, "rebinding Host"},
        // The page of a rebound name is its own origin: the Host alone tells.
        {requestWith({{"host", "rebound.example:8000"}, {"origin", "http://rebound.example:8000"}}), true,
         refusal::hostNotLoopback, "rebound page"},
        {requestWith({{"host", "rebound.example:8000"}}), false, refusal::none, "remote by choice"},
        {requestWith({{"host", "127.0.0.2:8000"}}), true, refusal::none, "other loopback"},
    };
    for (const auto& c : cases) EXPECT_EQ(setupMode::refusalOf(c.request, c.loopbackOnly), c.why) << c.what;
}

// The bracketed tag in front is cut off and the sentence ends in exactly one full stop, whether or
// not the message brought its own: the password text has one, the port text does not. An empty
// setupFailure selects the ending that says setup mode still runs; otherwise both failures are
// quoted.
TEST(SetupMode, StartFailureSaidAsSentences) {
    struct Case {
        const char* failure;
        const char* setupFailure;
        const char* text;
    } cases[] = {
        {"[MICROSERVER] Error opening port 8000 because address already in use", "",
         "Error opening port 8000 because address already in use. Setup mode is still running: change the settings, "
         "save them and start broadcasting again."},
        {"[CONFIG] You must specify a password for `adminpassword' and `password'.", "",
         "You must specify a password for `adminpassword' and `password'. Setup mode is still running: change the "
         "settings, save them and start broadcasting again."},
        {"[MICROSERVER] Error opening port 8001 because x", "[MICROSERVER] Error opening port 8000 because y",
         "Error opening port 8001 because x. Setup mode could not listen again either, and the server has stopped: "
         "Error opening port 8000 because y."},
    };
    for (const auto& c : cases) EXPECT_EQ(setupMode::startFailureText(c.failure, c.setupFailure), c.text);
}

TEST(SetupMode, LogOverAFileTheServerReadsIsRefused) {
    tempDir dir;
    char buf[4096];
    // The working directory belongs to the whole process, so it is kept here and restored at the
    // end for the tests that follow. If getcwd fails it returns null, and the root folder is used
    // instead.
    const std::string saved = getcwd(buf, sizeof buf) ? buf : "/";
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    writeFile("mv_serv.conf", "portbase=8000\n");
    // These are three more ways to reach the one configuration file: a second directory entry, a
    // symbolic link, and a link to the folder itself, so that here/mv_serv.conf is the same file
    // again. The hard link has no target to resolve, so only the identity of the file gives it
    // away.
    ASSERT_EQ(link("mv_serv.conf", "hard.conf"), 0);
    ASSERT_EQ(symlink("mv_serv.conf", "soft.conf"), 0);
    ASSERT_EQ(symlink(".", "here"), 0);
    const std::string reads = " names a file the server reads: ";
    const std::string conf = "the configuration file mv_serv.conf";
    // Names are compared after expansion, also for files that do not exist: with unique=lists,
    // `$/b` and lists/b are the same path. `intro%25d.mp3` decodes to `intro%d.mp3`, whose %d
    // stands for a number, so intro128.mp3 collides with it and intro.mp3 does not.
    struct Case {
        std::string body;
        std::string key;  // empty: saved
        std::string what;
    } cases[] = {
        {"logfile=mv_serv.conf", "logfile", conf},
        {"logfile=./mv_serv.conf", "logfile", conf},
        {"logfile=here/mv_serv.conf", "logfile", conf},
        {"logfile=hard.conf", "logfile", conf},
        {"logfile=soft.conf", "logfile", conf},
        {"w3clog=mv_serv.conf", "w3clog", conf},
        {"streamw3clog_2=mv_serv.conf", "streamw3clog_2", conf},
        // The lists at their defaults are read all the same.
        {"logfile=mv_serv.ban", "logfile", "the file of option banfile"},
        {"w3clog=mv_serv.rip", "w3clog", "the file of option ripfile"},
        {"logfile=a.log&streambackupfile_3=a.log", "logfile", "the file of option streambackupfile_3"},
        {"logfile=intro128.mp3&introfile=intro%25d.mp3", "logfile", "the file of option introfile"},
        {"logfile=lists/b&unique=lists&banfile=$/b", "logfile", "the file of option banfile"},
        {"logfile=my.css&admincssfile=my.css", "logfile", "the file of option admincssfile"},
        {"logfile=crossdomain.xml", "logfile", "the file of option flashpolicyfile"},
        {"logfile=mv.log&w3clog=w3c.log&banfile=mv.ban&introfile=intro%25d.mp3", "", ""},
        {"logfile=intro.mp3&introfile=intro%25d.mp3", "", ""},
        {"logfile=v2", "", ""},  // the built-in style sheet is no file
        {"logfile=mv_serv.conf.backup", "", ""},
    };
    // An empty key marks a row that must be accepted, and then the reported key and reason must be
    // empty as well.
    for (const auto& c : cases) {
        config target;
        const auto r = setupMode::applyPostedConfiguration(c.body, target);
        EXPECT_EQ(r.ok, c.key.empty()) << c.body;
        EXPECT_EQ(r.key, c.key) << c.body;
        EXPECT_EQ(r.reason, c.key.empty() ? "" : "Option " + c.key + reads + c.what) << c.body;
    }
    // A log already in the file is judged as well: every start would write there.
    config loaded;
    loaded.setOption("logfile", "mv_serv.conf");
    // The post touches only maxuser and is refused all the same. This is stricter than the rule
    // for paths outside the working folder, where a value already loaded is left alone.
    EXPECT_EQ(setupMode::applyPostedConfiguration("maxuser=3", loaded).reason, "Option logfile" + reads + conf);
    // Posting another logfile removes the clash, so the loaded settings can still be saved after a
    // refusal.
    EXPECT_TRUE(setupMode::applyPostedConfiguration("logfile=mv.log", loaded).ok);
    // Leaves the temporary folder before dir goes out of scope.
    ASSERT_EQ(chdir(saved.c_str()), 0);
}
