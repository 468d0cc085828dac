// Stream records with and without fallbacks, the URL splitter and the
// find-or-insert of the record map.
#include <gtest/gtest.h>

#include <fstream>

#include "../base/tempDir.h"
#include "support/logCapture.h"
#include "config/config.h"

using uniString::utf8;

namespace {

// Stream records with fallback read the server-wide values of gOptions, so
// these tests load their files into it and clear it afterwards.
class StreamConfigs : public ::testing::Test {
protected:
    void TearDown() override {
        gOptions.clearAll();
        config::setLegacySourcePortQuery(nullptr);
    }
    config& loaded(const std::string& content) {
        std::ofstream(dir / "s.conf", std::ios::binary) << content;
        gOptions.clearAll();
        gOptions.load(utf8(dir / "s.conf"), true);
        return gOptions;
    }
    tempDir dir;
};

TEST_F(StreamConfigs, OnlyNamedStreamsGetRecords) {
    auto& c = loaded("streampath_2=/two\nstreammaxuser_5=3\n");
    const auto m = c.getStreamConfigs(false);
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m.at(2).urlPath, "/two");
    EXPECT_EQ(m.at(2).streamID, 2u);
    EXPECT_EQ(m.at(5).maxStreamUser, 3u);
    EXPECT_EQ(c.getStreamConfigs(true).size(), 2u);
}

TEST_F(StreamConfigs, StreamIdValuesOutsideTheStreamRangeNameNoStream) {
    auto& c = loaded("streamid_2=0\nstreamid_3=4000000000\nstreamid_4=7\n");
    const auto m = c.getStreamConfigs(true);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m.begin()->first, 7u);
    EXPECT_EQ(m.begin()->second.streamID, 7u);
}

TEST_F(StreamConfigs, FallbackFillsWhatTheStreamLeavesOpen) {
    auto& c = loaded(
        "maxuser=32\nallowrelay=0\nallowpublicrelay=0\nmaxbitrate=128\npassword=src\nadminpassword=adm\n"
        "publicserver=never\n"
        "streamid_2=2\nstreammaxuser_2=50\nstreamallowrelay_2=1\nstreampassword_2=\n"
        "streammaxbitrate_2=0\n"
        "streammaxuser_3=20\nstreamallowpublicrelay_3=1\nstreamadminpassword_3=own\nstreampublicserver_3=always\n");
    const auto fb = c.getStreamConfigs(true);
    const auto raw = c.getStreamConfigs(false);
    // Stream 2: a limit above maxuser counts as none; explicit values hold.
    EXPECT_EQ(fb.at(2).maxStreamUser, 0u);
    EXPECT_EQ(raw.at(2).maxStreamUser, 50u);
    EXPECT_TRUE(fb.at(2).allowRelay);
    EXPECT_FALSE(fb.at(2).allowPublicRelay);
    EXPECT_EQ(fb.at(2).maxStreamBitrate, 0);
    EXPECT_EQ(fb.at(2).password, "src");
    EXPECT_EQ(raw.at(2).password, "");
    EXPECT_EQ(fb.at(2).adminPassword, "adm");
    EXPECT_EQ(fb.at(2).publicServer, "never");
    // Stream 3: what it did not set comes from the server-wide keys.
    EXPECT_EQ(fb.at(3).maxStreamUser, 20u);
    EXPECT_FALSE(fb.at(3).allowRelay);
    EXPECT_TRUE(raw.at(3).allowRelay);
    EXPECT_TRUE(fb.at(3).allowPublicRelay);
    EXPECT_EQ(fb.at(3).maxStreamBitrate, 128);
    EXPECT_EQ(raw.at(3).maxStreamBitrate, 0);
    EXPECT_EQ(fb.at(3).adminPassword, "own");
    EXPECT_EQ(fb.at(3).publicServer, "always");
    EXPECT_EQ(raw.at(2).publicServer, "");
}

TEST_F(StreamConfigs, LegacyPortEqualToServerPortReadsAsNone) {
    config::setLegacySourcePortQuery([] { return 8001; });
    auto& c = loaded("streamportlegacy_2=8001\nstreamportlegacy_3=8002\nstreampath_4=/x\n");
    const auto fb = c.getStreamConfigs(true);
    EXPECT_EQ(fb.at(2).portLegacy, -1);
    EXPECT_EQ(fb.at(3).portLegacy, 8002);
    EXPECT_EQ(fb.at(4).portLegacy, -1);
    EXPECT_EQ(c.getStreamConfigs(false).at(2).portLegacy, 8001);
}

TEST_F(StreamConfigs, RelayAndBackupLists) {
    auto& c = loaded(
        "streamrelayurl_3=http://r.test:9000/s\nstreambackupurl_2=b.test/x\nstreampath_4=/p\n"
        "streamrelayurl_1=http://one.test\n");
    const auto relays = c.getRelayList();
    ASSERT_EQ(relays.size(), 2u);
    EXPECT_EQ(relays[0].streamID, 1u);
    EXPECT_EQ(relays[1].streamID, 3u);
    EXPECT_EQ(relays[1].relayUrl.server, "r.test");
    EXPECT_EQ(relays[1].relayUrl.port, 9000);
    EXPECT_EQ(relays[1].relayUrl.path, "/s");
    const auto backup = c.getBackupStreamConfig(2);
    ASSERT_EQ(backup.size(), 1u);
    EXPECT_EQ(backup[0].backupUrl.url, "b.test/x");
    EXPECT_TRUE(c.getBackupStreamConfig(4).empty());
    EXPECT_TRUE(c.getBackupStreamConfig(9).empty());
}

// One WARN line a load for each relay or backup URL whose user part must be
// percent-encoded (besides the one for TLS), and none shows a character of
// a password.
TEST_F(StreamConfigs, UnencodedUserPartsAreWarnedOfWithoutTheirPasswords) {
    logCapture log;
    auto& c = loaded(
        "streamrelayurl_1=https://dj:SE/CRET30@127.0.0.1:9/x\n"
        "streambackupurl_2=https://dj:SE?CRET31@127.0.0.1:9/b\n"
        "streamrelayurl_3=http://dj:SE#CRET32@127.0.0.1:9/x\nstreambackupurl_3=http://dj:SECRET33@127.0.0.1:9/b\n"
        "streamrelayurl_4=http://127.0.0.1:9/x\n");
    config::warnOfUrls(c.getStreamConfigs(true));
    const std::string must = "') holds \"/\", \"?\" or \"#\" in its user name or password: they must be "
                             "percent-encoded there (%2F, %3F, %23). Until then everything up to its last \"@\" is "
                             "taken as user name and password (an \"@\" in a path or query must be written %40)";
    const std::vector<std::string> want = {
        "WARN [CONFIG] The relay URL of stream config# 1 (`https://127.0.0.1:9/x') asks for TLS, which this server "
        "does not speak: it is fetched as plain HTTP from 127.0.0.1:9",
        "WARN [CONFIG] The relay URL of stream config# 1 (`https://127.0.0.1:9/x" + must,
        "WARN [CONFIG] The backup URL of stream config# 2 (`https://127.0.0.1:9/b') asks for TLS, which this server "
        "does not speak: it is fetched as plain HTTP from 127.0.0.1:9",
        "WARN [CONFIG] The backup URL of stream config# 2 (`https://127.0.0.1:9/b" + must,
        "WARN [CONFIG] The relay URL of stream config# 3 (`http://127.0.0.1:9/x" + must,
    };
    EXPECT_EQ(log.texts(), want);
    for (const char* secret : {"SE/", "SE?", "SE#", "CRET", "dj:"})
        EXPECT_EQ(log.linesWith(secret), std::vector<std::string>()) << secret;
}

TEST(StreamConfigMap, FindOrInsertCarriesTheAskedID) {
    config::streamConfigMap m;
    EXPECT_EQ(m[7].streamID, 7u);
    EXPECT_EQ(m[7].portLegacy, -1);
    EXPECT_TRUE(m[7].allowRelay);
    m[7].urlPath = "/seven";
    EXPECT_EQ(m[7].urlPath, "/seven");
    EXPECT_EQ(m.size(), 1u);
}

TEST(ParseUrl, Forms) {
    struct {
        const char* url;
        const char* server;
        int port;
        const char* path;
    } cases[] = {
        {"http://host:8000/path", "host", 8000, "/path"},
        {"host:8000/path", "host", 8000, "/path"},
        {"host", "host", 80, "/"},
        {"host:8000", "host", 8000, "/"},
        {"host/a:b", "host", 80, "/a:b"},
        {"host:x/y", "host", 0, "/y"},
        {"https://h.test/a/b?c=d", "h.test", 80, "/a/b?c=d"},
        {"host:99999999999/y", "host", 0, "/y"},
        {"", "", 0, ""},
        {"http://127.0.0.1:8000/stream/1/", "127.0.0.1", 8000, "/stream/1/"},
        {"127.0.0.1", "127.0.0.1", 80, "/"},
        // A user name and password are left out of the parts.
        {"http://u:pw@host:8000/x", "host", 8000, "/x"},
        {"http://u:pw@127.0.0.1:8000/stream/1/", "127.0.0.1", 8000, "/stream/1/"},
        {"http://u@host/", "host", 80, "/"},
        {"http://u:pw@host", "host", 80, "/"},
        {"u:pw@host:8000/x", "host", 8000, "/x"},
        {"http://u:p@w@host:81/a", "host", 81, "/a"},
        {"http://:pw@host:82", "host", 82, "/"},
        // The host follows the last "@": a password's unencoded "/", "?"
        // or "#" leads nowhere else, and an "@" of a path or query is
        // taken for a user part's, as the URL is shown.
        {"https://dj:SE/CRET30@127.0.0.1:9/x", "127.0.0.1", 9, "/x"},
        {"http://dj:SE?CRET31@127.0.0.1:9/x", "127.0.0.1", 9, "/x"},
        {"http://dj:SE#CRET32@127.0.0.1:9/x?y", "127.0.0.1", 9, "/x?y"},
        {"dj:SE/CRET@127.0.0.1:9/x", "127.0.0.1", 9, "/x"},
        {"http://host:83/a@b:84/c", "b", 84, "/c"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.url);
        utf8 server = "junk", path = "junk";
        int port = -5;
        EXPECT_EQ(config::parseUrl(tc.url, server, port, path), tc.url);
        EXPECT_EQ(server, tc.server);
        EXPECT_EQ(port, tc.port);
        EXPECT_EQ(path, tc.path);
        const config::urlObj u(tc.url);
        EXPECT_EQ(u.url, tc.url);
        EXPECT_EQ(u.path, tc.path);
    }
}

TEST(ValueAt, ElementOrDefault) {
    const std::vector<utf8> v{"a", "b"};
    EXPECT_EQ(config::valueAt(v, 1, "d"), "b");
    EXPECT_EQ(config::valueAt(v, 2, "d"), "d");
    EXPECT_EQ(config::valueAtOr(v, 5, "e"), "e");
    EXPECT_EQ(config::valueAtOr(v, 5, nullptr), "");
}

}  // namespace
