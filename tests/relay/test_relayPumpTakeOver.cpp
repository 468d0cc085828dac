// A backup pump whose stream the returning source takes back: the pump ends,
// says so, writes nothing after the take-over, and each side gives back its
// one reference whichever leaves first (under LeakSanitizer nothing stays).
// A pump whose upstream is lost gives the stream up at once, not after its
// wait for the next connector, and a kick meanwhile ends that wait.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <memory>
#include <string>

#include "config/config.h"
#include "relay/protocol_relay_marovia.h"
#include "server/streamData.h"
#include "support/logCapture.h"
#include "support/registryFixture.h"
#include "tests/protocols/socketPairUtil.h"

using uniString::utf8;

namespace {

class PumpTakeOver : public emptyRegistryTest {};

std::unique_ptr<protocol_relay_marovia> v1Pump(size_t sid, int& peer, bool backup) {
    int ends[2];
    if (!makeSocketPair(ends)) return nullptr;
    peer = ends[1];
    relayHandOff h;
    h.socket = ends[0];
    h.stream = config::streamConfig(sid);
    if (backup) h.stream.backupUrl = config::urlObj(utf8("http://127.0.0.1:9/backup"));
    h.host = "127.0.0.1";
    h.port = 9;
    if (backup) h.path = "/backup";
    h.headers = {{"icy-br", "128"}, {"content-type", "audio/mpeg"}};
    h.lost.backup = backup;
    return std::make_unique<protocol_relay_marovia>(std::move(h));
}

std::unique_ptr<protocol_relay_marovia> backupPump(size_t sid, int& peer) { return v1Pump(sid, peer, true); }

}  // namespace

TEST_F(PumpTakeOver, EachSideGivesBackOneReferenceInEitherOrder) {
    logCapture log;
    for (bool pumpLeavesFirst : {true, false}) {
        SCOPED_TRACE(pumpLeavesFirst ? "PumpLeavesFirst" : "SourceLeavesFirst");
        const size_t sid = 8;
        int peer = -1;
        auto pump = backupPump(sid, peer);
        ASSERT_TRUE(pump);
        const std::string audio(3000, 'b');
        ASSERT_EQ(::send(peer, audio.data(), audio.size(), 0), ssize_t(audio.size()));
        for (int i = 0; i < 4; ++i) pump->timeSlice();
        ASSERT_TRUE(streamData::isSourceBackup(sid));
        streamData* s = streamData::accessStream(sid);
        ASSERT_NE(s, nullptr);
        const uint32_t before = s->v1Ring.writePos();
        EXPECT_EQ(before, audio.size());

        // The stream's own source returns.
        streamData::writerToken token = 0;
        streamData* taken = streamData::createStreamV1("[SRC] ", sid, "", "", {{"icy-br", "128"}}, "127.0.0.1", 1,
                                                       urlParts{}, "", "http://127.0.0.1:9/backup", 0, 0, true, false,
                                                       token);
        ASSERT_EQ(taken, s);
        ASSERT_EQ(::send(peer, audio.data(), audio.size(), 0), ssize_t(audio.size()));
        const auto r = pump->timeSlice();
        EXPECT_TRUE(r.m_done);
        EXPECT_EQ(s->v1Ring.writePos(), before);  // nothing of the pump after the take-over
        const std::string line = "[BACKUP 127.0.0.1:9/backup sid=8] Disconnected from Marovia 1 source backup - "
                                 "original source connected.";
        if (pumpLeavesFirst) {
            pump.reset();
            EXPECT_TRUE(log.waitFor('I', line));
            EXPECT_TRUE(streamData::isStreamSourceConnected(sid));  // the source is still the stream's
            streamData::streamSourceLost("[SRC] ", taken, token);
        } else {
            streamData::streamSourceLost("[SRC] ", taken, token);
            pump.reset();
            EXPECT_TRUE(log.waitFor('I', line));
        }
        streamData::streamClientLost("[T] ", s);
        ::close(peer);
        EXPECT_EQ(streamData::totalStreams(), 0);
    }
}

TEST_F(PumpTakeOver, ALostUpstreamLetsTheStreamGoAtOnce) {
    logCapture log;
    for (bool kicked : {false, true}) {
        SCOPED_TRACE(kicked ? "KickedWhileWaiting" : "Waiting");
        const size_t sid = 9;
        streamData::setRelayState(sid, 1);  // as its connector left it
        int peer = -1;
        auto pump = v1Pump(sid, peer, false);
        ASSERT_TRUE(pump);
        const std::string audio(3000, 'a');
        ASSERT_EQ(::send(peer, audio.data(), audio.size(), 0), ssize_t(audio.size()));
        for (int i = 0; i < 4; ++i) pump->timeSlice();
        streamData* listener = streamData::accessStream(sid);
        ASSERT_NE(listener, nullptr);
        ASSERT_TRUE(streamData::isStreamSourceConnected(sid));

        ::close(peer);
        EXPECT_FALSE(pump->timeSlice().m_done) << "the pump waits before its successor";
        EXPECT_FALSE(streamData::isStreamSourceConnected(sid)) << "the listener's stream has no source now";
        EXPECT_TRUE(log.waitFor('I', "[RELAY 127.0.0.1:9 sid=9] Disconnected from Marovia 1 source relay."));
        if (kicked) {
            streamData::killSource(sid);
            EXPECT_TRUE(pump->timeSlice().m_done) << "a kicked relay starts no successor";
        } else {
            EXPECT_FALSE(pump->timeSlice().m_done);
        }
        pump.reset();
        streamData::streamClientLost("[T] ", listener);
        EXPECT_EQ(streamData::totalStreams(), 0);
        bool notFound = false;
        EXPECT_EQ(streamData::getRelayState(sid, notFound), 0);
    }
}
