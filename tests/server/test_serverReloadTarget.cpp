// What the live reload does to the running server: streams updated in place,
// references given back, the registry walk, list clearing and relay starts.

#include <gtest/gtest.h>

#include <vector>

#include "config/config.h"
#include "server/banList.h"
#include "server/ripList.h"
#include "server/serverReloadTarget.h"
#include "server/serverStartup.h"
#include "server/streamData.h"
#include "support/logCapture.h"
#include "support/registryFixture.h"

using uniString::utf8;

namespace {

struct attached {
    streamData* s = nullptr;
    streamData::writerToken t = 0;
    void leave() {
        if (s) streamData::streamSourceLost("[T] ", s, t);
        s = nullptr;
    }
};

attached attach(size_t id, const char* authHash = "") {
    attached a;
    a.s = streamData::createStreamV1("[T] ", id, "dj", authHash, {{"icy-br", "128"}}, "127.0.0.1", 4000, urlParts{},
                                     "", "", 10, 64000, true, false, a.t);
    return a;
}

class ReloadTargetTest : public emptyRegistryTest {
protected:
    void TearDown() override {
        clientMakers().relay = nullptr;
        clientMakers().relayAlive = nullptr;
        emptyRegistryTest::TearDown();
    }
};

}  // namespace

TEST_F(ReloadTargetTest, RunningStreamTakesKeyAndLimitsInPlace) {
    logCapture log;
    attached a = attach(2, "oldkey");
    ASSERT_TRUE(a.s);
    streamData::updateStreamConfig(2, utf8("newkey"), utf8("/two"), 25, 128000);
    EXPECT_EQ(a.s->getAuthHash(), utf8("newkey"));
    EXPECT_EQ(a.s->getMaxUsers(), 25);
    EXPECT_EQ(a.s->getMaxBitrate(), 128000);
    EXPECT_FALSE(a.s->isDead());
    // No running stream with that id: nothing to update, nothing breaks.
    streamData::updateStreamConfig(9, utf8("k"), utf8(""), 1, 1);
    a.leave();
}

TEST_F(ReloadTargetTest, EveryCallGivesItsStreamReferenceBack) {
    logCapture log;
    serverReloadTarget core;
    attached a = attach(3);
    ASSERT_TRUE(a.s);
    EXPECT_TRUE(core.isStreamActive(3));
    EXPECT_FALSE(core.isStreamActive(4));
    core.trimSongHistory(3);
    core.updateRunningStream(3, utf8(""), utf8(""), 5, 0);
    EXPECT_TRUE(core.isStreamSourceConnected(3));
    // With the source gone and nothing else held, the stream is freed.
    a.leave();
    EXPECT_EQ(streamData::totalStreams(), 0);
}

TEST_F(ReloadTargetTest, RegistryWalkPassesOverADeadStream) {
    logCapture log;
    serverReloadTarget core;
    attached a = attach(2), b = attach(5), c = attach(7);
    ASSERT_TRUE(a.s && b.s && c.s);
    b.s->shutdown();  // dead, still indexed
    EXPECT_EQ(core.runningStreamIDs(), (std::vector<size_t>{2, 7}));
    for (size_t id : {2u, 5u, 7u}) streamData::killSource(id);
    for (attached* x : {&a, &b, &c}) x->leave();
}

TEST_F(ReloadTargetTest, ClearingAStreamsListsLeavesOtherStreamsEntries) {
    logCapture log;
    serverReloadTarget core;
    for (const char* ip : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
        banList::add(utf8(ip), 255, utf8("x"), 3);
        ripList::add(utf8(ip), 3, false);
    }
    banList::add(utf8("127.0.0.9"), 255, utf8("server"), 0);
    ripList::add(utf8("127.0.0.9"), 4, false);
    core.clearBanList(3);
    core.clearRipList(3);
    std::vector<banList::entry> bans;
    std::vector<ripList::entry> rips;
    banList::getEntries(bans, 3);
    ripList::getEntries(rips, 3);
    EXPECT_TRUE(bans.empty());
    EXPECT_TRUE(rips.empty());
    banList::getEntries(bans, 0);
    ripList::getEntries(rips, 4);
    EXPECT_EQ(bans.size(), 1u);
    EXPECT_EQ(rips.size(), 1u);
    core.clearBanList(0);
    core.clearRipList(4);
}

TEST_F(ReloadTargetTest, RelayStartFollowsTheRelayState) {
    logCapture log;
    std::vector<size_t> made;
    clientMakers().relay = [&](const config::streamConfig& s, int) -> runnable* {
        made.push_back(s.streamID);
        return nullptr;
    };
    config::streamConfig r(6);
    r.relayUrl = utf8("http://127.0.0.1:9/");

    startStreamRelay(r);  // nothing wanted yet: a relay is made
    EXPECT_EQ(made, (std::vector<size_t>{6}));

    bool alive = true;
    clientMakers().relayAlive = [&](size_t) { return alive; };
    streamData::setRelayState(6, 2);  // asked to stop: wanted again instead
    startStreamRelay(r);
    bool notFound = true;
    EXPECT_EQ(streamData::getRelayState(6, notFound), 1);
    startStreamRelay(r);  // wanted or running: nothing more
    EXPECT_EQ(made.size(), 1u);

    alive = false;  // asked to stop and nothing of the relay is left: a new one
    streamData::setRelayState(6, 2);
    startStreamRelay(r);
    EXPECT_EQ(made.size(), 2u);
    EXPECT_EQ(streamData::getRelayState(6, notFound), 1);

    config::streamConfig none(7);  // no relay URL: nothing to start
    startStreamRelay(none);
    EXPECT_EQ(made.size(), 2u);

    streamData::setRelayState(6, 0);
    gOptions.setOption(utf8("streammovedurl_6"), utf8("http://127.0.0.1:10/"));
    startStreamRelay(r);  // a moved stream refuses its relay
    EXPECT_EQ(made.size(), 2u);
}
