/*
 * Runs config reloads against real files in a temporary directory and checks what each one changes
 * in the global gOptions, what it asks of the server and what it logs. A fixture loads an old file
 * as the start-up would, swaps in a new text and calls reloadStreamConfigs with a fake core, which
 * turns requests into short text records. Most expectations compare those records and the captured
 * log lines with a wanted sequence, then read gOptions. Because gOptions is global, the fixture
 * has to reset it before and after use, and a logCapture is created ahead of the fixture so that
 * the start-up load falls inside the capture too.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/stringUtil.h"
#include "base/tempDir.h"
#include "config/config.h"
#include "config/configReload.h"
#include "config/credentials.h"
#include "config/serverIdentity.h"
#include "support/logCapture.h"

using uniString::utf8;

namespace {

// The running server as a record of what the reload asked of it.
struct fakeCore : reloadTarget {
    // Stands both for "the stream is running" and for "its source is connected", so the fake has
    // no stream that exists without a source. A kill takes the id out, and a test that reloads
    // twice must put it back to play a source that came again.
    std::set<size_t> active;
    std::set<size_t> relaying;  // active streams fed by a relay
    // An id without an entry here is reported as not found, which differs from an entry whose
    // state is 0.
    std::map<size_t, int> relayStates;
    std::vector<size_t> running;  // runningStreamIDs; empty: the active ones
    // One record per request, a verb followed by its arguments, in the order the reload made them.
    // Queries such as isStreamActive leave no record, so an empty list means that nothing was
    // asked to change.
    std::vector<std::string> calls;

    static std::string n(size_t v) { return std::to_string(v); }
    void note(const std::string& c) { calls.push_back(c); }

    bool isStreamActive(size_t id) override { return active.count(id) != 0; }
    // Kills leave this set alone: a stream that was fed by a relay still counts as relaying after
    // its source has gone.
    bool hasRelayUrl(size_t id) override { return relaying.count(id) != 0; }
    bool isStreamSourceConnected(size_t id) override { return active.count(id) != 0; }
    // Changes the fake's state as well as recording the call, so later questions within the same
    // reload see the stream as stopped. That matters for a forced reload, where a relay start is
    // expected after the kill.
    void killSource(size_t id) override {
        note("kill " + n(id));
        active.erase(id);
        relayStates.erase(id);
    }
    // Recorded as "killAll" without a space, so the prefix "kill 2" does not match it and a
    // scenario has to forbid the two separately. Unlike killSource it leaves relayStates as they
    // are.
    void killAllSources() override {
        note("killAll");
        active.clear();
    }
    // Writes id, hash, path, user limit and bitrate, separated by single spaces. An empty hash
    // leaves two spaces in a row: stream 2 with path /two, no user limit and 128000 gives "update
    // 2  /two 0 128000", and expected texts must keep that gap.
    void updateRunningStream(size_t id, const utf8& hash, const utf8& path, size_t maxUser, int maxBitrate) override {
        note("update " + n(id) + " " + hash.toStdString() + " " + path.toStdString() + " " + n(maxUser) + " " +
             std::to_string(maxBitrate));
    }
    void trimSongHistory(size_t id) override { note("trim " + n(id)); }
    // Answers through two channels: notFound is set on each call, and the 0 returned for an
    // unknown id means nothing unless notFound is false.
    int getRelayState(size_t id, bool& notFound) override {
        const auto it = relayStates.find(id);
        notFound = it == relayStates.end();
        return notFound ? 0 : it->second;
    }
    // Stores the state besides recording it, so a later getRelayState sees it. Stream 2 going from
    // state 1 to 2 is recorded as "relayState 2 2", the id first and the new state second.
    void setRelayState(size_t id, int state) override {
        note("relayState " + n(id) + " " + std::to_string(state));
        relayStates[id] = state;
    }
    // Hands out the ids of active in ascending order unless a test fills running. The explicit
    // list allows what a set of live streams cannot show, such as an id 0 between live ones.
    std::vector<size_t> runningStreamIDs() override {
        return running.empty() ? std::vector<size_t>(active.begin(), active.end()) : running;
    }
    // Only records the request. The stream does not become active, so a relay start has no effect
    // on later answers of the fake.
    void startStreamRelay(const config::streamConfig& r) override { note("relay " + n(r.streamID)); }
    int publicPort() override { return 8000; }
    // The comma operator records the call first and then yields true, so the list files named in
    // the tests need not exist. The other load and save methods work the same way.
    bool loadBanList(const utf8& p, size_t id) override {
        return note("banLoad " + p.toStdString() + " " + n(id)), true;
    }
    bool saveBanList(const utf8& p, size_t id) override {
        return note("banSave " + p.toStdString() + " " + n(id)), true;
    }
    void clearBanList(size_t id) override { note("banClear " + n(id)); }
    bool loadRipList(const utf8& p, size_t id) override {
        return note("ripLoad " + p.toStdString() + " " + n(id)), true;
    }
    bool saveRipList(const utf8& p, size_t id) override {
        return note("ripSave " + p.toStdString() + " " + n(id)), true;
    }
    void clearRipList(size_t id) override { note("ripClear " + n(id)); }
    void openW3CLog(const utf8& p, size_t id) override { note("w3cOpen " + p.toStdString() + " " + n(id)); }
    void closeW3CLog(size_t id) override { note("w3cClose " + n(id)); }
};

// Every reload looks the directory's host up again: the files name it by a
// dotted address, which needs no look-up.
const std::string kBase = "password=src\nadminpassword=adm\nypaddr=127.0.0.1\n";
// Built from kBase while the globals are initialised, which works because kBase is defined above
// it in the same source file.
const std::string kTwoStreams = kBase + "streampath_1=/one\nstreampath_2=/two\n";

// Replaces the whole file. Binary mode keeps the bytes as given on every platform, including the
// line ends and the non-text bytes of the garbage scenario. The stream closes on return, so the
// text is on file before a reload reads it.
void writeFile(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

// Every wanted item appears in have, in this order (others may come between).
bool inOrder(const std::vector<std::string>& have, const std::vector<std::string>& wanted) {
    // i is the number of wanted items found so far. For have {a, b, c} and wanted {a, c} it
    // becomes 1 at a, stays 1 at b and becomes 2 at c, which is a match. An empty wanted list
    // always matches, and an item wanted twice must occur twice.
    size_t i = 0;
    for (const auto& h : have)
        if (i < wanted.size() && h == wanted[i]) ++i;
    return i == wanted.size();
}

// Puts each item on its own indented line, for the message of a failed expectation.
std::string joined(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& x : v) s += "  " + x + "\n";
    return s;
}

// Collects only the keys of the configured streams, so a test can compare the whole set and notice
// a stream too many as well as one missing.
std::set<size_t> configuredIds() {
    std::set<size_t> ids;
    for (const auto& [id, r] : gOptions.getStreamConfigs(false)) ids.insert(id);
    return ids;
}

// Loads the old file into gOptions as at start-up, writes the new one (none:
// the file is gone) and runs one reload against the fake core.
struct reloadFixture {
    // Must stay above path: members are initialised in the order of their declaration, and path is
    // built from dir.
    tempDir dir;
    std::string path = dir / "mv_serv.conf";
    fakeCore core;

    // Leaves the core untouched, since load and setupPasswords do not take it. A test therefore
    // sets active, relaying and the rest after construction and before the first reload.
    explicit reloadFixture(const std::string& oldText) {
        // gOptions outlives each test. Without this reset, options from an earlier scenario would
        // count as the old configuration and change what the reload sees as different.
        gOptions.clearAll();
        gOptions.setStreamOneNamed(false);
        writeFile(path, oldText);
        gOptions.load(utf8(path), true);
        // Has to follow the load, because it works on the stream configs just read from the file.
        gOptions.setupPasswords(gOptions.getStreamConfigs(false));
    }
    // Resets the globals again, so that tests which do not use this fixture do not inherit its
    // streams.
    ~reloadFixture() {
        gOptions.clearAll();
        gOptions.setStreamOneNamed(false);
    }
    // A null newText removes the file, while an empty string writes an empty one; the two are
    // different cases with different error lines. May be called repeatedly, each run starting from
    // what the previous one left in gOptions and core.
    bool reload(const char* newText, int force = 0) {
        if (newText)
            writeFile(path, newText);
        else
            std::remove(path.c_str());
        // Passes on the reload's own result, which the scenarios compare with their refresh field.
        return reloadStreamConfigs(force, core);
    }
};

// Filled by position in the table below, so a new field or a changed order has to be carried
// through every row. The first group sets up the run and the fields from refresh on state what is
// expected.
struct scenario {
    const char* name;
    std::string oldText;
    std::optional<std::string> newText;  // none: the file was removed
    int force;
    std::set<size_t> active;
    std::set<size_t> relaying;
    std::map<size_t, int> relayStates;
    // The value reloadStreamConfigs must return. In the table it is false for limits changed in
    // place and for refused files, and true where streams are added, removed or kicked.
    bool refresh;
    // An empty list demands nothing, it does not say that there were no calls. Forbidding a call
    // is the job of noCalls.
    std::vector<std::string> calls;    // in this order
    // Compared as prefixes: "ripLoad" forbids loading any rip list, and "kill 1" would also catch
    // a kill of stream 10.
    std::vector<std::string> noCalls;  // never
    // Each line is looked for on its own, so their order in the row does not matter. PATH stands
    // for the file's path, which is known only once the fixture exists.
    std::vector<std::string> lines;    // typed log lines that must be there
    std::function<void()> check;       // on gOptions afterwards
};

std::string cfg(const std::string& extra) { return kTwoStreams + extra; }

}  // namespace

// Each row is an independent run with its own log, fixture and fake core. The hexadecimal codes in
// the expected lines combine as bits: a bitrate change alone gives the single bit 0x100000, while
// a changed ban file together with a dropped rip file gives 0x60000, which has two bits set.
TEST(ConfigReload, ScenariosOverOldAndNewFiles) {
    // Used as both old and new text, so the two cannot drift apart when one is edited.
    const std::string identical = cfg("streammaxbitrate_2=64000\n");
    const std::string twoStreams = cfg("");
    const std::string oneStream = kBase + "streampath_1=/one\n";
    // Stream 2 has a relay address, while stream 3 has a relay address and a moved address as
    // well. A forced reload must then start the relay of 2 and leave 3 alone.
    const std::string threeRelays =
        cfg("streamrelayurl_2=http://127.0.0.1:9000/\nstreampath_3=/three\nstreamrelayurl_3=http://127.0.0.1:9001/\n"
            "streammovedurl_3=http://127.0.0.1:9002/\n");

    // Rows with nearly equal input mark the borders of a rule. Adding stream 2 while nothing is
    // live drops no source, but adding it while stream 1 is live drops all of them.
    std::vector<scenario> cases = {
        {"an identical file changes nothing",
         identical,
         identical,
         0,
         {1, 2},
         {},
         {},
         false,
         {},
         {"kill 1", "kill 2", "killAll"},
         {"INFO [CONFIG] No updates required for stream config# 1",
          "INFO [CONFIG] No updates required for stream config# 2",
          "INFO [CONFIG] Starting stream config reload from `PATH'",
          "INFO [CONFIG] Completed stream config reload from `PATH'."},
         nullptr},
        {"server limits are taken over with their messages",
         cfg("maxbitrate=128000\n"),
         cfg("maxuser=0\n"),
         0,
         {},
         {},
         {},
         false,
         {},
         {},
         {"INFO [CONFIG] Changing server maxbitrate from 128000bps to unlimited",
          "INFO [CONFIG] Changing server maxuser from 32 to 0"},
         [] {
             // The new file no longer names maxbitrate, so the limit goes from 128000 back to 0,
             // which the log calls unlimited.
             EXPECT_EQ(gOptions.maxbitrate(), 0);
             // A named 0 is taken as a value and replaces the 32 that applies when the file does
             // not name maxuser.
             EXPECT_EQ(gOptions.maxuser(), 0u);
         }},
        {"a changed stream bitrate limit reaches the running stream in place",
         cfg("streammaxbitrate_2=64000\n"),
         cfg("streammaxbitrate_2=128000\n"),
         0,
         {2},
         {},
         {},
         false,
         {"update 2  /two 0 128000"},
         {"kill 2"},
         {"INFO [CONFIG] Updates applied to stream config# 2 [code: 0x100000]"},
         [] { EXPECT_EQ(gOptions.getStreamConfigs(true).at(2).maxStreamBitrate, 128000); }},
        {"a changed stream password kicks that stream's source only",
         cfg("streampassword_2=a\n"),
         cfg("streampassword_2=b\n"),
         0,
         {1, 2},
         {},
         {},
         true,
         {"kill 2"},
         {"kill 1", "killAll"},
         {"INFO [CONFIG] Updates applied to stream config# 2 [code: 0x10]"},
         [] { EXPECT_EQ(gPasswordAuthTokens.find(2), adminBasicCredential(utf8("b"))); }},
        {"a changed server password with stream 1 live drops every source",
         twoStreams,
         "password=src2\nadminpassword=adm\nypaddr=127.0.0.1\nstreampath_1=/one\nstreampath_2=/two\n",
         0,
         {1, 2},
         {},
         {},
         true,
         {"killAll"},
         {},
         {"INFO [CONFIG] Killing all stream sources due to change of relay options."},
         [] {
             // Stream 1 and 2 name no password of their own, so the server's password is what
             // their sources use. Both the option and the stored credential have to follow the
             // file; key 0 holds the server's credential.
             EXPECT_EQ(gOptions.password(), utf8("src2"));
             EXPECT_EQ(gPasswordAuthTokens.find(0), adminBasicCredential(utf8("src2")));
         }},
        {"an empty server password is refused",
         twoStreams,
         "adminpassword=\nypaddr=127.0.0.1\nstreampath_1=/one\nstreampath_2=/two\n",
         0,
         {1, 2},
         {},
         {},
         false,
         {},
         {"killAll"},
         {"ERROR [CONFIG] 'password' cannot be set to empty. Not applying this change.",
          "ERROR [CONFIG] 'adminpassword' cannot be set to empty. Not applying this change."},
         [] {
             // The new file has no password line at all and an empty adminpassword, and both count
             // as setting the value to empty. The old values stay in use while the rest of the
             // reload goes on.
             EXPECT_EQ(gOptions.password(), utf8("src"));
             EXPECT_EQ(gOptions.adminpassword(), utf8("adm"));
             // Stream 2 names no password, so its credential comes from the server's. It must
             // still be the old one after the refusal.
             EXPECT_EQ(gPasswordAuthTokens.find(2), adminBasicCredential(utf8("src")));
         }},
        {"an added stream gets its options, lists and access log at once",
         oneStream,
         kBase + "maxbitrate=96000\nstreampath_1=/one\nstreampath_2=/two\n"
         "streamsonghistory_2=5\nstreamautodumptime_2=7\nstreambanfile_2=s2.ban\nstreamripfile_2=s2.rip\n"
         "streamw3clog_2=s2.log\n",
         0,
         {},
         {},
         {},
         true,
         {"banClear 2", "banLoad s2.ban 2", "ripClear 2", "ripLoad s2.rip 2", "w3cOpen s2.log 2"},
         {"killAll"},
         {"INFO [CONFIG] Added stream config# 2"},
         [] {
             // One reload must leave the new stream complete: listed, with its own options
             // readable, and with its lists and access log opened through the core.
             EXPECT_EQ(configuredIds(), (std::set<size_t>{1, 2}));
             EXPECT_EQ(gOptions.getStreamSongHistory(2), 5);
             EXPECT_EQ(gOptions.getStreamAutoDumpTime(2), 7);
             // Not named: the server-wide limit still applies.
             EXPECT_EQ(gOptions.getStreamConfigs(true).at(2).maxStreamBitrate, 96000);
         }},
        {"adding to a single live stream first drops every source",
         oneStream,
         kTwoStreams,
         0,
         {1},
         {},
         {},
         true,
         {"killAll"},
         {},
         {"INFO [CONFIG] Forcing stream source disconnect due to addition of stream config(s)."},
         nullptr},
        {"a removed stream loses its source, log, saved lists and options",
         cfg("streambanfile_2=s2.ban\n"),
         kBase + "streampath_1=/one\n",
         0,
         {1, 2},
         {},
         {},
         true,
         {"kill 2", "w3cClose 2", "banSave s2.ban 2"},
         {"kill 1", "killAll"},
         {"INFO [CONFIG] Removed stream config# 2"},
         [] {
             // Besides leaving the list, the stream must lose its single options. Values left
             // behind would otherwise turn up again if a stream with the same id were added later.
             EXPECT_EQ(configuredIds(), (std::set<size_t>{1}));
             EXPECT_TRUE(gOptions.streampath(2).empty());
             EXPECT_FALSE(gOptions.streambanfile_set(2));
         }},
        {"a renumbered stream moves in one reload",
         twoStreams,
         kBase + "streampath_1=/one\nstreampath_3=/two\n",
         0,
         {2},
         {},
         {},
         true,
         {"kill 2"},
         {},
         {"INFO [CONFIG] Removed stream config# 2", "INFO [CONFIG] Added stream config# 3"},
         [] {
             // There is no notion of renaming: number 2 disappears and number 3 appears, so the
             // source of 2 is killed and the path is found under the new id.
             EXPECT_EQ(configuredIds(), (std::set<size_t>{1, 3}));
             EXPECT_EQ(gOptions.streampath(3), utf8("/two"));
         }},
        {"a changed ban file replaces the stream's entries",
         cfg("streambanfile_2=a.ban\nstreamripfile_2=a.rip\n"),
         cfg("streambanfile_2=b.ban\n"),
         0,
         {2},
         {},
         {},
         false,
         {"banClear 2", "banLoad b.ban 2", "ripClear 2"},
         {"kill 2", "ripLoad"},
         {"INFO [CONFIG] Updates applied to stream config# 2 [code: 0x60000]"},
         nullptr},
        {"a missing file changes nothing",
         twoStreams,
         std::nullopt,
         0,
         {1, 2},
         {},
         {},
         false,
         {},
         {"kill 2", "killAll"},
         {"ERROR [CONFIG] Could not read `PATH' - stream config reload abandoned, running configuration kept"},
         [] {
             // A file that cannot be read must not be taken for one with no streams, which would
             // remove both of them and empty the password.
             EXPECT_EQ(configuredIds(), (std::set<size_t>{1, 2}));
             EXPECT_EQ(gOptions.password(), utf8("src"));
         }},
        {"a file without any option line changes nothing",
         twoStreams,
         "\n# only a comment\nnot an option\n\xff\xfe garbage\n",
         0,
         {1, 2},
         {},
         {},
         false,
         {},
         {"kill 2", "killAll"},
         {"ERROR [CONFIG] `PATH' holds no option line - stream config reload abandoned, running configuration kept"},
         [] {
             // The text has a comment, a line without an equals sign and bytes that are no text,
             // so the file exists but yields no option. It is refused as a whole, just like a
             // missing one.
             EXPECT_EQ(configuredIds(), (std::set<size_t>{1, 2}));
             EXPECT_EQ(gOptions.password(), utf8("src"));
         }},
        {"an empty file changes nothing",
         twoStreams,
         "",
         0,
         {1, 2},
         {},
         {},
         false,
         {},
         {"kill 2", "killAll"},
         {"ERROR [CONFIG] `PATH' holds no option line - stream config reload abandoned, running configuration kept"},
         [] { EXPECT_EQ(configuredIds(), (std::set<size_t>{1, 2})); }},
        {"a stopped stream whose relay changed has it started",
         cfg("streamrelayurl_2=http://127.0.0.1:9000/\n"),
         cfg("streamrelayurl_2=http://127.0.0.1:9100/\n"),
         0,
         {},
         {},
         {},
         true,
         {"relay 2"},
         {},
         {},
         nullptr},
        {"a relay that left the file is asked to stop",
         cfg("streamrelayurl_2=http://127.0.0.1:9000/\n"),
         kTwoStreams,
         0,
         {},
         {},
         {{2, 1}},
         false,
         {"relayState 2 2"},
         {"relay 2"},
         {},
         nullptr},
        {"a forced reload kicks every kept stream and starts relays, moved ones excepted",
         threeRelays,
         threeRelays,
         1,
         {1, 2},
         {2},
         {},
         true,
         {"kill 1", "kill 2", "relay 2"},
         {"relay 3"},
         {},
         nullptr},
        {"a publicserver change kicks every kept live stream",
         twoStreams,
         kBase + "publicserver=never\nstreampath_1=/one\nstreampath_2=/two\n",
         0,
         {2},
         {},
         {},
         true,
         {"kill 2"},
         {},
         {"INFO [CONFIG] Changing state of publicserver - killing sources as applicable"},
         nullptr},
        {"relay permissions kick only a stream that relays",
         cfg("streampath_3=/three\n"),
         cfg("streampath_3=/three\nstreamallowrelay_2=0\nstreamallowrelay_3=0\n"),
         0,
         {2, 3},
         {2},
         {},
         true,
         {"kill 2", "update 3  /three 0 0"},
         {"kill 3"},
         {},
         nullptr},
        {"an explicitly empty stream admin password is refused",
         cfg("streamadminpassword_2=x\n"),
         cfg("streamadminpassword_2=\n"),
         0,
         {2},
         {},
         {},
         false,
         {},
         {"kill 2"},
         {"ERROR [CONFIG] 'adminpassword' cannot be set to empty. Not applying this change to stream config# 2",
          "INFO [CONFIG] No updates required for stream config# 2"},
         [] { EXPECT_EQ(gOptions.streamadminpassword(2), utf8("x")); }},
        {"an explicitly empty stream password takes the server's",
         cfg("streampassword_2=a\n"),
         cfg("streampassword_2=\n"),
         0,
         {2},
         {},
         {},
         true,
         {"kill 2"},
         {},
         {},
         [] { EXPECT_EQ(gOptions.streampassword(2), utf8("src")); }},
        {"a song history change trims the running stream",
         cfg("streamsonghistory_2=10\n"),
         cfg("streamsonghistory_2=3\n"),
         0,
         {2},
         {},
         {},
         false,
         {"update 2  /two 0 0", "trim 2"},
         {"kill 2"},
         {"INFO [CONFIG] Updates applied to stream config# 2 [code: 0x2000]"},
         nullptr},
        {"only a changed directory path gives one directory message",
         twoStreams,
         kBase + "yppath=/yp3\nstreampath_1=/one\nstreampath_2=/two\n",
         0,
         {},
         {},
         {},
         false,
         {},
         {},
         {"INFO [CONFIG] Changing YP details from http://127.0.0.1:80/yp2 to http://127.0.0.1:80/yp3"},
         [] { EXPECT_EQ(gOptions.yppath(), utf8("/yp3")); }},
        {"a public address given by the file is taken over",
         twoStreams,
         kBase + "destip= 127.0.0.5 \nstreampath_1=/one\nstreampath_2=/two\n",
         0,
         {},
         {},
         {},
         false,
         {},
         {},
         {},
         [] {
             // The file has blanks around the address, and the expected value has none. The option
             // and the public address in use must agree after the reload.
             EXPECT_EQ(gOptions.destip(), utf8("127.0.0.5"));
             EXPECT_EQ(gPublicAddress.get(), utf8("127.0.0.5"));
         }},
    };

    for (const scenario& c : cases) {
        SCOPED_TRACE(c.name);
        logCapture log;
        // Created after the log, so it is also destroyed before it.
        reloadFixture f(c.oldText);
        // The row is const and the reload changes the fake's sets, so the core gets copies.
        f.core.active = c.active;
        f.core.relaying = c.relaying;
        f.core.relayStates = c.relayStates;
        // A row without new text passes null, which makes the fixture remove the file.
        const bool refresh = f.reload(c.newText ? c.newText->c_str() : nullptr, c.force);
        EXPECT_EQ(refresh, c.refresh);
        EXPECT_TRUE(inOrder(f.core.calls, c.calls)) << joined(f.core.calls);
        // rfind with position 0 looks only at the start of the call, so a result of 0 means that
        // the call begins with the forbidden text.
        for (const auto& no : c.noCalls)
            for (const auto& call : f.core.calls) EXPECT_NE(call.rfind(no, 0), 0u) << call;
        const auto texts = log.texts();
        // Taken by value because the placeholder is replaced in it; the row itself is const.
        for (std::string want : c.lines) {
            const size_t p = want.find("PATH");
            if (p != std::string::npos) want.replace(p, 4, f.path);
            // With a single wanted item inOrder becomes a search for one log line that is equal as
            // a whole, type word included.
            EXPECT_TRUE(inOrder(texts, {want})) << want << "\n" << joined(texts);
        }
        if (c.check) c.check();
    }
}

// A legacy port can be changed in the file but not in the running server. The reload must
// therefore warn, keep the old port in gOptions and warn again each time the file still differs
// from it.
TEST(ConfigReload, ALegacyPortChangeSaysItWaitsForARestart) {
    struct cas {
        const char* name;
        std::string oldText, newText;
        const char* warn;  // the one WARN line, "" for none
        size_t stream;
        // -1 means that the stream has no legacy port. In the row "a changed port" the file says
        // 9125, yet 9123 is expected, because that is the one still open.
        int live;  // the port in use afterwards, as before the reload
    } cases[] = {
        {"a port added to a kept stream", kTwoStreams, kTwoStreams + "streamportlegacy_2=9123\n",
         "WARN [CONFIG] Legacy source port 9123 of stream config# 2 opens after a restart.", 2, -1},
        {"a new stream with its own port", kTwoStreams, kTwoStreams + "streampath_3=/three\nstreamportlegacy_3=9124\n",
         "WARN [CONFIG] Legacy source port 9124 of stream config# 3 opens after a restart.", 3, -1},
        {"a changed port", kTwoStreams + "streamportlegacy_2=9123\n", kTwoStreams + "streamportlegacy_2=9125\n",
         "WARN [CONFIG] Legacy source port 9125 of stream config# 2 opens after a restart.", 2, 9123},
        {"a port taken out", kTwoStreams + "streamportlegacy_2=9123\n", kTwoStreams,
         "WARN [CONFIG] Legacy source port 9123 of stream config# 2 stays in use until a restart.", 2, 9123},
        {"the same port", kTwoStreams + "streamportlegacy_2=9123\n", kTwoStreams + "streamportlegacy_2=9123\n", "",
         2, 9123},
    };
    for (const cas& c : cases) {
        SCOPED_TRACE(c.name);
        logCapture log;
        reloadFixture f(c.oldText);
        f.reload(c.newText.c_str());
        const auto texts = log.texts();
        // Counts by a part of the text, so a second warning with other wording or another stream
        // would be noticed too. The exact line is compared below.
        EXPECT_EQ(log.count('W', "Legacy source port"), *c.warn ? 1u : 0u) << joined(texts);
        if (*c.warn) {
            EXPECT_TRUE(inOrder(texts, {c.warn})) << joined(texts);
        }
        EXPECT_EQ(gOptions.streamportlegacy(c.stream), c.live);
        // The port in use is still the old one: the next reload says so again.
        f.reload(c.newText.c_str());
        log.flush();
        // The log is not emptied between the two runs, so one warning from each adds up to 2. Had
        // the first reload stored the new port, the second would see no difference and the count
        // would stay at 1.
        EXPECT_EQ(log.count('W', "Legacy source port"), *c.warn ? 2u : 0u) << joined(log.texts());
    }
}

// Bad lines are reported by kind and skipped one by one, so a good line after them still applies.
TEST(ConfigReload, BadLinesOfTheReloadedFileAreSaidAndTheRestApplies) {
    logCapture log;
    reloadFixture f(kTwoStreams);
    // Two lines lack the equals sign and count as invalid statements; streamnosuchkey_2=1 has the
    // right form but an unknown key and counts as an invalid item. The temporary string lives
    // until the call has returned, so its c_str stays valid throughout.
    f.reload((kTwoStreams + "streammaxuser_2 7\nstreamnosuchkey_2=1\nstreamrelayurl_1 http://dj:SE/CRET@h.invalid/\n"
                            "streammaxuser_1=9\n")
                 .c_str());
    log.flush();
    const auto texts = log.texts();
    EXPECT_EQ(log.count('W', "Invalid statement"), 2u) << joined(texts);
    EXPECT_EQ(log.count('W', "Invalid item"), 1u) << joined(texts);
    // The relay line is itself malformed and is reported as such, but the password within its
    // address must not reach the log.
    EXPECT_EQ(log.linesWith("SE/CRET"), std::vector<std::string>());
    EXPECT_EQ(gOptions.getStreamConfigs(false).at(1).maxStreamUser, 9u);
    // The same file again says its bad lines again: they are still there.
    f.reload((kTwoStreams + "streammaxuser_2 7\n").c_str());
    log.flush();
    // Two from the first reload and one from the second, as the count runs over the whole capture.
    EXPECT_EQ(log.count('W', "Invalid statement"), 3u) << joined(log.texts());
}

// The administrator password in force is either adminpassword or, when that is absent, the source
// password. A change of either source of it must be announced but not applied, and a refused empty
// value must not be announced.
TEST(ConfigReload, AChangedAdminPasswordSaysItWaitsForARestart) {
    const char* const warn =
        "WARN [CONFIG] A changed administrator password takes effect after a restart; the one in use stays until "
        "then.";
    // Leaves out kBase, which sets both passwords, because the rows have to control whether each
    // of them is present.
    const std::string streams = "ypaddr=127.0.0.1\nstreampath_1=/one\n";
    // In the second row the file drops adminpassword, so the source password would administer
    // after a restart. It differs from the one in use, which is why a warning is due although no
    // new administrator password was written.
    struct cas {
        const char* name;
        std::string oldText, newText;
        bool warns;
        const char* inUse;  // the administrator password afterwards, as before the reload
    } cases[] = {
        {"a changed adminpassword", "password=Src0ne\nadminpassword=0ldAdm1n\n" + streams,
         "password=Src0ne\nadminpassword=N3wAdm1n\n" + streams, true, "0ldAdm1n"},
        {"adminpassword taken out: the source password administers after a restart",
         "password=Src0ne\nadminpassword=0ldAdm1n\n" + streams, "password=Src0ne\n" + streams, true, "0ldAdm1n"},
        {"no adminpassword and a changed source password, which administers",
         "password=0ldAdm1n\n" + streams, "password=N3wAdm1n\n" + streams, true, "0ldAdm1n"},
        {"the same adminpassword", "password=Src0ne\nadminpassword=0ldAdm1n\n" + streams,
         "password=Src0ne\nadminpassword=0ldAdm1n\nmaxuser=5\n" + streams, false, "0ldAdm1n"},
        {"no adminpassword and the same source password", "password=0ldAdm1n\n" + streams,
         "password=0ldAdm1n\nmaxuser=5\n" + streams, false, "0ldAdm1n"},
        {"an emptied adminpassword is refused, not announced", "password=Src0ne\nadminpassword=0ldAdm1n\n" + streams,
         "password=Src0ne\nadminpassword=\n" + streams, false, "0ldAdm1n"},
        {"no password at all is refused, not announced", "password=0ldAdm1n\n" + streams, "maxuser=5\n" + streams,
         false, "0ldAdm1n"},
    };
    for (const cas& c : cases) {
        SCOPED_TRACE(c.name);
        logCapture log;
        reloadFixture f(c.oldText);
        // As the start-up does: without one of its own, the source password administers.
        if (gOptions.adminpassword().empty()) gOptions.setOption(utf8("adminpassword"), gOptions.password());
        // The fallback above has made the two passwords equal where the old file had only one. The
        // reload has to apply the same fallback to the new file before comparing, or the row with
        // an unchanged source password would warn.
        f.reload(c.newText.c_str());
        const auto texts = log.texts();
        EXPECT_EQ(log.count('W', "administrator password"), c.warns ? 1u : 0u) << joined(texts);
        if (c.warns) {
            EXPECT_TRUE(inOrder(texts, {warn})) << joined(texts);
        }
        EXPECT_EQ(gOptions.adminpassword(), utf8(c.inUse));
        // Checks both spellings in every row, the refused and silent ones included, so neither the
        // old nor the new administrator password may appear in any log line.
        for (const char* secret : {"0ldAdm1n", "N3wAdm1n"}) EXPECT_EQ(log.linesWith(secret), std::vector<std::string>());
    }
}

TEST(ConfigReload, DroppedStreamLinesLeaveNothingToChangeOnTheNextReload) {
    // A stream that stops naming its intro file, cipher key or bitrate limit
    // falls back to the server-wide value; reloading the same file again
    // must not see a change and kick its source every time.
    logCapture log;
    reloadFixture f(
        cfg("introfile=g.mp3\nmaxbitrate=96000\nstreamintrofile_2=i.mp3\nstreamtsrncipherkey_2=k\n"
            "streammaxbitrate_2=64000\n"));
    f.core.active = {2};
    const std::string next = cfg("introfile=g.mp3\nmaxbitrate=96000\n");
    // All three of the stream's own values go at once, and the source is kicked for it. The
    // bitrate limit moves from the stream's 64000 to the server-wide 96000.
    EXPECT_TRUE(f.reload(next.c_str()));
    EXPECT_TRUE(inOrder(f.core.calls, {"kill 2"}));
    // The option must be unset rather than filled with a copy of g.mp3, since a copy would look
    // like a value of the stream's own next time.
    EXPECT_FALSE(gOptions.streamintrofile_set(2));
    EXPECT_EQ(gOptions.getStreamConfigs(true).at(2).maxStreamBitrate, 96000);

    // The kill took stream 2 out of the set. It is put back to play a source that has reconnected,
    // because without a live source the second reload would have nothing to kick.
    f.core.active = {2};
    f.core.calls.clear();
    EXPECT_FALSE(f.reload(next.c_str()));
    // Compares the whole list, not just an order: an unchanged live stream still gets its limits
    // passed on in place, but nothing else may be asked.
    EXPECT_EQ(f.core.calls, (std::vector<std::string>{"update 2  /two 0 96000"}));
    log.flush();
    // The first reload changed stream 2 and so did not log this line; the single one comes from
    // the second.
    EXPECT_EQ(log.count('I', "[CONFIG] No updates required for stream config# 2"), 1u);
}

// Turning the option on kills the running streams that have no config, here 5 and 7, while 2 is
// configured. The check belongs to the change from off to on, not to each reload.
TEST(ConfigReload, RequireStreamConfigsKicksEveryUnconfiguredStream) {
    logCapture log;
    reloadFixture f(cfg(""));
    // The registry walk may meet a dead stream (0) before the live ones.
    f.core.active = {2, 5, 7};
    // Puts the 0 ahead of 5 and 7, so a walk that stopped at the dead stream would miss both
    // kills.
    f.core.running = {2, 0, 5, 7};
    EXPECT_TRUE(f.reload(cfg("requirestreamconfigs=1\n").c_str()));
    EXPECT_TRUE(inOrder(f.core.calls, {"kill 5", "kill 7"})) << joined(f.core.calls);
    log.flush();
    EXPECT_EQ(log.count('I', "[CONFIG] Killing source for stream#5 as it is not in the known stream config(s)."), 1u);
    EXPECT_EQ(log.count('I', "[CONFIG] Killing source for stream#7 as it is not in the known stream config(s)."), 1u);

    // Already on: nothing is checked again.
    f.core.active = {9};
    // Empties the explicit list so that runningStreamIDs answers from active again, which now
    // holds only the unconfigured stream 9.
    f.core.running.clear();
    f.core.calls.clear();
    EXPECT_FALSE(f.reload(cfg("requirestreamconfigs=1\n").c_str()));
    // Neither configured stream is live, so no in-place update is expected either and the list
    // must be empty.
    EXPECT_TRUE(f.core.calls.empty()) << joined(f.core.calls);
}

// Stream 1 gets no special treatment when only stream 2 is left in the file: its source is killed
// and its config removed like any other.
TEST(ConfigReload, StreamOneLeavingTheFileIsRemoved) {
    logCapture log;
    reloadFixture f(cfg(""));
    f.core.active = {1};
    EXPECT_TRUE(f.reload((kBase + "streampath_2=/two\n").c_str()));
    EXPECT_TRUE(inOrder(f.core.calls, {"kill 1"}));
    log.flush();
    EXPECT_EQ(log.count('I', "[CONFIG] Removed stream config# 1"), 1u);
    EXPECT_EQ(configuredIds(), (std::set<size_t>{2}));
}

TEST(ConfigReload, ConcurrentReloadsDoNotInterleave) {
    logCapture log;
    reloadFixture f(cfg(""));
    // Written once before the threads start. Calling the fixture's reload from them would rewrite
    // the file while another thread reads it.
    writeFile(f.path, cfg("maxuser=5\n"));
    std::vector<std::thread> threads;
    // The threads share one fake core, which has no lock of its own, so the test relies on the
    // reloads running one after another.
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { reloadStreamConfigs(0, f.core); });
    for (auto& t : threads) t.join();
    int open = 0;
    for (const auto& t : log.texts()) {
        if (t.find("Starting stream config reload") != std::string::npos) {
            // The counter goes up at each start and down at each end. Runs in sequence keep it at
            // 0 or 1, while two overlapping ones would bring it to 2 at the second start.
            EXPECT_EQ(++open, 1) << "overlapping runs";
        }
        if (t.find("Completed stream config reload") != std::string::npos) --open;
    }
    EXPECT_EQ(open, 0);
    log.flush();
    // The first run changes the limit from 32 to 5 and the other three find it at 5 already, so
    // four reloads give one message.
    EXPECT_EQ(log.count('I', "Changing server maxuser from 32 to 5"), 1u);
}

// Calls the three methods directly with a record of id 0, bypassing the file. Each must return
// without touching the options, the core or the log.
TEST(ConfigReload, StreamRecordZeroIsIgnored) {
    logCapture log;
    reloadFixture f(cfg(""));
    config other;
    gOptions.removeStreamConfig(config::streamConfig(0), f.core);
    gOptions.addStreamConfig(other, config::streamConfig(0), f.core);
    // The returned value tells what was changed, so 0 means that nothing was.
    EXPECT_EQ(gOptions.updateStreamConfig(other, config::streamConfig(0), f.core), 0u);
    EXPECT_TRUE(f.core.calls.empty());
    log.flush();
    EXPECT_EQ(log.count('I', "stream config#"), 0u);
    EXPECT_EQ(configuredIds(), (std::set<size_t>{1, 2}));
}
