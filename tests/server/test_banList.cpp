/*
 * Checks the ban list through its public calls: adding, finding, removing, matching by mask, and
 * loading and saving the text file of one stream. The list is shared by the whole process, so
 * tests keep apart by stream ID, and the fixture empties the IDs that were claimed through it.
 * File tests write exact bytes into a scratch directory and compare entries, file text and log
 * lines in order. The last test runs without the fixture: reader threads look up addresses while
 * the main thread edits and reloads, and it cleans up its own stream.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "listTestUtil.h"
#include "server/banList.h"
#include "server/ripList.h"

namespace {

// The list is one process-wide object: each test works on stream IDs of its
// own and empties them on the way out.
struct banListTest : ::testing::Test {
    loggedLines log;
    std::vector<size_t> used;
    // Notes the ID for the destructor and hands it back, so a test can claim it right where it
    // uses it. Entries under an ID that did not pass through here would stay in the process for
    // later tests.
    size_t sid(size_t id) {
        used.push_back(id);
        return id;
    }
    ~banListTest() override {
        // With the last argument true, each call drops one entry of the stream whatever its
        // address, and false means none is left. An ID claimed twice does no harm: the second
        // round ends at once.
        for (size_t id : used)
            while (banList::remove("", 0, id, true)) {}
    }
    static std::vector<banList::entry> entries(size_t id) {
        std::vector<banList::entry> v;
        banList::getEntries(v, id);
        return v;
    }
};

TEST_F(banListTest, MaskSelectsBlockOfLastOctet) {
    struct { const char* entry; int mask; const char* probe; bool banned; } cases[] = {
        {"192.168.1.0", 0, "192.168.1.77", true},
        {"192.168.1.0", 0, "192.168.2.77", false},
        {"192.168.1.0", 255, "192.168.1.0", true},
        {"192.168.1.0", 255, "192.168.1.1", false},
        {"192.168.1.0", 128, "192.168.1.127", true},
        {"192.168.1.0", 128, "192.168.1.128", false},
        {"192.168.1.200", 128, "192.168.1.128", true},
        {"192.168.1.200", 128, "192.168.1.255", true},
        {"192.168.1.200", 128, "192.168.1.127", false},
        {"10.0.0.16", 240, "10.0.0.31", true},
        {"10.0.0.16", 240, "10.0.0.32", false},
        {"10.0.0.5", 255, "11.0.0.5", false},
    };
    size_t id = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.entry) + "/" + std::to_string(c.mask) + " vs " + c.probe);
        // A stream of its own for each row, since rows share addresses: the mask 0 entry of the
        // first row would otherwise ban the probes of later rows that expect false.
        const size_t s = sid(++id);
        ASSERT_TRUE(banList::add(c.entry, c.mask, "", s));
        EXPECT_EQ(banList::isBanned(c.probe, s), c.banned);
    }
}

TEST_F(banListTest, StreamsAreSeparate) {
    const size_t a = sid(201), b = sid(202);
    ASSERT_TRUE(banList::add("10.9.9.9", 255, "x", a));
    EXPECT_TRUE(banList::isBanned("10.9.9.9", a));
    EXPECT_FALSE(banList::isBanned("10.9.9.9", b));
    EXPECT_FALSE(banList::find("10.9.9.9", 255, b));
}

TEST_F(banListTest, FindNeedsTheSameMask) {
    const size_t s = sid(210);
    ASSERT_TRUE(banList::add("172.16.0.0", 0, "", s));
    // find masks the address like a lookup does, so .99 meets the .0 entry under mask 0. It also
    // wants the mask itself to be equal, so it is no substitute for isBanned: asking with 255
    // misses an address that is banned.
    EXPECT_TRUE(banList::find("172.16.0.99", 0, s));
    EXPECT_FALSE(banList::find("172.16.0.0", 255, s));
    EXPECT_TRUE(banList::isBanned("172.16.0.0", s));
}

TEST_F(banListTest, AddRejectsUnusableAddressAndMask) {
    const size_t s = sid(220);
    // Masks run from 0 to 255. The message prints the mask as an unsigned 32-bit number, which is
    // why -1 shows up as 4294967295.
    struct { const char* address; int mask; const char* what; } cases[] = {
        {"0.0.0.0", 255, "[BAN] Invalid IP specified - `0.0.0.0'"},
        {"255.255.255.255", 255, "[BAN] Invalid IP specified - `255.255.255.255'"},
        {"no-such-host.invalid", 255, "[BAN] Invalid IP specified - `no-such-host.invalid'"},
        {"10.0.0.1", 256, "[BAN] Invalid MASK specified - `256'"},
        {"10.0.0.1", -1, "[BAN] Invalid MASK specified - `4294967295'"},
    };
    for (const auto& c : cases) {
        try {
            banList::add(c.address, c.mask, "", s);
            ADD_FAILURE() << "no exception for " << c.address;
        } catch (const std::runtime_error& e) {
            // The exception type alone would not tell a refused address from a refused mask, so
            // the text is compared too.
            EXPECT_STREQ(e.what(), c.what);
        }
    }
    // A refused entry must leave nothing behind; add throws before the list changes.
    EXPECT_TRUE(entries(s).empty());
}

TEST_F(banListTest, HostNameEntryKeepsTextAndResolvedAddress) {
    const size_t s = sid(230);
    // The entry keeps the name as typed for display and saving, while matching goes by the
    // resolved address. This needs a machine where localhost resolves to 127.0.0.1.
    ASSERT_TRUE(banList::add("localhost", 255, "me", s));
    auto v = entries(s);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].address, "localhost");
    EXPECT_EQ(v[0].resolved, "127.0.0.1");
    EXPECT_TRUE(banList::isBanned("127.0.0.1", s));
    // Removal by the address the name gave, and the other way round.
    EXPECT_TRUE(banList::remove("127.0.0.1", 255, s));
    // The name passed to remove is resolved as well, so an entry added by number can be removed by
    // name.
    ASSERT_TRUE(banList::add("127.0.0.1", 255, "", s));
    EXPECT_TRUE(banList::remove("localhost", 255, s));
    EXPECT_TRUE(entries(s).empty());
}

TEST_F(banListTest, RemoveMatchesMaskAndStream) {
    const size_t s = sid(240), other = sid(241);
    ASSERT_TRUE(banList::add("10.1.1.1", 255, "", s));
    // Each of the three refusals differs from the entry in one thing only: the mask, the stream,
    // then the address. The size check after them shows that a failed removal takes nothing.
    EXPECT_FALSE(banList::remove("10.1.1.1", 0, s));
    EXPECT_FALSE(banList::remove("10.1.1.1", 255, other));
    EXPECT_FALSE(banList::remove("10.1.1.2", 255, s));
    EXPECT_EQ(entries(s).size(), 1u);
    EXPECT_TRUE(banList::remove("10.1.1.1", 255, s));
    EXPECT_FALSE(banList::remove("10.1.1.1", 255, s));
}

TEST_F(banListTest, RemoveAnyAddressTakesFirstOfStreamOnly) {
    const size_t s = sid(250), other = sid(251);
    ASSERT_TRUE(banList::add("10.0.0.1", 255, "", other));
    ASSERT_TRUE(banList::add("10.0.0.2", 255, "", s));
    ASSERT_TRUE(banList::add("10.0.0.3", 0, "", s));
    // The mask argument is not compared in this mode either: the call passes 0, yet the entry with
    // mask 255 goes because it was added first, and the one with mask 0 stays. The entry of the
    // other stream is older still and must not be touched.
    EXPECT_TRUE(banList::remove("", 0, s, true));
    auto v = entries(s);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].address, "10.0.0.3");
    EXPECT_EQ(entries(other).size(), 1u);
}

TEST_F(banListTest, LoadReadsFormatAndSkipsBadLines) {
    tempDir dir;
    const std::string path = dir.file("x.ban");
    writeFile(path,
              "\xEF\xBB\xBF" "10.0.0.1;255;first\r\n"
              "  10.0.0.2;0;with;semicolons  \n"
              "\n"                          // blank: skipped
              "10.0.0.3;300;bad mask\n"
              "no-such-host.invalid;255;bad ip\n"
              "10.0.4.4;;empty mask\n"
              "\xEF\xBB\xBF" "10.0.0.5;255;\n"
              "10.0.0.99;-1;negative mask\n"
              "10.0.0.98;4294967296;wraps\n");
    const size_t s = sid(260);
    // Bad masks and addresses do not make the load fail; they are skipped with a warning, and
    // later lines are still read.
    ASSERT_TRUE(banList::load(path, s));
    auto v = entries(s);
    ASSERT_EQ(v.size(), 4u);
    EXPECT_EQ(v[0].address, "10.0.0.1");
    EXPECT_EQ(v[0].mask, 255);
    EXPECT_EQ(v[0].comment, "first");
    EXPECT_EQ(v[1].address, "10.0.0.2");
    EXPECT_EQ(v[1].mask, 0);
    EXPECT_EQ(v[1].comment, "with;semicolons");
    EXPECT_EQ(v[2].address, "10.0.4.4");
    EXPECT_EQ(v[2].mask, 0);
    EXPECT_EQ(v[3].address, "10.0.0.5");
    EXPECT_EQ(v[3].comment, "");
    for (const auto& e : v) EXPECT_EQ(e.sid, s);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "WARN\t[BAN] Line 4 of sid=260 ban list has been ignored (bad MASK)",
                               "WARN\t[BAN] Line 5 of sid=260 ban list has been ignored (bad IP)",
                               "WARN\t[BAN] Line 8 of sid=260 ban list has been ignored (bad MASK)",
                               "WARN\t[BAN] Line 9 of sid=260 ban list has been ignored (bad MASK)",
                               "INFO\t[BAN] Banned 4 IP's from sid=260 ban file",
                           }));
}

TEST_F(banListTest, ParseErrorKeepsLinesBefore) {
    tempDir dir;
    const std::string path = dir.file("x.ban");
    writeFile(path, "10.0.0.1;255;a\n# comment without two semicolons\n10.0.0.2;255;b\n");
    const size_t s = sid(270);
    EXPECT_FALSE(banList::load(path, s));
    auto v = entries(s);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].address, "10.0.0.1");
    EXPECT_EQ(log.lines(), std::vector<std::string>{"ERROR\t[BAN] Parse error in sid=270 ban file on line 2"});
}

TEST_F(banListTest, OverlongLineIsReadInPieces) {
    tempDir dir;
    const std::string path = dir.file("x.ban");
    // The first 4095 bytes make a valid entry; the rest is a line of its own,
    // which has no semicolons and ends the load.
    const std::string first = "10.0.0.1;255;";
    // The prefix is 13 bytes long, so 4082 letters fill the first piece to 4095 bytes and all of
    // them end up in the comment. The next piece is "tail", and the valid entry after it is not
    // loaded.
    writeFile(path, first + std::string(4095 - first.size(), 'c') + "tail\n10.0.0.2;255;\n");
    const size_t s = sid(275);
    EXPECT_FALSE(banList::load(path, s));
    auto v = entries(s);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].comment.size(), 4095 - first.size());
}

TEST_F(banListTest, LoadFailsOnMissingOrEmptyPath) {
    tempDir dir;
    // All three calls return false, but only the empty paths are logged. Stream 0 is named
    // "global" in the message; it needs no cleanup here because nothing was added to it.
    EXPECT_FALSE(banList::load(dir.file("missing.ban"), sid(280)));
    EXPECT_FALSE(banList::load("", sid(281)));
    EXPECT_FALSE(banList::load("", 0));
    // A missing file is no error worth a line: lists are optional.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"ERROR\t[BAN] No sid=281 ban file",
                                                     "ERROR\t[BAN] No global ban file"}));
}

TEST_F(banListTest, LoadMergesAndSkipsPresentEntries) {
    tempDir dir;
    const std::string path = dir.file("x.ban");
    const size_t s = sid(290);
    // add itself does not look for duplicates: the same address and mask go in twice, and save
    // writes both. Skipping entries already present is done by load alone.
    ASSERT_TRUE(banList::add("10.0.0.7", 255, "kept", s));
    ASSERT_TRUE(banList::add("10.0.0.7", 255, "twice", s));
    ASSERT_TRUE(banList::save(path, s));
    EXPECT_EQ(readFile(path), "10.0.0.7;255;kept\n10.0.0.7;255;twice\n");
    // Loading again adds nothing: each line is covered by an entry already.
    ASSERT_TRUE(banList::load(path, s));
    EXPECT_EQ(entries(s).size(), 2u);
    // A fresh stream keeps one entry per mask.
    writeFile(path, "10.0.0.7;255;a\n10.0.0.7;255;b\n10.0.0.7;0;c\n");
    const size_t t = sid(291);
    log.clear();
    ASSERT_TRUE(banList::load(path, t));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"INFO\t[BAN] Banned 2 IP's from sid=291 ban file"});
    auto v = entries(t);
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0].comment, "a");
    EXPECT_EQ(v[1].comment, "c");
}

TEST_F(banListTest, SaveWritesOnlyTheStreamAndRoundTrips) {
    tempDir dir;
    const std::string path = dir.file("s.ban");
    const size_t s = sid(300), other = sid(301);
    ASSERT_TRUE(banList::add("10.2.0.1", 255, "one", s));
    ASSERT_TRUE(banList::add("10.3.0.1", 255, "other", other));
    ASSERT_TRUE(banList::add("10.2.0.0", 128, "two;three", s));
    ASSERT_TRUE(banList::save(path, s));
    // Entries are written in the order they were added, with the comment unescaped. That can be
    // read back because only the first two semicolons separate fields.
    EXPECT_EQ(readFile(path), "10.2.0.1;255;one\n10.2.0.0;128;two;three\n");
    const size_t back = sid(302);
    ASSERT_TRUE(banList::load(path, back));
    auto v = entries(back);
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[1].comment, "two;three");
    EXPECT_EQ(v[1].mask, 128);
}

TEST_F(banListTest, SaveOfEmptyStreamDeletesFile) {
    tempDir dir;
    const std::string path = dir.file("e.ban");
    writeFile(path, "10.0.0.1;255;old\n");
    // Having nothing to save is a success, and the old file must go: a later load would bring its
    // stale entry back.
    EXPECT_TRUE(banList::save(path, sid(310)));
    EXPECT_FALSE(fileExists(path));
}

TEST_F(banListTest, SaveFailuresAreReported) {
    tempDir dir;
    const size_t s = sid(320);
    ASSERT_TRUE(banList::add("10.0.0.1", 255, "", s));
    // The parent directories do not exist, and save does not create them, so opening fails and the
    // system's reason ends up in the log line.
    const std::string path = dir.file("no/such/dir.ban");
    EXPECT_FALSE(banList::save(path, s));
    EXPECT_TRUE(log.has("ERROR\t[BAN] Could not open sid=320 ban file `" + path + "' for writing (No such file or directory)"));
    // A device is never replaced by a list file.
    if (fileExists("/dev/full")) {
        EXPECT_FALSE(banList::save("/dev/full", s));
        EXPECT_TRUE(log.has("ERROR\t[BAN] Could not open sid=320 ban file `/dev/full' for writing (not a regular file)"));
        struct stat st;
        // Looks at the file type afterwards, since a save that replaced the path would leave a
        // regular file under the same name.
        ASSERT_EQ(::stat("/dev/full", &st), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode));
    }
}

}  // namespace

namespace {

// Listener admission on several threads while the lists change under them.
TEST(listConcurrency, LookupsDuringEditsAndLoads) {
    tempDir dir;
    const std::string ban = dir.file("c.ban"), rip = dir.file("c.rip");
    writeFile(ban, "10.20.0.0;0;net\n10.21.0.1;255;one\n");
    writeFile(rip, "10.30.0.1\n10.30.0.2\n");
    // Fixed and used by no other test here; without the fixture, the loops at the end have to
    // empty this stream from both lists.
    const size_t s = 900;
    std::atomic<bool> stop{false};
    std::atomic<int> wrongAnswers{0};
    // An ASSERT is fine up to this point. Once the threads run, an early return would destroy
    // joinable threads and end the program, so the checks below wait until after the join.
    ASSERT_TRUE(banList::load(ban, s));
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i)
        readers.emplace_back([&] {
            while (!stop) {
                // Loaded once before the threads start and never removed.
                if (!banList::isBanned("10.20.0.9", s)) ++wrongAnswers;
                if (banList::isBanned("10.99.0.1", s)) ++wrongAnswers;
                ripList::find("10.30.0.1", s);
            }
        });
    // Each round adds and removes an address of its own block and reloads both files, so the list
    // changes constantly while the two entries the readers rely on stay put. The rip file is first
    // loaded in this loop, which is why the readers ignore what ripList::find returns.
    for (int i = 0; i < 200; ++i) {
        banList::add("10.22.0." + std::to_string(i % 250), 255, "", s);
        banList::remove("10.22.0." + std::to_string(i % 250), 255, s);
        banList::load(ban, s);
        ripList::load(rip, s);
        std::vector<banList::entry> copy;
        banList::getEntries(copy, s);
    }
    // Has to come before the joins, because the readers loop until they see it.
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(wrongAnswers, 0);
    std::vector<banList::entry> left;
    banList::getEntries(left, s);
    // Just the two entries of the file remain: the 200 reloads added no duplicates, and every
    // address added in the loop was removed again.
    EXPECT_EQ(left.size(), 2u);
    while (banList::remove("", 0, s, true)) {}
    while (ripList::remove("", s, true)) {}
}

}  // namespace
