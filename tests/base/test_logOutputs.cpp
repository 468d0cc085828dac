/*
 * Drives the console and file log outputs against real descriptors and files, then reads back the
 * bytes they wrote. The messages logged directly carry a pinned timestamp, so whole lines can be
 * compared exactly. Most file tests follow one path: lay out earlier logs, construct the output,
 * which already rotates them, log or rotate again, then compare the log, its numbered backups and
 * its .gz archives. One test instead sends lines from several threads through the global logger,
 * which owns the output and must be stopped before the file is read.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "base/fileUtil.h"
#include "base/logOutputs.h"
#include "gunzip.h"
#include "tempDir.h"

using namespace ZYN_logger;
using uniString::utf8;
namespace fs = std::filesystem;

namespace {

// A file that cannot be opened reads as an empty string, so comparing the result with "" does not
// prove that the file exists.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes it, so
// the content is in place before the next line runs. Existing content is replaced.
void spit(const std::string& path, const std::string& content) { std::ofstream(path, std::ios::binary) << content; }

// The timestamp is overwritten after construction, so expected lines do not depend on the clock.
message fixed(int type, const message::fieldMap& fields) {
    message m(type, fields);
    m.timestamp = "2013-11-29 18:04:59";
    return m;
}

// Directory order is unspecified, so callers must not rely on which archive comes first.
std::vector<std::string> archivesIn(const std::string& dir) {
    std::vector<std::string> r;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().extension() == ".gz") r.push_back(e.path().string());
    return r;
}

// Sends one descriptor into a file for the life of the object.
class redirect {
public:
    redirect(int fd, const std::string& file) : fd_(fd), saved_(dup(fd)) {
        // Text still buffered in stdio goes to the old target; otherwise it could turn up later in
        // the captured file.
        fflush(nullptr);
        const int f = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Once fd_ refers to the file too, the extra descriptor can be closed without ending the
        // redirection.
        dup2(f, fd_);
        close(f);
    }
    ~redirect() {
        // This one call both drops the file from fd_ and puts the original target back; after it
        // the saved copy is no longer needed.
        dup2(saved_, fd_);
        close(saved_);
    }

private:
    int fd_, saved_;
};

// Shared by the whole test program, so a test that counts calls has to set it to zero first.
int gRotateAllCalls = 0;
std::string gRotateAllKind;
void countRotateAll(const utf8& kind) {
    ++gRotateAllCalls;
    gRotateAllKind = kind.toStdString();
}

}  // namespace

// Each value follows a tab, in key order: {"msg", "a"} still prints "first" before "m". An empty
// key loses its value and its tab, while an empty value keeps the tab. Tab, CR and LF inside a
// value become \t, \r and \n, other control bytes \xNN; DEL and the UTF-8 bytes pass unchanged.
// The explicit lengths 10 and 3 count raw bytes, and the 3 carries text past the NUL.
TEST(LogLine, LayoutAndEscaping) {
    struct Case {
        const char* name;
        message m;
        std::string line;
    } cases[] = {
        {"plain", fixed('I', {{"msg", "[MAIN] hello"}}), "2013-11-29 18:04:59\tINFO\t[MAIN] hello\n"},
        {"empty text ends in a tab", fixed('I', {{"msg", ""}}), "2013-11-29 18:04:59\tINFO\t\n"},
        {"empty key only", fixed('W', {{"", "hidden"}}), "2013-11-29 18:04:59\tWARN\n"},
        {"fields in key order", fixed('E', {{"msg", "m"}, {"a", "first"}}), "2013-11-29 18:04:59\tERROR\tfirst\tm\n"},
        {"CR LF cannot forge a line",
         fixed('I', {{"msg", "title\r\n2013-11-29 18:05:00\tERROR\tforged"}}),
         "2013-11-29 18:04:59\tINFO\ttitle\\r\\n2013-11-29 18:05:00\\tERROR\\tforged\n"},
        {"terminal escapes and other control bytes",
         fixed('D', {{"msg", utf8("a\x1b[2Jb\x01\x7f\xc3\xa9", 10)}}),
         "2013-11-29 18:04:59\tDEBUG\ta\\x1b[2Jb\\x01\x7f\xc3\xa9\n"},
        {"NUL byte", fixed('I', {{"msg", utf8("a\0b", 3)}}), "2013-11-29 18:04:59\tINFO\ta\\x00b\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatLogLine(c.m).toStdString(), c.line) << c.name;
}

TEST(ConsoleOutput, ColoursAndStreams) {
    tempDir t;
    {
        // Built before the redirects, so the files get the lines only if each write goes to
        // descriptors 1 and 2 as they stand at that moment.
        consoleLogger_element console;
        redirect out(1, t / "out"), err(2, t / "err");
        // The escape inside the text must come out as visible \x1b, while the colour codes the
        // console adds itself stay raw.
        console.log(fixed('E', {{"msg", "bad \x1b[0m"}}));
        console.log(fixed('I', {{"msg", "info"}}));
        console.log(fixed('W', {{"msg", "warn"}}));
        console.log(fixed('D', {{"msg", "debug"}}));
    }
    // Only the error goes to descriptor 2. The colour reset comes after the newline, and an INFO
    // line has no colour codes at all.
    EXPECT_EQ(slurp(t / "err"), "\x1b[01;31m2013-11-29 18:04:59\tERROR\tbad \\x1b[0m\n\x1b[0m");
    EXPECT_EQ(slurp(t / "out"),
              "2013-11-29 18:04:59\tINFO\tinfo\n"
              "\x1b[01;33m2013-11-29 18:04:59\tWARN\twarn\n\x1b[0m"
              "\x1b[0;32m2013-11-29 18:04:59\tDEBUG\tdebug\n\x1b[0m");
}

TEST(ConsoleOutput, WriteFailureThrows) {
    consoleLogger_element console;
    const int saved = dup(1);
    close(1);  // writes to a closed descriptor fail
    bool threw = false;
    std::string what;
    try {
        console.log(fixed('I', {{"msg", "x"}}));
    } catch (const std::runtime_error& e) {
        threw = true;
        what = e.what();
    }
    // Standard output is put back before the expectations, because a failing one has to be able to
    // print.
    dup2(saved, 1);
    close(saved);
    EXPECT_TRUE(threw);
    EXPECT_EQ(what,
              "virtual void ZYN_logger::consoleLogger_element::log(const ZYN_logger::message&) Error writing to "
              "console - write issue");
}

TEST(ConsoleOutput, FullPipeLosesLinesWithoutBlocking) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    const int saved = dup(1);
    dup2(p[1], 1);
    int thrown = 0;
    {
        consoleLogger_element console;
        // Far more than a pipe holds, and nobody reads it.
        for (int i = 0; i < 5000; ++i) {
            try {
                // Each line is 19 + 5 + 1 + 100 + 1 = 126 bytes, so 5000 of them make 630,000,
                // against the 65,536 a Linux pipe holds by default.
                console.log(fixed('I', {{"msg", std::string(100, 'x')}}));
            } catch (const std::runtime_error& e) {
                ++thrown;
                EXPECT_NE(std::string(e.what()).find("Console is not taking lines"), std::string::npos);
            }
        }
    }
    dup2(saved, 1);
    close(saved);
    // Restoring descriptor 1 dropped one copy of the write end and this drops the other. With
    // either still open, the read loop below would wait for more instead of seeing end of file.
    close(p[1]);
    // One report for the whole run of lost lines.
    EXPECT_EQ(thrown, 1);
    // The descriptor every other process shares was left blocking.
    EXPECT_EQ(fcntl(1, F_GETFL) & O_NONBLOCK, 0);
    std::string got;
    char buf[65536];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    close(p[0]);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), '\n') << "no line is left half written";
}

// The number goes before the last dot of the file name: x.y.txt gives x.y_2.txt. A name without a
// dot gets one at the end, as in "radio_2.".
TEST(FileOutput, BackupNames) {
    tempDir t;
    ASSERT_EQ(mkdir((t / "a.d").c_str(), 0700), 0);
    struct Case {
        std::string path, backup2;
    } cases[] = {
        {t / "mv_serv.log", t / "mv_serv_2.log"},
        {t / "radio", t / "radio_2."},
        {t / "a.d/radio", t / "a.d/radio_2."},  // the directory's dot is not an extension
        {t / "a.d/x.y.txt", t / "a.d/x.y_2.txt"},
    };
    for (const auto& c : cases) {
        // Starts as true so that the check below proves the constructor clears the flag, not
        // merely leaves it alone.
        bool fb = true;
        // The last argument is the rotation interval in milliseconds; 86400000 is a day, so no
        // timed rotation interferes.
        fileLogger_element f(c.path, t / "fallback.log", fb, 3, false, 86400000);
        EXPECT_FALSE(fb);
        EXPECT_EQ(f.backupName(2).toStdString(), c.backup2) << c.path;
    }
}

// With two backups allowed, construction moves mv_1 to mv_2 and mv.log to mv_1. "run 1" has no
// place left and, with archiving off, is gone.
TEST(FileOutput, StartRotatesThePreviousRunIntoBackups) {
    tempDir t;
    const std::string log = t / "mv.log";
    spit(log, "run 3\n");
    spit(t / "mv_1.log", "run 2\n");
    spit(t / "mv_2.log", "run 1\n");
    bool fb = false;
    {
        fileLogger_element f(log, t / "fb.log", fb, 2, false, 86400000);
        f.log(fixed('I', {{"msg", "run 4"}}));
    }
    EXPECT_EQ(slurp(log), "2013-11-29 18:04:59\tINFO\trun 4\n");
    EXPECT_EQ(slurp(t / "mv_1.log"), "run 3\n");
    EXPECT_EQ(slurp(t / "mv_2.log"), "run 2\n");
    EXPECT_FALSE(fileExists(t / "mv_3.log"));
    EXPECT_TRUE(archivesIn(t.path()).empty());

    struct stat st;
    ASSERT_EQ(stat(log.c_str(), &st), 0);
    // The earlier log was moved aside, so this is the mode of a file the output created itself,
    // not of the one spit wrote.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(FileOutput, NewFileAndBackupsZero) {
    tempDir t;
    bool fb = false;
    {
        fileLogger_element f(t / "new.log", t / "fb.log", fb, 5, true, 86400000);
        f.log(fixed('I', {{"msg", "one"}}));
        // The same file, closed and reopened: its lines continue.
    }
    EXPECT_FALSE(fileExists(t / "new_1.log")) << "nothing to rotate at start";
    {
        // With zero backups neither the start nor rotate() moves anything: the file is opened
        // again for appending, so "one", "two" and "three" end up in the same log.
        fileLogger_element f(t / "new.log", t / "fb.log", fb, 0, false, 86400000);
        f.log(fixed('I', {{"msg", "two"}}));
        f.rotate();
        f.log(fixed('I', {{"msg", "three"}}));
    }
    EXPECT_EQ(slurp(t / "new.log"),
              "2013-11-29 18:04:59\tINFO\tone\n2013-11-29 18:04:59\tINFO\ttwo\n2013-11-29 18:04:59\tINFO\tthree\n");
    EXPECT_FALSE(fileExists(t / "new_1.log"));
}

// Construction moves "old" to l_1. The two rotations that follow have no new lines to save and
// must not push it further; only after "new" is logged does "old" move to l_2.
TEST(FileOutput, RotationWithoutNewLinesKeepsTheBackups) {
    tempDir t;
    spit(t / "l.log", "old\n");
    bool fb = false;
    fileLogger_element f(t / "l.log", t / "fb.log", fb, 3, false, 86400000);
    f.rotate();
    f.rotate();
    EXPECT_EQ(slurp(t / "l_1.log"), "old\n");
    EXPECT_FALSE(fileExists(t / "l_2.log"));
    f.log(fixed('I', {{"msg", "new"}}));
    f.rotate();
    EXPECT_EQ(slurp(t / "l_2.log"), "old\n");
    EXPECT_EQ(slurp(t / "l_1.log"), "2013-11-29 18:04:59\tINFO\tnew\n");
}

TEST(FileOutput, OldestBackupIsArchivedAndInflatesBack) {
    tempDir t;
    // The fixed seed makes each run use the same text, and the random numbers keep it from being
    // one line repeated.
    std::mt19937 g(7);
    std::string oldest;
    while (oldest.size() < 100000) oldest += "2013-11-29 18:04:59\tINFO\tline " + std::to_string(g()) + "\n";
    spit(t / "mv.log", "current\n");
    spit(t / "mv_1.log", "middle\n");
    spit(t / "mv_2.log", oldest);
    bool fb = false;
    // Construction does the whole shift: the old mv_2 goes into an archive, "middle" moves to mv_2
    // and "current" to mv_1.
    fileLogger_element f(t / "mv.log", t / "fb.log", fb, 2, true, 86400000);

    const auto archives = archivesIn(t.path());
    ASSERT_EQ(archives.size(), 1u);
    const std::string name = fs::path(archives[0]).filename().string();
    // The stamp in the name comes from the clock, so only the prefix and the total length can be
    // checked.
    EXPECT_TRUE(name.rfind("mv_log_", 0) == 0 && name.size() == std::string("mv_log_2013_11_29_18_04_59.gz").size())
        << name;
    EXPECT_EQ(gunzip(slurp(archives[0])), oldest);
    EXPECT_EQ(slurp(t / "mv_2.log"), "middle\n");
    EXPECT_EQ(slurp(t / "mv_1.log"), "current\n");
}

TEST(FileOutput, NoArchiveWithoutABackupToPutInIt) {
    for (bool emptyOldest : {false, true}) {
        tempDir t;
        spit(t / "mv.log", "current\n");
        if (emptyOldest) spit(t / "mv_2.log", "");
        bool fb = false;
        fileLogger_element f(t / "mv.log", t / "fb.log", fb, 2, true, 86400000);
        EXPECT_TRUE(archivesIn(t.path()).empty()) << emptyOldest;
        EXPECT_EQ(slurp(t / "mv_1.log"), "current\n");
    }
}

// Archives are only ever appended to: two made within one second share a
// file of two gzip members, otherwise there are two files; either way no
// backup is lost.
TEST(FileOutput, EveryArchiveKeepsItsBackup) {
    tempDir t;
    spit(t / "mv.log", "a\n");
    spit(t / "mv_1.log", "b\n");
    bool fb = false;
    // With one backup allowed, construction archives "b" and moves "a" to mv_1. The rotate() below
    // then archives "a" and moves "c" to mv_1, giving two archived backups in all.
    fileLogger_element f(t / "mv.log", t / "fb.log", fb, 1, true, 86400000);
    auto archives = archivesIn(t.path());
    ASSERT_EQ(archives.size(), 1u);
    EXPECT_EQ(gunzip(slurp(archives[0])), "b\n");
    f.log(fixed('I', {{"msg", "c"}}));
    f.rotate();
    std::string all;
    int members = 0;
    for (const auto& a : archivesIn(t.path())) {
        int n = 0;
        // The member count is added up over all files, so the total is 2 whether the archives
        // share a file or not.
        auto text = gunzip(slurp(a), &n);
        ASSERT_TRUE(text.has_value()) << a;
        all += *text;
        members += n;
    }
    EXPECT_EQ(members, 2);
    // Searched rather than compared, because the order in which the files were joined is not
    // fixed.
    EXPECT_NE(all.find("b\n"), std::string::npos);
    EXPECT_NE(all.find("a\n"), std::string::npos);
}

TEST(FileOutput, FallbackPath) {
    tempDir t;
    bool fb = false;
    {
        fileLogger_element f(t / "missing/dir/mv.log", t / "fb.log", fb, 5, false, 86400000);
        EXPECT_TRUE(fb);
        EXPECT_EQ(f.path().toStdString(), t / "fb.log");
        EXPECT_EQ(f.openFailure(), "No such file or directory");
        f.log(fixed('I', {{"msg", "to fallback"}}));
    }
    EXPECT_EQ(slurp(t / "fb.log"), "2013-11-29 18:04:59\tINFO\tto fallback\n");

    // The first block left the flag true, so it is cleared to show that this construction sets it.
    fb = false;
    {
        fileLogger_element f(t / "fb.log", t / "fb.log", fb, 5, false, 86400000);
        EXPECT_EQ(f.openFailure(), "") << "the fallback is in use, but nothing failed";
    }
    EXPECT_TRUE(fb) << "configured path is the fallback";

    try {
        // With both paths unusable the constructor throws, and the message names the configured
        // path, not the fallback.
        fileLogger_element f(t / "missing/a.log", t / "missing/b.log", fb, 5, false, 86400000);
        ADD_FAILURE() << "no throw";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Logger could not open the log file \"" + (t / "missing/a.log") +
                                             "\" for writing. Check the directory exists and another instance is "
                                             "not already running.");
    }
}

TEST(FileOutput, DoesNotFollowSymlinksNorTouchUmask) {
    tempDir t;
    spit(t / "target", "");
    ASSERT_EQ(symlink((t / "target").c_str(), (t / "link.log").c_str()), 0);
    // The umask can only be read by setting it. A known 022 goes in here, and the call that
    // restores the old value returns what the output left behind.
    const mode_t before = umask(022);
    bool fb = false;
    {
        fileLogger_element f(t / "link.log", t / "fb.log", fb, 5, false, 86400000);
        EXPECT_TRUE(fb);
    }
    EXPECT_EQ(umask(before), 022u);
    EXPECT_EQ(slurp(t / "target"), "");
}

TEST(FileOutput, IntervalRotationAlsoRotatesW3cLogs) {
    tempDir t;
    setRotateAllHook(countRotateAll);
    gRotateAllCalls = 0;
    bool fb = false;
    {
        // The interval is checked when a line is logged: after 250 ms against a limit of 150, "day
        // two" first causes the rotation and then goes into the new file. The first line must
        // follow construction within 150 ms, or the count of 0 fails.
        fileLogger_element f(t / "mv.log", t / "fb.log", fb, 3, false, 150);
        f.log(fixed('I', {{"msg", "day one"}}));
        EXPECT_EQ(gRotateAllCalls, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        f.log(fixed('I', {{"msg", "day two"}}));
        EXPECT_EQ(gRotateAllCalls, 1);
        EXPECT_EQ(gRotateAllKind, "w3c");
        // A rotation asked for directly leaves the W3C logs alone.
        f.rotate();
        EXPECT_EQ(gRotateAllCalls, 1);
    }
    // The hook is global, so it is removed before other tests run.
    setRotateAllHook(nullptr);
    EXPECT_EQ(slurp(t / "mv_2.log"), "2013-11-29 18:04:59\tINFO\tday one\n");
    EXPECT_EQ(slurp(t / "mv_1.log"), "2013-11-29 18:04:59\tINFO\tday two\n");
}

TEST(FileOutput, FailedReopenIsRetriedAtTheNextLine) {
    tempDir t;
    const std::string log = t / "mv.log";
    bool fb = false;
    // Zero backups make rotate() a plain close and reopen of the same path, which lets the test
    // control what the reopen finds there.
    fileLogger_element f(log, t / "fb.log", fb, 0, false, 86400000);
    f.log(fixed('I', {{"msg", "one"}}));
    // The reopen refuses a symlink in the file's place.
    ASSERT_EQ(unlink(log.c_str()), 0);
    spit(t / "elsewhere", "");
    ASSERT_EQ(symlink((t / "elsewhere").c_str(), log.c_str()), 0);
    // The failed reopen does not surface here; the next log() throws instead.
    f.rotate();
    try {
        f.log(fixed('I', {{"msg", "lost"}}));
        ADD_FAILURE() << "no throw";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "virtual void ZYN_logger::fileLogger_element::log(const ZYN_logger::message&) Error writing to log "
                  "file " + log);
    }
    ASSERT_EQ(unlink(log.c_str()), 0);
    f.log(fixed('I', {{"msg", "back"}}));
    // "lost" is not kept for later: the line whose write failed is gone, and the new file starts
    // with the first line after the path became usable.
    EXPECT_EQ(slurp(log), "2013-11-29 18:04:59\tINFO\tback\n");
    EXPECT_EQ(slurp(t / "elsewhere"), "");
}

// The whole road: many threads log through gLogger into a file.
TEST(FileOutput, ManyThreadsThroughTheLoggerWriteWholeLines) {
    tempDir t;
    bool fb = false;
    auto l = std::make_unique<logger>();
    // The logger takes ownership of the output, and gLogger takes the logger, so the test reaches
    // both only through gLogger from here on.
    l->addElement(std::make_unique<fileLogger_element>(t / "mv.log", t / "fb.log", fb, 2, false, 86400000));
    gLogger.install(std::move(l));
    gLogger.get()->start();
    constexpr int threads = 6, perThread = 400;
    std::vector<std::thread> ts;
    for (int i = 0; i < threads; ++i)
        ts.emplace_back([i] {
            for (int k = 0; k < perThread; ++k)
                gLogger.log(makeLogMessage("[TEST] thread " + std::to_string(i) + " line " + std::to_string(k) +
                                           std::string(k % 50, 'x')));
        });
    for (auto& th : ts) th.join();
    // Threads are joined first so that every line is queued before the stop, and the file is read
    // only after the stop has written the queue out.
    gLogger.stop();

    std::ifstream in(t / "mv.log");
    std::string line;
    std::vector<int> next(threads, 0);
    int count = 0;
    while (std::getline(in, line)) {
        int th = -1, k = -1;
        const size_t p = line.find("\tINFO\t[TEST] thread ");
        // The timestamp is 19 characters long, so a torn or merged line puts this text at another
        // position or loses it.
        ASSERT_EQ(p, 19u) << line;
        ASSERT_EQ(sscanf(line.c_str() + p, "\tINFO\t[TEST] thread %d line %d", &th, &k), 2) << line;
        ASSERT_TRUE(th >= 0 && th < threads);
        // Each thread numbers its lines from 0, so a lost, repeated or reordered line breaks its
        // own sequence whatever the other threads did.
        EXPECT_EQ(k, next[th]++);
        EXPECT_EQ(line.size() - line.find_last_not_of('x') - 1, static_cast<size_t>(k % 50)) << line;
        ++count;
    }
    EXPECT_EQ(count, threads * perThread);
}

TEST(FileOutput, FallbackWhenTheDirectoryIsNotWritable) {
    if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
    tempDir t;
    // Mode 0500 lets the directory be entered and listed but no file be created in it.
    ASSERT_EQ(mkdir((t / "ro").c_str(), 0500), 0);
    bool fb = false;
    {
        fileLogger_element f(t / "ro/mv.log", t / "fb.log", fb, 5, false, 86400000);
        EXPECT_TRUE(fb);
        f.log(fixed('W', {{"msg", "here"}}));
    }
    EXPECT_EQ(slurp(t / "fb.log"), "2013-11-29 18:04:59\tWARN\there\n");
    EXPECT_FALSE(fileExists(t / "ro/mv.log"));
}
