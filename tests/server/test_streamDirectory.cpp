// A stream's side of its directory listing, against a recording stand-in
// for the directory client: the automatic key request and its failure, the
// add, the update when the title changes, the withdrawal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/serviceUtil.h"
#include "config/config.h"
#include "server/directoryLink.h"
#include "server/streamData.h"
#include "support/logCapture.h"
#include "support/registryFixture.h"

using uniString::utf8;

namespace {

const char* const KEY = "abcdefghij0123456789";

struct recorder {
    std::vector<ypAddArgs> adds;
    std::vector<ypUpdateArgs> updates;
    std::vector<unsigned> removes;
    std::vector<directoryCalls::fieldMap> keyRequests;
    ypActionResult result;
    bool hasResult = true;
    // Counts lookups that asked for erasure. The result itself stays in place, so a second such
    // lookup would get it again and raise the count to 2.
    int erased = 0;
};

class StreamDirectoryTest : public emptyRegistryTest {
protected:
    void SetUp() override {
        emptyRegistryTest::SetUp();
        // No test sleeps: the changed title is expected in an update on the very next write.
        gOptions.setOption("ypminreportinterval", "0");
        // Comes back as field k of the key request, which the first test compares in full.
        gOptions.setOption("directoryclientkey", "Zz0123456789abcd");
        directoryCalls& c = directoryLink();
        c.add = [this](const ypAddArgs& a) {
            rec.adds.push_back(a);
            // Only an add with an authhash succeeds, and it yields key 5. The details, station ID
            // and removal are then tied to that number; an empty authhash gives {0, false}, so the
            // stream stays unlisted.
            return std::pair<unsigned, bool>{a.authhash.empty() ? 0u : 5u, !a.authhash.empty()};
        };
        c.update = [this](const ypUpdateArgs& a) {
            rec.updates.push_back(a);
            return std::pair<int, bool>{300, true};
        };
        c.remove = [this](unsigned key, const utf8&, const urlParts&) { rec.removes.push_back(key); };
        c.getListingDetails = [](unsigned key, ypListingInfo& info, int& flag, int& code) {
            flag = 0;
            code = 200;
            // For a key other than 5 the info is left untouched, although flag and code are
            // already set.
            if (key != 5) return 0;
            info.name = "Directory Name";
            return 2;
        };
        c.getStnID = [](unsigned key) { return key == 5 ? 77 : 0; };
        // Records the request without answering it. The reply arrives separately, through
        // getAuthHashActionResult, once a test has filled in rec.result.
        c.runAuthHashAction = [this](size_t sid, const utf8& key, int cmd, const utf8& path,
                                     const directoryCalls::fieldMap& f) {
            EXPECT_EQ(sid, 1u);
            EXPECT_EQ(key, utf8("1"));
            EXPECT_EQ(cmd, 3);
            EXPECT_EQ(path, utf8("/createauthhash"));
            rec.keyRequests.push_back(f);
        };
        c.getAuthHashActionResult = [this](size_t sid, const utf8&, ypActionResult& out, bool erase) {
            EXPECT_EQ(sid, 1u);
            if (!rec.hasResult) return false;
            out = rec.result;
            if (erase) ++rec.erased;
            return true;
        };
    }
    void TearDown() override {
        // Drops the lambdas while the fixture they point to still exists, and before the base
        // class tears down the registry.
        directoryLink() = directoryCalls();
        emptyRegistryTest::TearDown();
    }

    // Has to run before write and release, which use the stream it stores and pass on the same
    // writer token. An empty authHash leads to the automatic key request.
    streamData* attach(const char* authHash) {
        streamData::headerMap h{{"icy-pub", "1"}, {"icy-name", "R&D"}, {"icy-genre", "Test"}};
        stream = streamData::createStreamV1("[T] ", 1, "dj", authHash, h, "127.0.0.1", 4000, urlParts{}, "", "", 0, 0,
                                            true, false, writer);
        return stream;
    }
    void write() {
        const char bytes[100] = {};
        // A failed ASSERT here returns from this helper only; the calling test goes on.
        ASSERT_TRUE(stream->writeV1Source(bytes, sizeof bytes, writer));
    }
    void release() { streamData::streamSourceLost("[T] ", stream, writer); }

    recorder rec;
    streamData* stream = nullptr;
    streamData::writerToken writer = 0;
};

TEST_F(StreamDirectoryTest, AFailedKeyRequestIsNotRepeated) {
    logCapture log;
    ASSERT_NE(attach(""), nullptr);
    write();
    ASSERT_EQ(rec.keyRequests.size(), 1u);
    EXPECT_EQ(rec.keyRequests[0], (directoryCalls::fieldMap{{"vran", "1"},
                                                            {"k", "Zz0123456789abcd"},
                                                            {"stationname", "R&D"},
                                                            {"genre", "Test"},
                                                            {"website", ""}}));
    write();  // still pending
    EXPECT_TRUE(rec.adds.empty());
    // The reply comes in only now, so the next write is the first to see the failure.
    rec.result.httpStatus = 500;
    rec.result.body = "down";
    write();
    log.flush();
    EXPECT_EQ(log.count('W', "[YP] Unable to automatically create an authhash for stream #1"), 1u);
    EXPECT_EQ(log.count('W', "[YP] YP2 error code is 500 [down]"), 1u);
    EXPECT_EQ(rec.erased, 1);
    // From now on the stream is offered without a key, and no key is asked for again.
    write();
    write();
    EXPECT_EQ(rec.keyRequests.size(), 1u);
    ASSERT_FALSE(rec.adds.empty());
    EXPECT_EQ(rec.adds.back().authHashState, 2);
    EXPECT_TRUE(rec.adds.back().authhash.empty());
    release();
    EXPECT_TRUE(rec.removes.empty());  // nothing was listed
}

TEST_F(StreamDirectoryTest, AMalformedCreatedKeyIsNeitherKeptNorUsed) {
    logCapture log;
    ASSERT_NE(attach(""), nullptr);
    write();
    rec.result.httpStatus = 200;
    // Both status values report success, and without the line break the authhash would equal KEY.
    // The break alone, which also makes it 21 characters long, is what must get it rejected.
    rec.result.body = "<response><statusCode>200</statusCode><data><authhash>abc\ndefghij0123456789</authhash>"
                      "</data></response>";
    write();
    write();
    log.flush();
    EXPECT_EQ(log.count('W', "[YP] The directory's reply holds no usable authhash"), 1u);
    ASSERT_FALSE(rec.adds.empty());
    EXPECT_TRUE(rec.adds.back().authhash.empty());
    release();
}

TEST_F(StreamDirectoryTest, ListedStreamReportsTitleChangesAndIsWithdrawn) {
    ASSERT_NE(attach(KEY), nullptr);
    write();
    ASSERT_EQ(rec.adds.size(), 1u);
    EXPECT_EQ(rec.adds[0].authhash, utf8(KEY));
    EXPECT_EQ(rec.adds[0].metadata, utf8());  // no title yet
    EXPECT_EQ(rec.adds[0].maxClients, 32u);
    // The 77 shows that the key returned by the add, 5, was stored with stream 1. Stream 2 was
    // never attached and gives 0.
    EXPECT_EQ(streamData::getYPStationID(1), 77);
    EXPECT_EQ(streamData::getYPStationID(2), 0);
    write();
    EXPECT_TRUE(rec.updates.empty());  // nothing changed within the interval

    stream->updateSongTitle("Song & Co", "");
    write();
    ASSERT_EQ(rec.updates.size(), 1u);
    EXPECT_EQ(rec.updates[0].key, 5u);
    // The ampersand is escaped here, while the key request in the first test carries the station
    // name R&D as it is.
    EXPECT_EQ(rec.updates[0].metadata, utf8("<title seq=\"1\">Song &amp; Co</title>"));
    write();
    EXPECT_EQ(rec.updates.size(), 1u);

    // The listing's station data replaces the source's.
    streamInfo info;
    streamData::extraInfo extra;
    streamData::getStreamInfo(1, info, extra);
    EXPECT_EQ(extra.ypStatus, 1);
    EXPECT_EQ(info.name, utf8("Directory Name"));

    release();
    // Comparing the whole vector also proves that the withdrawal happens once, with the key from
    // the add.
    EXPECT_EQ(rec.removes, std::vector<unsigned>{5});
}

}  // namespace
