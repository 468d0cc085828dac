/*
 * Checks that a configuration survives the trip through its text file, both when the whole file is
 * rewritten and when one stream's key is edited in place. The rewrite tests load an mv.conf, write
 * it back to the path that load was given, and then compare the text or load it into a second
 * object and compare option by option. The key tests call editConfigFileEntry on the global
 * gOptions, passing two flags that carry what was found or written from one included file to the
 * next. Each test works in a tempDir of its own.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "config/config.h"
#include "tests/base/tempDir.h"
#include "support/logCapture.h"

using uniString::utf8;

namespace {
// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before anything loads it. Binary mode keeps \r\n as given.
void put(const std::string& path, const std::string& content) { std::ofstream(path, std::ios::binary) << content; }
// A file that cannot be opened gives an empty string, the same as an empty file, so use exists()
// or namesIn() where the difference matters.
std::string get(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}
// Writes text as the folder's mv.conf and loads it into c; returns its path.
std::string loadFrom(config& c, const tempDir& d, const std::string& text) {
    const std::string path = d / "mv.conf";
    put(path, text);
    c.load(utf8(path), false);
    return path;
}
bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }
// getline drops the \n but keeps a \r, and a final line without a line end still counts. Text that
// ends in \n gives no extra empty element.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream ss(text);
    for (std::string l; std::getline(ss, l);) out.push_back(l);
    return out;
}
// Names in the folder other than the ones expected, e.g. left-over temporary files.
std::set<std::string> namesIn(const std::string& dir) {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}
// The options whose values differ between two configurations, as
// "key_N=a|b". Elements past an option's stored ones read as its default,
// so a value left out because it equals the default is not a difference.
std::vector<std::string> differences(const config& a, const config& b) {
    std::vector<std::string> out;
    for (const auto& [key, e] : a.getOptionMap()) {
        const auto& eb = b.getOptionMap().at(key);
        // Compares up to the larger count, because one side may have left out trailing values
        // equal to the default. With counts of 3 and 8, indices 1 to 7 are compared and the
        // shorter side answers with defaults from 3 on.
        const size_t n = (a.*e.multi)() ? std::max((a.*e.count)(), (b.*eb.count)()) : 1;
        // Per-stream options start at 1 because streams are numbered from 1 in the file, so
        // element 0 cannot be carried by it. Server-wide options have just element 0.
        for (size_t i = (a.*e.multi)() ? 1 : 0; i < n; ++i) {
            const std::string va = (a.*e.getString)(i).toStdString(), vb = (b.*eb.getString)(i).toStdString();
            if (va != vb) out.push_back(key.toStdString() + "_" + std::to_string(i) + "=" + va + "|" + vb);
        }
    }
    return out;
}
}  // namespace

TEST(ConfigRewrite, DefaultsOnlyChangedIsTheStreamOneEntry) {
    tempDir d;
    config c;
    const std::string path = loadFrom(c, d, "");
    c.rewriteConfigurationFile(true, false);
    // The two arguments of the rewrite are whether to write changed options only and whether to
    // log. An unchanged configuration still names stream 1, and the last line has no line end.
    EXPECT_EQ(get(path), "streamid_1=1");
}

TEST(ConfigRewrite, FullWriteNamesEveryGlobalKeyOnceAndSkipsAliases) {
    tempDir d;
    config c;
    const std::string path = loadFrom(c, d, "portlegacy=9001\n");
    c.rewriteConfigurationFile(false, false);
    std::map<std::string, int> seen;
    // Counts lines by the text before the '=', so a key written twice shows as 2 and per-stream
    // keys keep their _N suffix.
    for (const auto& l : linesOf(get(path))) ++seen[l.substr(0, l.find('='))];
    for (const auto& [key, e] : c.getOptionMap()) {
        const std::string k = key.toStdString();
        if ((c.*e.multi)()) continue;
        // Aliases are left out because their target is written, and naming both would give one
        // value twice. flashpolicyserverport and publicport are still at -1 here and are expected
        // to be absent. portlegacy has the same default but was loaded as 9001, so it must appear.
        const bool never = k == "include" || k == "dstip" || k == "yport" || k == "showlastsongs" ||
                           k == "flashpolicyserverport" || k == "publicport";
        EXPECT_EQ(seen[k], never ? 0 : 1) << k;
    }
    // relayserver and relayport are accepted when loading but are not keys of the option map, so
    // they must not appear as lines of their own.
    EXPECT_EQ(seen["relayserver"] + seen["relayport"], 0);
    EXPECT_EQ(seen["streamid_1"], 1);
    EXPECT_TRUE(get(path).find("portlegacy=9001") != std::string::npos);
    EXPECT_NE(get(path).back(), '\n');
}

TEST(ConfigRewrite, WholeConfigurationsReadBackAsTheyWere) {
    // Mixes what a hand-written file may hold: a comment, a section line, both kinds of line end,
    // non-ASCII and control bytes, a blank inside a value, a flag given as a word, streams with
    // gaps between them, and an include that matches no file.
    const std::string file =
        "; a comment\r\n[section]\r\n"
        "portbase=9000\npassword=p w\nadminpassword=\xC3\xA9\x01x\nadaptivebuffersize=2.5\n"
        "maxheaderlinesize=-1\nw3cenable=no\nlogfile=/var/log/mv.log\nhidestats=1\n"
        "streampath_3=three\nstreammaxuser_3=7\nstreamauthhash_2=abcdefghij0123456789\n"
        "relayserver=relay.test\nrelayport=8010\ninclude=missing*.conf\n";
    // Both modes must give the same configuration. With changed options only, the reader has to
    // fill in what was left out from its own defaults.
    for (bool onlyChanged : {false, true}) {
        tempDir d;
        const std::string path = d / "mv.conf";
        put(path, file);
        config a;
        a.load(utf8(path), false);
        a.rewriteConfigurationFile(onlyChanged, false);
        EXPECT_EQ(get(path + ".backup"), file);
        // A new object, so that a value missing from the written file shows up as a default
        // instead of being hidden by what the first object still holds.
        config b;
        b.load(utf8(path), false);
        EXPECT_EQ(differences(a, b), std::vector<std::string>{}) << "onlyChanged=" << onlyChanged;
        EXPECT_TRUE(b.deferredMessages().empty());
        // The relayserver and relayport pair comes back as one option, the relay URL of stream 1,
        // with host and port joined.
        EXPECT_EQ(b.streamrelayurl(1), utf8("http://relay.test:8010"));
    }
}

TEST(ConfigRewrite, EveryOptionSetReadsBackAsItWas) {
    // Every key of the catalogue set away from its default, per-stream keys
    // for stream 2; numbers, flags and texts all parse "7".
    config catalogue;
    std::string file;
    for (const auto& [key, e] : catalogue.getOptionMap()) {
        const std::string k = key.toStdString();
        // An include line would be acted on as a file to read instead of being stored.
        if (k == "include" || k == "unique") continue;  // not values of their own
        // Aliases and their targets both get 7, so the order in which the map lists them does not
        // change the result.
        file += k + ((catalogue.*e.multi)() ? "_2" : "") + "=7\n";
    }
    for (bool onlyChanged : {false, true}) {
        tempDir d;
        const std::string path = d / "mv.conf";
        put(path, file);
        config a;
        a.load(utf8(path), false);
        a.rewriteConfigurationFile(onlyChanged, false);
        config b;
        b.load(utf8(path), false);
        EXPECT_EQ(differences(a, b), std::vector<std::string>{}) << "onlyChanged=" << onlyChanged;
        // Guards against an empty success: if the file had not been applied, both objects would
        // hold defaults and show no differences.
        EXPECT_EQ(a.maxuser(), 7);
        EXPECT_EQ(b.streammaxuser(2), 7);
    }
}

TEST(ConfigRewrite, RunTimeLogChangeIsWrittenInsteadOfTheStoredValue) {
    tempDir d;
    config c;
    const std::string path = loadFrom(c, d, "log=1\nlogfile=/tmp/x.log\n");
    // log is a deferred option: a change at run time is kept for the next write, while log() goes
    // on answering with the value the server runs with.
    c.setOption(utf8("log"), utf8("0"));
    EXPECT_TRUE(c.log());  // not applied to the running server
    c.rewriteConfigurationFile(true, false);
    const std::string text = get(path);
    EXPECT_EQ(linesOf(text)[0], "log=0") << text;
    // The old value must not be written alongside the new one. The search would also match
    // screenlog=1, but that is still the default and is left out when only changes are written.
    EXPECT_EQ(text.find("log=1"), std::string::npos) << text;
}

TEST(ConfigRewrite, ValuesWithLineBreaksAreNeverWritten) {
    tempDir d;
    config c;
    const std::string path = loadFrom(c, d, "");
    // If written as it stands, the part after the line break would be read back as an option line
    // of its own and set portbase to 1.
    c.setOption(utf8("password"), utf8("a\nportbase=1"));
    c.setOption(utf8("streampath_2"), utf8("/x\r\nadminpassword=owned"));
    // An ordinary change next to the two bad ones shows that a refused value costs only its own
    // line and does not stop the rewrite.
    c.setOption(utf8("maxuser"), utf8("5"));
    logCapture log;
    c.rewriteConfigurationFile(true, false);
    const std::string text = get(path);
    EXPECT_EQ(text.find("portbase"), std::string::npos) << text;
    EXPECT_EQ(text.find("owned"), std::string::npos) << text;
    EXPECT_NE(text.find("maxuser=5"), std::string::npos) << text;
    // Flushed before counting so that messages still on their way to the capture are included.
    log.flush();
    EXPECT_EQ(log.count('E', "`password'"), 1u);
    EXPECT_EQ(log.count('E', "`streampath_2'"), 1u);
    EXPECT_EQ(log.count('E', "portbase=1"), 0u);  // the value itself is not logged
}

TEST(ConfigRewrite, FailuresThrowTheirTextAndLeaveTheOldFile) {
    tempDir d;
    const std::string path = d / "mv.conf";
    const std::string old = "portbase=9000\n";
    put(path, old);
    config c;
    c.load(utf8(path), false);

    // A folder that does not exist: nothing can be created.
    config elsewhere;
    // Loading a path that does not exist does not throw, but the object keeps the path and the
    // later rewrite aims at it.
    elsewhere.load(utf8(d / "no/such/dir/mv.conf"), false);
    // Caught by hand because EXPECT_THROW checks the type only, and here the text of the message
    // matters too.
    try {
        elsewhere.rewriteConfigurationFile(false, false);
        ADD_FAILURE() << "no throw";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot open config file `" + d / "no/such/dir/mv.conf" + "' for writing");
    }

    // A read-only folder (root writes anyway, so only as another user).
    if (geteuid() != 0) {
        ASSERT_EQ(chmod(d.path().c_str(), 0555), 0);
        EXPECT_THROW(c.rewriteConfigurationFile(false, false), std::runtime_error);
        // Write permission is given back before the checks go on, since the next step needs to
        // create files here and the folder has to be removable at the end.
        chmod(d.path().c_str(), 0755);
        EXPECT_EQ(get(path), old);
    }

    // The disk fills up half way: a file-size limit makes the write fail.
    struct rlimit saved {};
    getrlimit(RLIMIT_FSIZE, &saved);
    // Going over the file-size limit raises SIGXFSZ, which ends the process by default. With the
    // signal ignored, the write call fails instead and the error path can be tested.
    auto oldHandler = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // Only the soft limit is lowered, so it can be raised again afterwards. 64 bytes hold the
    // 14-byte original but not a full write of every server-wide option.
    small.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    // The message is kept and checked later because the limit applies to the whole process. Both
    // the limit and the signal handler are restored before the outcome is compared.
    std::string what;
    try {
        c.rewriteConfigurationFile(false, false);
    } catch (const std::runtime_error& e) {
        what = e.what();
    }
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(what, "I/O error writing to file " + path);
    EXPECT_EQ(get(path), old);
    // No .backup either: a write that fails must leave the folder exactly as it was, so the old
    // file may be touched only once the new text is complete.
    EXPECT_EQ(namesIn(d.path()), (std::set<std::string>{"mv.conf"}));  // no temporary file left
}

TEST(ConfigRewrite, KeepsPermissionBitsAndTheBackupCopy) {
    tempDir d;
    const std::string path = d / "mv.conf";
    put(path, "maxuser=3\n");
    // The mode is set explicitly so that the check does not depend on the umask, and a replacement
    // file created with default permissions would normally show.
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    config c;
    c.load(utf8(path), false);
    c.rewriteConfigurationFile(true, false);
    // The second rewrite shows that the backup is replaced each time: it ends up holding the
    // result of the first rewrite and no longer the original text, which had no streamid line.
    c.rewriteConfigurationFile(true, false);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(get(path + ".backup"), "maxuser=3\nstreamid_1=1");
    EXPECT_EQ(get(path), "maxuser=3\nstreamid_1=1");
}

TEST(ConfigRewrite, LogsWhenAsked) {
    tempDir d;
    config c;
    const std::string path = loadFrom(c, d, "");
    // Capturing starts after the load, so only messages from the rewrite can be counted.
    logCapture log;
    c.rewriteConfigurationFile(true, true);
    log.flush();
    EXPECT_EQ(log.count('I', "[CONFIG] Rewriting config file"), 1u);
}

namespace {
// Two valid keys of 20 letters and digits that differ in case, so a test can tell which edit wrote
// a line.
const char kKey[] = "abcdefghij0123456789";
const char kKey2[] = "ABCDEFGHIJ0123456789";
}  // namespace

// Existing key lines of the stream are replaced where they stand, and whatever is missing is
// appended at the end. If both are missing, streamid comes before the key; if the key line exists,
// only streamid is added.
TEST(DirectoryKeyEdit, RewritesOrAppendsTheStreamsLines) {
    struct Case {
        const char* name;
        // Also the value of an appended streamid line: stream 2 gives streamid_2=2.
        size_t stream;
        // In the second case "  StreamAuthHash_2 = x" matches stream 2 despite its blanks and
        // capitals and is rewritten in plain form. streamauthhash_20 must not match, although it
        // starts with the same text. If the last line has no line end, one is put in before
        // anything is appended, so "portbase=8000" is not run together with the new line.
        std::string before;
        std::string after;
    } cases[] = {
        {"CRLF line ends kept, also on the replaced line", 1,
         "portbase=8000\r\nstreamauthhash_1=old\r\n; note\r\n",
         std::string("portbase=8000\r\nstreamauthhash_1=") + kKey + "\r\n; note\r\nstreamid_1=1"},
        {"every line of the stream replaced, others kept byte for byte", 2,
         "  StreamAuthHash_2 = x\nstreamauthhash_20=y\nstreamAuthhash_2=z",
         std::string("streamauthhash_2=") + kKey + "\nstreamauthhash_20=y\nstreamauthhash_2=" + kKey + "\nstreamid_2=2"},
        {"neither line: both appended on lines of their own", 2, "portbase=8000\n",
         std::string("portbase=8000\nstreamid_2=2\nstreamauthhash_2=") + kKey},
        {"no line end at the end of the file", 2, "portbase=8000",
         std::string("portbase=8000\nstreamid_2=2\nstreamauthhash_2=") + kKey},
        {"streamid present: only the key appended", 3, "streamid_3=3\r\n",
         std::string("streamid_3=3\r\nstreamauthhash_3=") + kKey},
        {"empty file", 1, "", std::string("streamid_1=1\nstreamauthhash_1=") + kKey},
        {"comments and lines that are no options are not read", 1,
         "#streamauthhash_1=a\nstreamauthhash_0=b\nnonsense_1=c\nstreamauthhash_1\n",
         std::string("#streamauthhash_1=a\nstreamauthhash_0=b\nnonsense_1=c\nstreamauthhash_1\nstreamid_1=1\n"
                     "streamauthhash_1=") + kKey},
        {"a key without suffix is stream 1", 1, "streamauthhash=old\n",
         std::string("streamauthhash_1=") + kKey + "\nstreamid_1=1"},
    };
    for (const auto& c : cases) {
        tempDir d;
        const std::string path = d / "mv.conf";
        put(path, c.before);
        // Both flags start false for a new edit, and the call sets them as it finds or writes the
        // lines.
        bool keyWritten = false, streamSeen = false;
        EXPECT_TRUE(gOptions.editConfigFileEntry(c.stream, utf8(path), utf8(kKey), keyWritten, streamSeen, true))
            << c.name;
        EXPECT_EQ(get(path), c.after) << c.name;
        // The backup is the text from before the edit, byte for byte, even where the file was
        // empty.
        EXPECT_EQ(get(path + ".backup"), c.before) << c.name;
        // Appending counts too: after a successful edit both flags are true, whether the lines
        // were already there or had to be added.
        EXPECT_TRUE(keyWritten && streamSeen) << c.name;
    }
}

TEST(DirectoryKeyEdit, FollowsIncludesAndStopsCycles) {
    tempDir d;
    const std::string top = d / "mv.conf", inc = d / "streams.conf";
    // The top file includes the second file and also itself, and the second includes *.conf, which
    // matches both. The edit ends only if files already visited are skipped. The names are
    // relative and are found in the folder of the file that names them.
    put(top, "include=streams.conf\ninclude=mv.conf\n");
    put(inc, "streamid_2=2\nstreamauthhash_2=old\ninclude=*.conf\n");
    bool keyWritten = false, streamSeen = false;
    EXPECT_TRUE(gOptions.editConfigFileEntry(2, utf8(top), utf8(kKey), keyWritten, streamSeen, true));
    // The flags set while editing the include hold for the top file as well, which therefore has
    // nothing to add. Deciding per file would append a second key line here.
    EXPECT_EQ(get(top), "include=streams.conf\ninclude=mv.conf\n");  // nothing appended
    EXPECT_EQ(get(inc), std::string("streamid_2=2\nstreamauthhash_2=") + kKey + "\ninclude=*.conf\n");

    // streamid in the include, no key anywhere: the key goes to the top file.
    put(inc, "streamid_4=4\n");
    // The flags are still true from the first edit. Left that way, they would say that the key had
    // been written, and it would not be appended.
    keyWritten = streamSeen = false;
    EXPECT_TRUE(gOptions.editConfigFileEntry(4, utf8(top), utf8(kKey2), keyWritten, streamSeen, true));
    EXPECT_EQ(get(top), std::string("include=streams.conf\ninclude=mv.conf\nstreamauthhash_4=") + kKey2);
    EXPECT_EQ(get(inc), "streamid_4=4\n");
}

TEST(DirectoryKeyEdit, RefusalsLeaveFilesAlone) {
    tempDir d;
    const std::string path = d / "mv.conf";
    logCapture log;
    bool keyWritten = false, streamSeen = false;
    // Nothing can be backed up when the file is missing, so the edit reports failure and does not
    // start a new file holding only the key.
    EXPECT_FALSE(gOptions.editConfigFileEntry(1, utf8(path), utf8(kKey), keyWritten, streamSeen, true));
    EXPECT_TRUE(namesIn(d.path()).empty());  // a missing file is not created
    log.flush();
    EXPECT_EQ(log.count('E', "[CONFIG] Could not backup original file `" + path + "'"), 1u);

    const std::string old = "streamauthhash_1=old\n";
    put(path, old);
    // All but "short" are exactly 20 characters long, so length alone does not decide. They fail
    // on a line break or an underscore, and a line break inside a key could otherwise start
    // another option line.
    for (const char* bad : {"short", "abcdefghij012345678\n", "abcdefghij\r\nstreamid", "abcdefghij012345678_"}) {
        EXPECT_FALSE(gOptions.editConfigFileEntry(1, utf8(path), utf8(bad), keyWritten, streamSeen, true)) << bad;
        EXPECT_EQ(get(path), old);
    }
    // The key is checked before any file is touched, so a refusal does not even leave a backup.
    EXPECT_FALSE(exists(path + ".backup"));
    // An empty key clears the stream's key.
    EXPECT_TRUE(gOptions.editConfigFileEntry(1, utf8(path), utf8(), keyWritten, streamSeen, true));
    // Clearing keeps the key line with nothing after the '=' and still adds the missing streamid
    // line.
    EXPECT_EQ(get(path), "streamauthhash_1=\nstreamid_1=1");
}

// Each edit reads the whole file, changes it and writes it back. If two of the 100 edits
// overlapped, the later write would drop the lines of the earlier one, so the edits have to be
// serialised inside the call.
TEST(DirectoryKeyEdit, ConcurrentEditsOfOneFileAllLand) {
    tempDir d;
    const std::string path = d / "mv.conf";
    put(path, "portbase=8000\n");
    std::vector<std::thread> ts;
    for (size_t stream = 1; stream <= 4; ++stream)
        ts.emplace_back([&, stream] {
            for (int i = 0; i < 25; ++i) {
                // Flags local to each call: they describe one edit and must not be shared between
                // threads or rounds.
                bool k = false, s = false;
                // The rounds run from 0 to 24, so the last is even and leaves kKey2, whatever
                // order the threads take.
                EXPECT_TRUE(gOptions.editConfigFileEntry(stream, utf8(path), utf8(i % 2 ? kKey : kKey2), k, s, true));
            }
        });
    for (auto& t : ts) t.join();
    const auto lines = linesOf(get(path));
    // A multiset, since the order of the appended lines depends on which thread came first, while
    // a line appended twice must still show.
    std::multiset<std::string> got(lines.begin(), lines.end());
    std::multiset<std::string> want = {"portbase=8000"};
    for (int s = 1; s <= 4; ++s) {
        want.insert("streamid_" + std::to_string(s) + "=" + std::to_string(s));
        want.insert("streamauthhash_" + std::to_string(s) + "=" + kKey2);  // the last edit of each
    }
    EXPECT_EQ(got, want);
}

// Per-stream tables hold every index up to the highest stream: a rewrite
// must not turn the indices between streams into streams of their own.
TEST(ConfigRewrite, StreamsBetweenStreamsAreNotInvented) {
    struct Case {
        const char* file;
        // The streams expected after reading back. A streammaxuser_7 makes a table of eight
        // elements, 0 to 7, in which streams 3 to 6 are filler; writing a line for each of them
        // would turn them into streams.
        std::set<size_t> streams;
    } cases[] = {
        {"streammaxuser_7=10\nstreampassword_2=x\n", {2, 7}},
        {"streamid_3=3\nstreamid_5=5\nstreampath_5=/five\n", {3, 5}},
        {"portbase=9000\n", {1}},
    };
    for (const auto& c : cases) {
        for (bool onlyChanged : {false, true}) {
            tempDir d;
            config first;
            const std::string path = loadFrom(first, d, c.file);
            first.rewriteConfigurationFile(onlyChanged, false);
            config again;
            again.load(utf8(path), false);
            std::set<size_t> ids;
            for (const auto& [id, record] : again.getStreamConfigs(false)) ids.insert(id);
            // A file that names no stream may come back with stream 1 or with none, so only an
            // upper bound is checked.
            if (c.streams == std::set<size_t>{1}) {
                EXPECT_LE(ids.size(), 1u) << c.file;
            } else {
                EXPECT_EQ(ids, c.streams) << c.file << " onlyChanged=" << onlyChanged << "\n" << get(path);
            }
            // Compared for every file, including those that do not set these options; there both
            // sides have to read the default.
            EXPECT_EQ(again.streammaxuser(7), first.streammaxuser(7));
            EXPECT_EQ(again.streampath(5), first.streampath(5));
        }
    }
}
