/*
 * Exercises the reserved-address list through its public calls: adding, finding, removing, and
 * loading from and saving to a text file with one entry per line. The entries outlive a single
 * call and are kept per stream id, so the tests use separate ids, register them through sid(), and
 * leave it to the fixture's destructor to empty them. Most checks read a stream's entries back
 * with texts(), which also pins their order, while the load and save tests compare logged lines
 * too.
 */
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "listTestUtil.h"
#include "server/ripList.h"

namespace {

struct ripListTest : ::testing::Test {
    loggedLines log;
    std::vector<size_t> used;
    // Wrap an id in this before the first add. It is recorded at once, so the entries are cleared
    // even when an ASSERT leaves the test early.
    size_t sid(size_t id) {
        used.push_back(id);
        return id;
    }
    // With an empty address and true, each call takes out one entry, and the loop ends at the
    // false returned for a stream with none left. An id recorded twice does no harm, as its second
    // round stops at once.
    ~ripListTest() override {
        for (size_t id : used)
            while (ripList::remove("", id, true)) {}
    }
    static std::vector<std::string> texts(size_t id) {
        std::vector<ripList::entry> v;
        ripList::getEntries(v, id);
        std::vector<std::string> out;
        for (const auto& e : v) out.push_back(e.address.toStdString());
        return out;
    }
};

using strings = std::vector<std::string>;

TEST_F(ripListTest, HostNameMatchesByNameAndResolvedAddressOnly) {
    const size_t s = sid(100);
    ASSERT_TRUE(ripList::add("localhost", s, false));
    std::vector<ripList::entry> v;
    ripList::getEntries(v, s);
    ASSERT_EQ(v.size(), 1u);
    // A name keeps its own text as the address and stores the looked-up one beside it. That is why
    // both finds below succeed on a single entry.
    EXPECT_EQ(v[0].resolved, "127.0.0.1");
    EXPECT_TRUE(ripList::find("localhost", s));
    EXPECT_TRUE(ripList::find("127.0.0.1", s));
    // Text matching: another address of the loopback network is not the host.
    EXPECT_FALSE(ripList::find("127.0.0.2", s));
    EXPECT_FALSE(ripList::find("LOCALHOST", s));
}

// Through socketOps, where the test programs' stand-in sees it: a name
// outside the hosts file fails the test instead of asking the network.
TEST_F(ripListTest, HostNamesAreLookedUpThroughTheSharedLookUp) {
    const size_t s = sid(105);
    // The macro passes just when the statement reports exactly one non-fatal failure containing
    // this text. The true makes add return false for a refused name instead of throwing, so the
    // statement runs to its end.
    EXPECT_NONFATAL_FAILURE(ripList::add("radio.marovia.example", s, true), "outside /etc/hosts");
    EXPECT_TRUE(texts(s).empty());
}

TEST_F(ripListTest, StreamsAreSeparate) {
    // Both are ordinary ids here: an entry under 110 must not answer for 111.
    const size_t global = sid(110), s = sid(111);
    ASSERT_TRUE(ripList::add("10.0.0.1", global, false));
    EXPECT_FALSE(ripList::find("10.0.0.1", s));
    EXPECT_TRUE(ripList::find("10.0.0.1", global));
}

TEST_F(ripListTest, AddOfUnusableText) {
    const size_t s = sid(120);
    // Each text is refused in both modes: true as the last argument gives a false return, false
    // gives a runtime_error quoting the text. For the empty text the quotes stand with nothing
    // between them.
    for (const char* text : {"no-such-host.invalid", "0.0.0.0", "255.255.255.255", ""}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(ripList::add(text, s, true));
        try {
            ripList::add(text, s, false);
            // Reached only when add returns normally, which would mean the bad text had been
            // accepted or silently dropped.
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), std::string("[RIP] Invalid IP specified - `") + text + "'");
        }
    }
    EXPECT_TRUE(texts(s).empty());
}

TEST_F(ripListTest, RemoveVariants) {
    const size_t s = sid(130), other = sid(131);
    ASSERT_TRUE(ripList::add("10.0.0.1", other, false));
    ASSERT_TRUE(ripList::add("10.0.0.2", s, false));
    ASSERT_TRUE(ripList::add("localhost", s, false));
    ASSERT_TRUE(ripList::add("10.0.0.3", s, false));
    EXPECT_FALSE(ripList::remove("10.0.0.9", s));
    // The address is on the list, but under the other stream, so removal has to match the id as
    // well as the text.
    EXPECT_FALSE(ripList::remove("10.0.0.1", s));
    EXPECT_TRUE(ripList::remove("127.0.0.1", s));  // by the address the name gave
    EXPECT_EQ(texts(s), (strings{"10.0.0.2", "10.0.0.3"}));
    EXPECT_TRUE(ripList::remove("", s, true));
    EXPECT_EQ(texts(s), (strings{"10.0.0.3"}));
    EXPECT_EQ(texts(other), (strings{"10.0.0.1"}));
}

TEST_F(ripListTest, LoadFormatDuplicatesAndOrder) {
    tempDir dir;
    struct { const char* name; std::string content; strings expected; } cases[] = {
        {"repeats", "10.0.0.1\n10.0.0.1\r\n  10.0.0.2  \n", {"10.0.0.1", "10.0.0.2"}},
        {"bom on any line", "\xEF\xBB\xBF" "10.0.0.1\n\xEF\xBB\xBF" "10.0.0.2\n", {"10.0.0.1", "10.0.0.2"}},
        {"blank and bad lines skipped", "10.0.0.1\n\n# a note.invalid\nno-such-host.invalid\n10.0.0.2", {"10.0.0.1", "10.0.0.2"}},
        {"address before its host name", "127.0.0.1\nlocalhost\n", {"127.0.0.1", "localhost"}},
        {"host name before its address", "localhost\n127.0.0.1\n", {"localhost"}},
        {"empty file", "", {}},
    };
    size_t id = 140;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("list.rip");
        writeFile(path, c.content);
        // Ids run from 141 to 146, a new one per row, so no row sees entries loaded by the one
        // before.
        const size_t s = sid(++id);
        EXPECT_TRUE(ripList::load(path, s));
        EXPECT_EQ(texts(s), c.expected);
    }
}

TEST_F(ripListTest, LoadReplacesOnlyItsStream) {
    tempDir dir;
    const size_t global = sid(160), two = sid(161), three = sid(162);
    ASSERT_TRUE(ripList::add("10.0.0.1", global, false));
    ASSERT_TRUE(ripList::add("10.0.0.2", two, false));
    ASSERT_TRUE(ripList::add("10.0.0.3", three, false));
    const std::string path = dir.file("two.rip");
    writeFile(path, "10.0.2.1\n10.0.2.2\n");
    ASSERT_TRUE(ripList::load(path, two));
    EXPECT_EQ(texts(two), (strings{"10.0.2.1", "10.0.2.2"}));
    EXPECT_FALSE(ripList::load(dir.file("none"), three));  // missing: no line
    writeFile(path, "10.0.3.1\nbad.invalid\n");
    ASSERT_TRUE(ripList::load(path, sid(163)));
    // The whole log is compared, so the adds and the missing file must have written nothing.
    // Stream 161 already held an entry and gets the "Reloaded" wording, whereas 163 was empty and
    // gets "Reserved", with the singular for one address.
    EXPECT_EQ(log.lines(), (strings{"INFO\t[RIP] Reloaded 2 Reserved IP's from sid=161 rip file",
                                    "WARN\t[RIP] Line 2 of sid=163 rip list has been ignored (bad IP)",
                                    "INFO\t[RIP] Reserved 1 IP from sid=163 rip file"}));
    EXPECT_EQ(texts(global), (strings{"10.0.0.1"}));
    EXPECT_EQ(texts(three), (strings{"10.0.0.3"}));
}

TEST_F(ripListTest, FailedLoadKeepsEntries) {
    tempDir dir;
    const size_t s = sid(170);
    ASSERT_TRUE(ripList::add("10.0.0.1", s, false));
    EXPECT_FALSE(ripList::load(dir.file("missing.rip"), s));
    EXPECT_FALSE(ripList::load("", s));
    EXPECT_EQ(texts(s), (strings{"10.0.0.1"}));
    // Two loads failed but one line is expected: the empty path is reported, the missing file is
    // not.
    EXPECT_EQ(log.lines(), strings{"ERROR\t[RIP] No sid=170 rip file"});
}

TEST_F(ripListTest, SaveRoundTripAndDeleteWhenEmpty) {
    tempDir dir;
    const std::string path = dir.file("s.rip");
    const size_t s = sid(180), other = sid(181);
    ASSERT_TRUE(ripList::add("localhost", s, false));
    // Added between the two entries of s, so a save that ignored the id would show up in the file.
    ASSERT_TRUE(ripList::add("10.8.0.1", other, false));
    ASSERT_TRUE(ripList::add("10.0.0.5", s, false));
    ASSERT_TRUE(ripList::save(path, s));
    // The resolved text is not written: it is found again on load.
    EXPECT_EQ(readFile(path), "localhost\n10.0.0.5\n");
    const size_t back = sid(182);
    ASSERT_TRUE(ripList::load(path, back));
    EXPECT_TRUE(ripList::find("127.0.0.1", back));
    // Stream 183 has no entries, so saving it succeeds by removing the file left by the earlier
    // save.
    EXPECT_TRUE(ripList::save(path, sid(183)));
    EXPECT_FALSE(fileExists(path));
}

TEST_F(ripListTest, SaveFailuresAreReported) {
    tempDir dir;
    const size_t s = sid(190);
    ASSERT_TRUE(ripList::add("10.0.0.1", s, false));
    const std::string path = dir.file("no/such/dir.rip");
    EXPECT_FALSE(ripList::save(path, s));
    EXPECT_TRUE(log.has("ERROR\t[RIP] Could not open sid=190 rip file `" + path + "' for writing (No such file or directory)"));
    // Skipped where this device does not exist. The save must refuse it for not being a regular
    // file, and the stat call then confirms the device node was neither deleted nor replaced by a
    // plain file.
    if (fileExists("/dev/full")) {
        EXPECT_FALSE(ripList::save("/dev/full", s));
        EXPECT_TRUE(log.has("ERROR\t[RIP] Could not open sid=190 rip file `/dev/full' for writing (not a regular file)"));
        struct stat st;
        ASSERT_EQ(::stat("/dev/full", &st), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode));
    }
}

}  // namespace
