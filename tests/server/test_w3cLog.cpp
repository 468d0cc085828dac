/*
 * Exercises the W3C access log through real files in a temporary directory: tests open a log under
 * a numeric id, write records with logLine and read the files back as lines and blank-separated
 * fields. Id 0 is the server's file; a stream id without an open file of its own falls back to it.
 * The open logs and gOptions are global, so the fixture closes ids 0 to 3 and clears the options
 * after each test. A fresh file holds three header lines, which is why the expected counts start
 * at 3.
 */
#include "server/w3cLog.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fileUtil.h"
#include "base/gunzip.h"
#include "base/tempDir.h"
#include "config/config.h"
#include "config/serverIdentity.h"
#include "support/logCapture.h"

namespace {

// Ten names in the order of a record's fields, so v[0] below is c-ip and v[9] is avgbandwidth.
const std::string kFields =
    "#Fields: c-ip c-dns date time cs-uri-stem c-status cs(User-Agent) sc-bytes x-duration avgbandwidth";

// Reads raw bytes, so a gzip archive comes back unchanged; a file that cannot be opened gives an
// empty string.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> lines(const std::string& path) {
    std::vector<std::string> out;
    std::istringstream in(slurp(path));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// Splits at runs of white space, so an empty field would vanish and shift those after it; tests
// check for ten fields before they index.
std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string f; in >> f;) out.push_back(f);
    return out;
}

// Gives bare names in whatever order readdir returns them, so callers must not rely on the order;
// a directory that cannot be opened gives an empty list.
std::vector<std::string> filesIn(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') out.push_back(e->d_name);
        closedir(d);
    }
    return out;
}

class W3CLogTest : public ::testing::Test {
protected:
    // Closes ids that a given test may never have opened, so close has to accept those. It runs
    // before dir and log are destroyed.
    void TearDown() override {
        for (size_t id : {0, 1, 2, 3}) w3cLog::close(id);
        gOptions.clearAll();
    }
    std::string path(const std::string& name) { return dir / name; }

    tempDir dir;
    logCapture log;
};

TEST_F(W3CLogTest, NewFileStartsWithHeaderAndLinesCarryEveryField) {
    const std::string f = path("mv_w3c.log");
    w3cLog::open(f, 0);
    // The byte count does not fit in 32 bits, so a narrower type on its way to the file would
    // change v[7].
    w3cLog::logLine(0, "127.0.0.5", "player.local", "A & B", "VLC/3.0 LibVLC/3.0", 123456789012ull, 42, 128000);
    // The log is still open here, so the record must have reached the file when logLine returns.
    const auto l = lines(f);
    ASSERT_EQ(l.size(), 4u);
    EXPECT_EQ(l[0], "#Software: Marovia");
    EXPECT_EQ(l[1], "#Version: " + getVersionString().toStdString());
    EXPECT_EQ(l[2], kFields);
    const auto v = fields(l[3]);
    ASSERT_EQ(v.size(), 10u) << l[3];
    EXPECT_EQ(v[0], "127.0.0.5");
    EXPECT_EQ(v[1], "player.local");
    EXPECT_EQ(v[2].size(), 10u);  // YYYY-MM-DD
    // The date is that of the run, so only its length and century are checked.
    EXPECT_EQ(v[2].substr(0, 2), "20");
    EXPECT_EQ(v[3].size(), 8u);  // HH:MM:SS
    // A raw blank would split the record and a raw & would end the title parameter, hence %20 and
    // %26.
    EXPECT_EQ(v[4], "/stream?title=A%20%26%20B");
    EXPECT_EQ(v[5], "200");
    EXPECT_EQ(v[6], "VLC%2F3.0%20LibVLC%2F3.0");
    EXPECT_EQ(v[7], "123456789012");
    EXPECT_EQ(v[8], "42");
    EXPECT_EQ(v[9], "128000");
}

// Each case pairs a title, host and agent with their expected forms. Encoding goes byte by byte,
// so the two UTF-8 bytes C3 A9 become %C3%A9, and an empty title becomes Unknown. A raw line break
// would start a new record, a raw blank a new field.
TEST_F(W3CLogTest, TitleAndOutsideTextsNeverSplitTheRecord) {
    struct Case {
        const char* name;
        std::string title, host, agent;
        std::string stem, dns, ua;
    } cases[] = {
        {"empty title", "", "h", "a", "/stream?title=Unknown", "h", "a"},
        {"utf8 title", "Caf\xC3\xA9", "h", "a", "/stream?title=Caf%C3%A9", "h", "a"},
        {"line break in agent", "t", "h", "x\r\nInjected: 1", "/stream?title=t", "h", "x%0D%0AInjected%3A%201"},
        {"blank in host name", "t", "evil host\n#Fields", "a", "/stream?title=t", "evil%20host%0A%23Fields", "a"},
    };
    const std::string f = path("w.log");
    w3cLog::open(f, 0);
    for (const auto& c : cases) w3cLog::logLine(0, "127.0.0.1", c.host, c.title, c.agent, 1, 1, 8);
    const auto l = lines(f);
    // Three header lines and four cases make 7; a line break that got through would raise the
    // count.
    ASSERT_EQ(l.size(), 3u + std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto v = fields(l[3 + i]);
        ASSERT_EQ(v.size(), 10u) << cases[i].name;
        EXPECT_EQ(v[4], cases[i].stem) << cases[i].name;
        EXPECT_EQ(v[1], cases[i].dns) << cases[i].name;
        EXPECT_EQ(v[6], cases[i].ua) << cases[i].name;
    }
}

// Matching ignores case. The directory tester must match as a whole, since a trailing 2 gets it
// logged, while the message sender is left out even with a bracketed message after it.
TEST_F(W3CLogTest, ServiceAgentsLeaveNoLine) {
    struct Case {
        const char* agent;
        bool logged;
    } cases[] = {
        {"Marovia Directory Tester", false},
        {"MAROVIA METADATA PULLER", false},
        {"Marovia-to-VRAN Message Sender [message:hi]", false},
        {"marovia-to-vran message sender", false},
        {"Marovia Directory Tester 2", true},
        {"xmarovia metadata puller", true},
        {"", true},
    };
    const std::string f = path("w.log");
    w3cLog::open(f, 0);
    // Grows only for logged agents, so a wrong decision shows at its own case.
    size_t expected = 3;
    for (const auto& c : cases) {
        EXPECT_EQ(w3cLog::isUnloggedAgent(c.agent), !c.logged) << c.agent;
        w3cLog::logLine(0, "127.0.0.1", "h", "t", c.agent, 1, 1, 8);
        if (c.logged) ++expected;
        EXPECT_EQ(lines(f).size(), expected) << c.agent;
    }
}

TEST_F(W3CLogTest, StreamWithoutOwnFileWritesIntoServerFile) {
    const std::string server = path("server.log"), own = path("own.log");
    w3cLog::open(server, 0);
    w3cLog::open(own, 2);
    w3cLog::logLine(1, "127.0.0.1", "h", "one", "a", 1, 1, 8);
    w3cLog::logLine(2, "127.0.0.1", "h", "two", "a", 1, 1, 8);
    w3cLog::logLine(3, "127.0.0.1", "h", "three", "a", 1, 1, 8);
    auto s = lines(server), o = lines(own);
    // Three header lines plus the records of streams 1 and 3, which have no file open.
    ASSERT_EQ(s.size(), 5u);
    EXPECT_NE(s[3].find("title=one"), std::string::npos);
    EXPECT_NE(s[4].find("title=three"), std::string::npos);
    ASSERT_EQ(o.size(), 4u);
    EXPECT_NE(o[3].find("title=two"), std::string::npos);

    // A closed stream file falls back too; with nothing open, nothing is written.
    w3cLog::close(2);
    w3cLog::logLine(2, "127.0.0.1", "h", "four", "a", 1, 1, 8);
    EXPECT_EQ(lines(server).size(), 6u);
    w3cLog::close(0);
    w3cLog::logLine(2, "127.0.0.1", "h", "five", "a", 1, 1, 8);
    EXPECT_EQ(lines(server).size(), 6u);
    EXPECT_EQ(lines(own).size(), 4u);
}

TEST_F(W3CLogTest, OpeningKeepsThePreviousRunAsCopyOne) {
    gOptions.setOption("logrotates", "2");
    const std::string f = path("mv_w3c.log");
    w3cLog::open(f, 0);
    w3cLog::logLine(0, "127.0.0.1", "h", "first", "a", 1, 1, 8);
    w3cLog::close(0);
    // open moves the existing file to copy 1 before starting anew: the new file has only its
    // header, the copy 3 + 1 = 4 lines.
    w3cLog::open(f, 0);  // a restart
    EXPECT_EQ(lines(f).size(), 3u);
    const auto copy = lines(path("mv_w3c_1.log"));
    ASSERT_EQ(copy.size(), 4u);
    EXPECT_NE(copy[3].find("title=first"), std::string::npos);
}

TEST_F(W3CLogTest, NoCopiesConfiguredAppendsInsteadOfTruncating) {
    gOptions.setOption("logrotates", "0");
    const std::string f = path("mv_w3c.log");
    w3cLog::open(f, 0);
    w3cLog::logLine(0, "127.0.0.1", "h", "kept", "a", 1, 1, 8);
    // The id is still open here, so open must cope with that as well as with existing contents,
    // and add no second header.
    w3cLog::open(f, 0);  // restart or reload
    w3cLog::rotate(f, 0);  // SIGHUP
    w3cLog::logLine(0, "127.0.0.1", "h", "after", "a", 1, 1, 8);
    const auto l = lines(f);
    ASSERT_EQ(l.size(), 5u);  // one header, both lines
    EXPECT_EQ(l[2], kFields);
    EXPECT_NE(l[3].find("title=kept"), std::string::npos);
    EXPECT_NE(l[4].find("title=after"), std::string::npos);
    EXPECT_EQ(filesIn(dir.path()).size(), 1u);
}

TEST_F(W3CLogTest, OldestCopyIsArchivedAsGzipAndStagingFilesGo) {
    gOptions.setOption("logrotates", "2");
    const std::string f = path("mv_w3c.log");
    w3cLog::open(f, 0);
    // Each rotation moves the copies up by one: r1 is in copy 1 after the first, in copy 2 after
    // the second, and the third pushes it past the limit of 2 into the archive.
    for (const char* title : {"r1", "r2", "r3"}) {
        w3cLog::logLine(0, "127.0.0.1", "h", title, "a", 1, 1, 8);
        w3cLog::rotate(f, 0);
    }
    // r3 in copy 1, r2 in copy 2, r1 compressed into the archive.
    EXPECT_NE(slurp(path("mv_w3c_1.log")).find("title=r3"), std::string::npos);
    EXPECT_NE(slurp(path("mv_w3c_2.log")).find("title=r2"), std::string::npos);
    std::vector<std::string> archives;
    for (const auto& n : filesIn(dir.path())) {
        // Nothing here waits, so the compression must be complete and its staging file gone when
        // rotate returns.
        EXPECT_EQ(n.find("archiving"), std::string::npos) << n;
        if (n.size() > 3 && n.substr(n.size() - 3) == ".gz") archives.push_back(n);
    }
    ASSERT_EQ(archives.size(), 1u);
    // rfind from position 0 tests for a prefix; the stamp that replaces the copy number starts
    // with 20.
    EXPECT_EQ(archives[0].rfind("mv_w3c_20", 0), 0u) << archives[0];
    const auto plain = gunzip(slurp(path(archives[0])));
    ASSERT_TRUE(plain.has_value());
    EXPECT_NE(plain->find("title=r1"), std::string::npos);
    EXPECT_EQ(plain->find("title=r2"), std::string::npos);
}

// The copy number goes before the last dot, and a name without one gains a dot at its end: plain
// becomes plain_3. with nothing after it. archiveName takes the copy's name and number, and puts
// the stamp and .gz where the number and extension were.
TEST_F(W3CLogTest, RotationNames) {
    struct Case {
        const char* name;
        int i;
        const char* copy;
        const char* archive;
    } cases[] = {
        {"mv_w3c.log", 5, "mv_w3c_5.log", "mv_w3c_T.gz"},
        {"/var/log/a.b.log", 1, "/var/log/a.b_1.log", "/var/log/a.b_T.gz"},
        {"plain", 3, "plain_3.", "plain_T.gz"},
    };
    for (const auto& c : cases) {
        const auto copy = w3cLog::copyName(c.name, c.i);
        EXPECT_EQ(copy, c.copy) << c.name;
        EXPECT_EQ(w3cLog::archiveName(copy, c.i, "T"), c.archive) << c.name;
    }
}

TEST_F(W3CLogTest, UnwritableFileIsReportedAndNeverThrown) {
    const std::string f = path("missing/dir/w.log");
    w3cLog::open(f, 1);
    log.flush();
    // contains compares whole lines, so open must log two records, one without and one with the
    // system's reason.
    EXPECT_TRUE(log.contains("ERROR [W3C] Could not open file " + f));
    EXPECT_TRUE(log.contains("ERROR [W3C] Could not open file " + f + " (No such file or directory)"));
    w3cLog::logLine(1, "127.0.0.1", "h", "t", "a", 1, 1, 8);  // goes nowhere, harmlessly
}

TEST_F(W3CLogTest, RotateAllTakesServerAndStreamFilesOnlyForItsKind) {
    gOptions.setOption("logrotates", "1");
    const std::string server = path("server.log"), own = path("own.log");
    // rotateAll is passed no file names; these options name the same files as the open calls
    // below.
    gOptions.setOption("w3clog", server);
    gOptions.setOption("streamid_2", "2");
    gOptions.setOption("streamw3clog_2", own);
    w3cLog::open(server, 0);
    w3cLog::open(own, 2);
    w3cLog::logLine(0, "127.0.0.1", "h", "s", "a", 1, 1, 8);
    w3cLog::logLine(2, "127.0.0.1", "h", "o", "a", 1, 1, 8);

    w3cLog::rotateAll("log");  // another kind: nothing moves
    EXPECT_FALSE(fileExists(path("server_1.log")));

    w3cLog::rotateAll("w3c");
    EXPECT_NE(slurp(path("server_1.log")).find("title=s"), std::string::npos);
    EXPECT_NE(slurp(path("own_1.log")).find("title=o"), std::string::npos);
    EXPECT_EQ(lines(server).size(), 3u);
    EXPECT_EQ(lines(own).size(), 3u);

    // The stream's own file rotates even with the server file switched off.
    gOptions.setOption("w3cenable", "0");
    w3cLog::logLine(2, "127.0.0.1", "h", "o2", "a", 1, 1, 8);
    // An empty kind includes the W3C logs. Copy 1 held o before, so finding o2 there proves a
    // second rotation.
    w3cLog::rotateAll("");
    EXPECT_NE(slurp(path("own_1.log")).find("title=o2"), std::string::npos);
    EXPECT_EQ(lines(server).size(), 3u);
}

TEST_F(W3CLogTest, LinesFromManyThreadsDuringRotationsStayWholeAndNoneIsLost) {
    // Twenty rotations leave at most 20 copies, under the limit of 50, so no record ends up in a
    // compressed archive where the count below would miss it.
    gOptions.setOption("logrotates", "50");
    const std::string f = path("busy.log");
    w3cLog::open(f, 0);
    constexpr int threads = 4, perThread = 300;
    // Holds the writers back until all are created, so that their lines overlap with each other
    // and with the rotations.
    std::atomic<bool> go{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t)
        writers.emplace_back([&, t] {
            while (!go) std::this_thread::yield();
            for (int i = 0; i < perThread; ++i)
                w3cLog::logLine(0, "127.0.0.1", "h", "t" + std::to_string(t), "agent", i, 1, 8);
        });
    go = true;
    for (int r = 0; r < 20; ++r) w3cLog::rotate(f, 0);
    // The writers must finish before close, or their remaining lines would have no file to go to
    // and the count would fall short.
    for (auto& w : writers) w.join();
    w3cLog::close(0);

    size_t records = 0;
    for (const auto& n : filesIn(dir.path())) {
        for (const auto& l : lines(path(n))) {
            // Each file carries its own header, whose lines start with #; records start with the
            // address.
            if (l.empty() || l[0] == '#') continue;
            EXPECT_EQ(fields(l).size(), 10u) << l;
            ++records;
        }
    }
    // 4 threads with 300 lines each make 1200 records over all files; fewer means that a rotation
    // lost some.
    EXPECT_EQ(records, static_cast<size_t>(threads * perThread));
}

}  // namespace
