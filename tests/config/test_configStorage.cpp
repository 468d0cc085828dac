// Option storage: defaults of every key, per-type parsing and formatting,
// per-stream growth and the set map, aliases, clearAll, fallback readers.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "config/config.h"

using uniString::utf8;

namespace {

// Every key of the catalogue with its default as written back.
const std::map<std::string, std::string> kGoldenDefaults = {
    {"adaptivebuffersize", "5"},
    {"adminpassword", ""},
    {"admincssfile", "v2"},
    {"allowpublicrelay", "1"},
    {"allowrelay", "1"},
    {"autoauthhash", "1"},
    {"autodumptime", "30"},
    {"autodumpusers", "0"},
    {"backupfile", ""},
    {"banfile", "mv_serv.ban"},
    {"bufferhardlimit", "16777216"},
    {"buffertype", "1"},
    {"configrewrite", "0"},
    {"cpucount", "0"},
    {"destip", ""},
    {"disableicy", "0"},
    {"dstip", ""},
    {"faviconfile", ""},
    {"faviconmimetype", "image/x-icon"},
    {"fixedbuffersize", "1048576"},
    {"flashpolicyfile", "crossdomain.xml"},
    {"flashpolicyserverdebug", "0"},
    {"flashpolicyserverport", "-1"},
    {"hidestats", ""},
    {"httpstyledebug", "0"},
    {"include", ""},
    {"introfile", ""},
    {"listenertime", "0"},
    {"log", "1"},
    {"logarchive", "0"},
    {"logclients", "1"},
    {"logfile", "/tmp/mv_serv.log"},
    {"logrotates", "5"},
    {"marovia1clientdebug", "0"},
    {"marovia2clientdebug", "0"},
    {"maroviasourcedebug", "0"},
    {"maxbitrate", "0"},
    {"maxheaderlinecount", "100"},
    {"maxheaderlinesize", "4096"},
    {"maxhttpredirects", "5"},
    {"maxspecialfilesize", "30000000"},
    {"maxuser", "32"},
    {"metainterval", "8192"},
    {"microserverdebug", "0"},
    {"namelookups", "0"},
    {"password", ""},
    {"portbase", "8000"},
    {"portlegacy", "-1"},
    {"publicport", "-1"},
    {"publicserver", "default"},
    {"redirecturl", ""},
    {"relayconnectretries", "0"},
    {"relaydebug", "0"},
    {"relaymaroviadebug", "0"},
    {"relayreconnecttime", "30"},
    {"relaytsrndebug", "0"},
    {"requirestreamconfigs", "0"},
    {"ripfile", "mv_serv.rip"},
    {"riponly", "0"},
    {"robotstxtfile", ""},
    {"rtmpclientdebug", "0"},
    {"savebanlistonexit", "1"},
    {"saveriplistonexit", "1"},
    {"screenlog", "1"},
    {"showlastsongs", "10"},
    {"songhistory", "10"},
    {"srcip", ""},
    {"statsdebug", "0"},
    {"streamdatadebug", "0"},
    {"threadrunnerdebug", "0"},
    {"titleformat", ""},
    {"tsrn2sourcedebug", "0"},
    {"tsrncipherkey", "quillz"},
    {"unique", "$"},
    {"urlformat", ""},
    {"w3cenable", "1"},
    {"w3clog", "mv_w3c.log"},
    {"webclientdebug", "0"},
    {"directoryclientkey", "MvServDirClient1"},
    {"ypaddr", "yp.marovia.example"},
    {"yp2debug", "0"},
    {"ypmaxretries", "10"},
    {"yppath", "/yp2"},
    {"ypminreportinterval", "10"},
    {"ypport", "80"},
    {"yport", "80"},
    {"ypreportinterval", "300"},
    {"yptimeout", "30"},
    // per-stream keys
    {"streamadminpassword", ""},
    {"streamallowpublicrelay", "1"},
    {"streamallowrelay", "1"},
    {"streamauthhash", ""},
    {"streamautodumptime", "30"},
    {"streamautodumpusers", "0"},
    {"streambackupfile", ""},
    {"streambackupurl", ""},
    {"streambanfile", ""},
    {"streamhidestats", ""},
    {"streamid", "1"},
    {"streamintrofile", ""},
    {"streamlistenertime", "0"},
    {"streammaxbitrate", "0"},
    {"streammaxuser", "0"},
    {"streammovedurl", ""},
    {"streampassword", ""},
    {"streampath", ""},
    {"streamportlegacy", "-1"},
    {"streampublicserver", ""},
    {"streamredirecturl", ""},
    {"streamrelayurl", ""},
    {"streamriponly", "0"},
    {"streamripfile", ""},
    {"streamsonghistory", "10"},
    {"streamtsrncipherkey", ""},
    {"streamw3clog", ""},
};

// A starts-with test: rfind with position 0 can match only at the front. streamdatadebug shares
// the prefix but is a server-wide option, so it is taken out by name.
bool isStreamKey(const std::string& k) { return k.rfind("stream", 0) == 0 && k != "streamdatadebug"; }

TEST(ConfigStorage, FreshObjectMatchesCatalogueForEveryKey) {
    config c;
    const auto& m = c.getOptionMap();
    // The catalogue plus the directory client key.
    ASSERT_EQ(m.size(), 115u);
    // Equal sizes together with the lookup of each table key below prove the two sets of keys
    // identical, so a key added to the class fails here until the table lists it too.
    ASSERT_EQ(kGoldenDefaults.size(), 115u);
    for (const auto& [key, def] : kGoldenDefaults) {
        SCOPED_TRACE(key);
        const auto it = m.find(utf8(key));
        ASSERT_NE(it, m.end());
        const auto& e = it->second;
        // Map entries hold pointers to members, hence the (c.*e.x)() form: the entry belongs to
        // the class and the object is supplied at the call.
        EXPECT_EQ((c.*e.defaultString)(), def);
        EXPECT_EQ((c.*e.getString)(0), def);
        // Index 7 lies past anything a fresh object stores. A per-stream option must answer with
        // its default there, and a server-wide one must ignore the index.
        EXPECT_EQ((c.*e.getString)(7), def);
        EXPECT_EQ((c.*e.multi)(), isStreamKey(key));
        // A server-wide option holds its one element from the start, while a per-stream table is
        // empty until a stream is assigned. Code that loops up to count() therefore sees no
        // streams in a fresh object.
        EXPECT_EQ((c.*e.count)(), isStreamKey(key) ? 0u : 1u);
        EXPECT_EQ(e.deferred, key == "log" || key == "screenlog");
    }
}

TEST(ConfigStorage, IndexedEntriesAreTheEightStreamRecordKeys) {
    config c;
    std::set<std::string> indexed;
    // Collecting the flagged keys into a set makes the comparison fail for a missing key as well
    // as for an extra one.
    for (const auto& [k, e] : c.getOptionMap())
        if (e.indexed) indexed.insert(k.toStdString());
    EXPECT_EQ(indexed, (std::set<std::string>{"streamid", "streamauthhash", "streampath", "streamrelayurl",
                                              "streambackupurl", "streampassword", "streamadminpassword",
                                              "streampublicserver"}));
}

TEST(ConfigStorage, AccessorsOfFreshObjectGiveDefaults) {
    config c;
    EXPECT_EQ(c.portbase(), 8000);
    EXPECT_EQ(c.maxuser(), 32u);
    EXPECT_DOUBLE_EQ(c.adaptivebuffersize(), 5.0);
    EXPECT_TRUE(c.logclients());
    EXPECT_FALSE(c.relaydebug());
    EXPECT_EQ(c.admincssfile(), "v2");
    EXPECT_EQ(c.faviconmimetype(), "image/x-icon");
    // The default stream id is the constant 1 and does not follow the index, so asking for stream
    // 5 in an empty table gives 1 and not 5.
    EXPECT_EQ(c.streamid(5), 1u);
    EXPECT_EQ(c.streamportlegacy(3), -1);
    EXPECT_TRUE(c.streamallowrelay(2));
    EXPECT_EQ(c.streammovedurl(9), "");
    // The _set query reports whether a stream was assigned, which the value cannot tell: an unset
    // streammaxuser reads 0, the same as one set to 0.
    EXPECT_FALSE(c.streammaxuser_set(1));
}

struct parseCase {
    const char* name;
    const char* key;
    const char* text;
    const char* shown;
};

// Each case sends text through the map entry into a new object and compares the text it formats
// back, so parser and formatter are checked as a pair. For example "99999999999" for maxuser is
// clamped to 4294967295, the largest 32-bit value, while portbase stops at 2147483647. Flags go by
// number: "yes" has no digits, counts as 0 and is false, while "2" is true and is written back as
// 1.
TEST(ConfigStorage, ParsingAndFormattingByType) {
    const parseCase cases[] = {
        {"size_t keeps the 32-bit pattern of -1", "maxuser", "-1", "4294967295"},
        {"size_t written back reads back unchanged", "maxuser", "4294967295", "4294967295"},
        {"size_t saturates above 32 bits", "maxuser", "99999999999", "4294967295"},
        {"int stops at first non-digit", "portbase", "12abc", "12"},
        {"int without digits is 0", "portbase", "abc", "0"},
        {"int skips leading blanks and takes a sign", "portbase", "  -42", "-42"},
        {"int saturates at signed 32-bit", "portbase", "99999999999", "2147483647"},
        {"int saturates negative", "portbase", "-99999999999", "-2147483648"},
        {"bool yes is false", "logarchive", "yes", "0"},
        {"bool 2 is true and shows 1", "logarchive", "2", "1"},
        {"bool -1 is true", "logarchive", "-1", "1"},
        {"bool empty is false", "logarchive", "", "0"},
        {"double general notation", "adaptivebuffersize", "2.50", "2.5"},
        {"double small", "adaptivebuffersize", "0.0000001", "1e-07"},
        {"text stored byte for byte", "titleformat", "  A %s\tB ", "  A %s\tB "},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        config c;
        // The keys in the table are all server-wide, so the assignment at index 9 has to land in
        // the single element that index 0 reads, and the count has to stay 1.
        const auto& e = c.getOptionMap().at(utf8(tc.key));
        (c.*e.assign)(9, utf8(tc.text));
        EXPECT_EQ((c.*e.getString)(0), tc.shown);
        EXPECT_EQ((c.*e.count)(), 1u);
    }
}

TEST(ConfigStorage, GlobalAssignIgnoresSubIndex) {
    config c;
    c.maxuser_assign(9, "64");
    EXPECT_EQ(c.maxuser(), 64u);
    // Looks at the stored vector itself: had index 9 been used, the vector would have grown to 10
    // elements even if the accessor still returned 64.
    EXPECT_EQ(c.view()->maxuser.size(), 1u);
}

TEST(ConfigStorage, PerStreamAssignGrowsWithDefaultAndRecordsOnlyThatStream) {
    config c;
    // Assigning stream 5 to an empty table makes six elements, 0 to 5. The first five are filler
    // holding the default 10, and only the last holds 7.
    c.streamsonghistory_assign(5, "7");
    EXPECT_EQ(c.streamsonghistory_count(), 6u);
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(c.streamsonghistory(i), 10) << i;
    EXPECT_EQ(c.streamsonghistory(5), 7);
    // Index 6 is past the end and still reads 10, so a reader needs no bounds check of its own and
    // cannot tell filler from a missing element by value.
    EXPECT_EQ(c.streamsonghistory(6), 10);
    EXPECT_TRUE(c.streamsonghistory_set(5));
    // Stream 3 has an element, but only as filler. The set map is what keeps it apart from a
    // stream that was really configured, so growth must not add entries there.
    EXPECT_FALSE(c.streamsonghistory_set(3));
    EXPECT_EQ(c.view()->streamsonghistory_streams.size(), 1u);
}

TEST(ConfigStorage, AliasesShareStorageBothWays) {
    // The digits used below suit numeric and text options alike: destip stores them as text, the
    // other two as numbers, and both forms read back unchanged.
    const std::pair<const char*, const char*> pairs[] = {
        {"yport", "ypport"}, {"dstip", "destip"}, {"showlastsongs", "songhistory"}};
    for (const auto& [alias, target] : pairs) {
        SCOPED_TRACE(alias);
        config c;
        // Alias and target are separate map entries. Writing through one and reading through the
        // other, in both directions, shows that they reach one stored value and that the later
        // write wins whichever name it used.
        const auto& a = c.getOptionMap().at(utf8(alias));
        const auto& t = c.getOptionMap().at(utf8(target));
        (c.*a.assign)(0, "8080");
        EXPECT_EQ((c.*t.getString)(0), "8080");
        (c.*t.assign)(0, "21");
        EXPECT_EQ((c.*a.getString)(0), "21");
    }
}

TEST(ConfigStorage, ClearAllRestoresDefaultsAndKeepsMapUsable) {
    config c;
    c.maxuser_assign(0, "5");
    c.streampath_assign(3, "/x");
    c.clearAll();
    EXPECT_EQ(c.maxuser(), 32u);
    // Per-stream tables shrink back to no elements, rather than keeping four elements reset to the
    // default, and the set map is emptied with them.
    EXPECT_EQ(c.streampath_count(), 0u);
    EXPECT_FALSE(c.streampath_set(3));
    // clearAll resets values only. The key map has to keep its 115 entries, since assignment by
    // key name goes through it.
    EXPECT_EQ(c.getOptionMap().size(), 115u);
    c.maxuser_assign(0, "6");
    EXPECT_EQ(c.maxuser(), 6u);
}

TEST(ConfigStorage, SongHistoryFallback) {
    config c;
    c.songhistory_assign(0, "4");
    c.streamsonghistory_assign(2, "0");
    // This fallback looks at the set map and not at the value. Stream 2 keeps its 0, while stream
    // 3 has no entry and takes the server-wide 4, although its own default would be 10.
    EXPECT_EQ(c.getStreamSongHistory(2), 0);  // set explicitly, even to 0
    EXPECT_EQ(c.getStreamSongHistory(3), 4);  // not set: server-wide
    EXPECT_EQ(config().getStreamSongHistory(1), 10);
}

// Here the value decides, unlike the song history: a stream's 0 gives way to the server-wide 45
// even though it was assigned, and the 12 of stream 1 stands.
TEST(ConfigStorage, AutoDumpTimeFallback) {
    config c;
    c.autodumptime_assign(0, "45");
    c.streamautodumptime_assign(2, "0");
    c.streamautodumptime_assign(1, "12");
    EXPECT_EQ(c.getStreamAutoDumpTime(2), 45);  // 0 counts as unset
    EXPECT_EQ(c.getStreamAutoDumpTime(1), 12);
    EXPECT_EQ(c.getStreamAutoDumpTime(0), 12);  // stream 0 reads stream 1
    EXPECT_EQ(c.getStreamAutoDumpTime(4), 45);
    // With nothing assigned both the stream default and the server-wide default are 30, so this
    // checks the result for stream 0 but not which of the two supplied it.
    EXPECT_EQ(config().getStreamAutoDumpTime(0), 30);
}

TEST(ConfigStorage, MaxBitrateFallback) {
    config c;
    // Both levels default to 0 here, so the fallback itself yields 0 and callers have to read that
    // as unlimited.
    EXPECT_EQ(c.getStreamMaxBitrate(1), 0);  // no limit
    c.maxbitrate_assign(0, "96000");
    c.streammaxbitrate_assign(2, "64000");
    c.streammaxbitrate_assign(3, "0");
    EXPECT_EQ(c.getStreamMaxBitrate(2), 64000);
    EXPECT_EQ(c.getStreamMaxBitrate(3), 96000);  // 0 counts as unset
    EXPECT_EQ(c.getStreamMaxBitrate(4), 96000);
}

// Reset empties the text but leaves the stream marked as set, so "set to nothing" stays distinct
// from "never set". Code that falls back on unset streams must not expect a reset to bring the
// fallback back.
TEST(ConfigStorage, ResetKeepsStreamCountedAsSetWithEmptyValue) {
    config c;
    c.streambanfile_assign(4, "a.ban");
    c.streambanfile_reset(4);
    EXPECT_TRUE(c.streambanfile_set(4));
    EXPECT_EQ(c.streambanfile(4), "");
    // Reset also works on a stream that was never assigned: it grows the table to indices 0 to 2,
    // hence the count of 3, and marks stream 2 as set.
    c.streamw3clog_reset(2);
    EXPECT_TRUE(c.streamw3clog_set(2));
    EXPECT_EQ(c.streamw3clog_count(), 3u);
}

TEST(ConfigStorage, BackupUrlPutActsLikeAssign) {
    config c;
    c.streambackupurl_put(3, "http://h:1/x");
    EXPECT_TRUE(c.streambackupurl_set(3));
    EXPECT_EQ(c.streambackupurl(3), "http://h:1/x");
    // Index 2 exists only because the table grew to reach 3, and it holds the empty default.
    EXPECT_EQ(c.streambackupurl(2), "");
}

TEST(ConfigStorage, AssignTextAtFillsWithDefault) {
    std::vector<utf8> v;
    // Arguments are the vector, the index, the value and the filler. Index 3 in an empty vector
    // gives four elements, with the filler in 0 to 2 and the value last.
    config::assignTextAt(v, 3, "B", "A");
    EXPECT_EQ(v, (std::vector<utf8>{"A", "A", "A", "B"}));
}

TEST(ConfigStorage, SnapshotHeldByReaderSurvivesLaterWrites) {
    config c;
    c.titleformat_assign(0, "old");
    // The snapshot is held across an assignment and a clearAll. Writes must publish new state and
    // leave one already handed out alone, or a reader could see its values change halfway through
    // its work.
    const auto snap = c.view();
    c.titleformat_assign(0, "new");
    c.clearAll();
    EXPECT_EQ(snap->titleformat.at(0), "old");
    EXPECT_EQ(c.titleformat(), "");
}

// Listeners keep what they read and read again only when the generation
// moved: every change a reader can see must move it, and a set of edits made
// together moves it once, when they are published.
TEST(ConfigStorage, GenerationMovesWithEveryPublishedChange) {
    config c;
    const uint64_t fresh = c.generation();
    EXPECT_NE(fresh, 0u);
    c.titleformat_assign(0, "one");
    const uint64_t afterAssign = c.generation();
    EXPECT_GT(afterAssign, fresh);
    c.clearAll();  // every option cleared in one scope
    // Exactly one step, although every option was touched: a count per option would make listeners
    // read again over and over for a single change.
    EXPECT_EQ(c.generation(), afterAssign + 1);
    EXPECT_EQ(c.titleformat(), "");
}

// Each thread keeps the snapshot it read last: a value published on one
// thread is what another reads next, and an object made where another stood
// never reads what its predecessor kept.
TEST(ConfigStorage, ThreadsReadWhatWasPublishedLast) {
    config c;
    c.titleformat_assign(0, "first");
    // A two-step handshake: 1 means the reader has done its first read, 2 means the new value is
    // published. Without it the reader might run wholly before or after the write, and the case of
    // a thread already holding an old snapshot would go untested.
    std::atomic<int> step{0};
    std::string seen[2];
    std::thread reader([&] {
        seen[0] = c.titleformat().toStdString();  // now kept by this thread
        step = 1;
        while (step.load() != 2) std::this_thread::yield();
        seen[1] = c.titleformat().toStdString();
    });
    while (step.load() != 1) std::this_thread::yield();
    // Published only after the reader has read "first", and before step becomes 2, so the second
    // read happens after the write and has to notice that the kept snapshot is out of date.
    c.titleformat_assign(0, "second");
    step = 2;
    reader.join();
    // The strings are plain objects written by the other thread, so they may be read here only
    // after join.
    EXPECT_EQ(seen[0], "first");
    EXPECT_EQ(seen[1], "second");

    // Address reuse is up to the allocator and not certain in any one round, so the sequence is
    // repeated.
    for (int i = 0; i < 50; ++i) {
        auto one = std::make_unique<config>();
        one->titleformat_assign(0, "kept " + std::to_string(i));
        EXPECT_EQ(one->titleformat().toStdString(), "kept " + std::to_string(i));
        // Destroyed before the next object is made, which frees its memory for reuse.
        one.reset();
        // Often at the same address, and brought to the same generation.
        auto next = std::make_unique<config>();
        // One assignment brings the new object level with the old one's generation but leaves
        // titleformat at its default. Reading "kept N" here would mean the thread matched its kept
        // snapshot by address and generation alone.
        next->urlformat_assign(0, "other");
        EXPECT_EQ(next->titleformat().toStdString(), "") << "round " << i;
    }
}

}  // namespace
