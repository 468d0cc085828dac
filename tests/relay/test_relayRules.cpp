// The relay layer's rules apart from sockets: response lines, the v1/v2
// choice, redirects, retry limits, v1 metadata blocks, v2 stream headers,
// pacing, the live count that returns a relay state to 0, and the bounded
// reassembly of a relayed stream's metadata.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "protocols/protocol_tsrn2SourceMetadata.h"
#include "relay/protocol_relay_marovia.h"
#include "relay/protocol_relay_tsrn.h"
#include "relay/relayConnector.h"
#include "relay/relayPresence.h"
#include "relay/relayPump.h"
#include "server/streamData.h"

namespace {

using uniString::utf8;
using headerMap = std::map<utf8, utf8>;

TEST(RelayConnector, StatusCodes) {
    struct {
        const char* line;
        int code;
    } cases[] = {
        {"HTTP/1.0 200 OK", 200},
        {"ICY 200 OK", 200},
        {"HTTP/1.1 404 Not Found", 404},
        {"HTTP/1.1 204 No Content", 204},
        {"HTTP/1.1 302 Found", 302},
        {"HTTP/1.0 200", -1},  // no second blank
        {"HELLO", -1},
        {"HTTP/1.1   301   Moved", 301},
    };
    for (const auto& c : cases) EXPECT_EQ(relayConnector::statusCode(c.line), c.code) << c.line;
}

TEST(RelayConnector, V1OrV2ByContentTypeAndServer) {
    struct {
        const char* name;
        headerMap headers;
        bool v2;
    } cases[] = {
        {"TessaronTypeWithoutServer", {{"content-type", "misc/tessaron"}}, false},
        {"TessaronTypeAndServer", {{"content-type", "misc/tessaron"}, {"server", "Tessaron/2.1 Marovia v2"}}, true},
        {"UpperCaseType", {{"content-type", "MISC/TESSARON"}, {"server", "Tessaron/2.1 Marovia v2"}}, false},
        {"AudioType", {{"content-type", "audio/mpeg"}, {"server", "Tessaron/2.1"}}, false},
        {"LowerCaseServer", {{"content-type", "misc/tessaron"}, {"server", "tessaron/2.1"}}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(relayConnector::isV2Response(c.headers), c.v2) << c.name;
}

TEST(RelayConnector, TransferCodings) {
    using tc = relayConnector::transferCoding;
    struct {
        const char* name;
        headerMap headers;
        tc coding;
    } cases[] = {
        {"None", {{"content-type", "audio/mpeg"}}, tc::none},
        {"Empty", {{"transfer-encoding", " "}}, tc::none},
        {"Chunked", {{"transfer-encoding", "chunked"}}, tc::chunked},
        {"ChunkedAnyCase", {{"transfer-encoding", " Chunked "}}, tc::chunked},
        {"Gzip", {{"transfer-encoding", "gzip"}}, tc::refused},
        {"GzipThenChunked", {{"transfer-encoding", "gzip, chunked"}}, tc::refused},
        {"ChunkedTwice", {{"transfer-encoding", "chunked, chunked"}}, tc::refused},
        {"Identity", {{"transfer-encoding", "identity"}}, tc::refused},
    };
    for (const auto& c : cases) EXPECT_EQ(relayConnector::transferCodingOf(c.headers), c.coding) << c.name;
}

TEST(RelayConnector, RedirectTargets) {
    const config::urlObj working(utf8("http://10.0.0.5:8000/stream/1/listen?x=1"));
    struct {
        const char* location;
        const char* resolved;
        bool refused;
    } cases[] = {
        {"http://other:9000/a", "http://other:9000/a", false},
        {"/stream/2/", "http://10.0.0.5:8000/stream/2/", false},
        {"other", "http://10.0.0.5:8000/stream/1/other", false},
        {"", "", false},
        {"/a b", "", true},             // a blank would split the request line
        {"/a\r\nX-Evil:1", "", true},  // a line break would add a request line
    };
    for (const auto& c : cases) {
        bool refused = false;
        EXPECT_EQ(relayConnector::resolveLocation(c.location, working, refused).toStdString(), c.resolved)
            << c.location;
        EXPECT_EQ(refused, c.refused) << c.location;
    }
    EXPECT_TRUE(relayConnector::isIndexPageRedirect("http://h:1/index.html?sid=1", "/stream/1"));
    EXPECT_TRUE(relayConnector::isIndexPageRedirect("/index.html?sid=12&x", "/stream/12/"));
    EXPECT_FALSE(relayConnector::isIndexPageRedirect("/index.html?sid=2", "/stream/1"));
    EXPECT_FALSE(relayConnector::isIndexPageRedirect("/index.html?sid=1", "/"));
    EXPECT_FALSE(relayConnector::isIndexPageRedirect("/elsewhere", "/stream/1"));
}

TEST(RelayConnector, RequestBytesAndPrefix) {
    EXPECT_EQ(relayConnector::requestText("/stream/1/", "example.org", "Agent Relay").toStdString(),
              "GET /stream/1/ HTTP/1.1\r\nHost:example.org\r\nUser-Agent:Agent Relay\r\n"
              "Tessaron transport type:TCP\r\nAccept:*/*\r\nicy-metadata:1\r\n\r\n");
    EXPECT_EQ(relayConnector::makeLogPrefix("[RELAY ", "10.0.0.5", 8000, "/stream/1/", 3).toStdString(),
              "[RELAY 10.0.0.5:8000/stream/1/ sid=3] ");
    EXPECT_EQ(relayConnector::makeLogPrefix("[BACKUP ", "h", 80, "/", 1).toStdString(), "[BACKUP h:80 sid=1] ");
}

// A prefix is built from the parts of the URL aimed at: whatever its
// password holds, none of it is there, and the host is the one meant.
TEST(RelayConnector, PrefixHoldsNoPartOfAPassword) {
    for (const char* url : {"http://dj:SE/CRET30@127.0.0.1:9/x", "http://dj:SE?CRET31@127.0.0.1:9/x",
                            "https://dj:SE#CRET32@127.0.0.1:9/x", "http://dj:SE@CRET33@127.0.0.1:9/x",
                            "http://dj@127.0.0.1:9/x", "dj:SE/CRET34@127.0.0.1:9/x"}) {
        const config::urlObj u{utf8(url)};
        EXPECT_EQ(relayConnector::makeLogPrefix("[RELAY ", u.server, u.port, u.path, 2).toStdString(),
                  "[RELAY 127.0.0.1:9/x sid=2] ")
            << url;
    }
}

TEST(RelayConnector, RetryLimits) {
    struct {
        int limit, retries;
        bool reached;
    } cases[] = {
        {0, 1, false}, {0, 1000, false},  // 0 retries for ever
        {3, 1, false}, {3, 2, false}, {3, 3, true},
        {-1, 1, true},  // negative gives up at the first failure
    };
    for (const auto& c : cases)
        EXPECT_EQ(relayConnector::retryLimitReached(c.retries, c.limit), c.reached)
            << "limit " << c.limit << " retries " << c.retries;
}

TEST(RelayV1Pump, MetadataBlocks) {
    struct {
        const char* name;
        std::string text;
        bool hasTitle, hasUrl;
        const char *title, *url;
        int bad;
    } cases[] = {
        {"TitleAndUrl", std::string("StreamTitle='A';StreamUrl='B';") + std::string(10, '\0'), true, true, "A", "B", 0},
        {"UrlOnly", "StreamUrl='B';", false, true, "", "B", 0},
        {"LowerCaseKey", "streamtitle='x';", true, false, "x", "", 0},
        {"NoKey", "garbage", false, false, "", "", 0},
        {"Padding", std::string(32, '\0'), false, false, "", "", 0},
        {"TitleWithoutEnd", "StreamTitle='A", false, false, "", "", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto t = protocol_relay_marovia::parseMetadata(utf8(c.text));
        EXPECT_EQ(t.hasTitle, c.hasTitle);
        EXPECT_EQ(t.hasUrl, c.hasUrl);
        EXPECT_EQ(t.title.toStdString(), c.title);
        EXPECT_EQ(t.url.toStdString(), c.url);
        EXPECT_EQ(t.badParts, c.bad);
    }
    EXPECT_EQ(protocol_relay_marovia::metadataForLog(utf8(std::string("ab\ncd") + std::string(5, '\0'))).toStdString(),
              "ab\\x0Acd");
    EXPECT_EQ(protocol_relay_marovia::normaliseContentType("").toStdString(), "audio/mpeg");
    EXPECT_EQ(protocol_relay_marovia::normaliseContentType("mp3").toStdString(), "audio/mpeg");
    EXPECT_EQ(protocol_relay_marovia::normaliseContentType("audio/aac").toStdString(), "audio/aacp");
    EXPECT_EQ(protocol_relay_marovia::normaliseContentType("AUDIO/AAC").toStdString(), "AUDIO/AAC");
}

TEST(RelayV2Pump, StreamHeaders) {
    const headerMap base = {{"content-type", "misc/tessaron"}, {"tessaron-max-msg", "16377"}};
    struct {
        const char* name;
        headerMap extra;
        const char* error;  // empty: accepted
        int avg, max;
        const char* mime;
    } cases[] = {
        {"OnlyBitrate", {{"tessaron-bitrate", "128000"}}, "", 128000, 128000, "misc/tessaron"},
        {"AvgAndMax", {{"tessaron-avg-bitrate", "96000"}, {"tessaron-max-bitrate", "128000"}}, "", 96000, 128000,
         "misc/tessaron"},
        // What this server itself sends for a stream without a bitrate.
        {"AllZero", {{"tessaron-bitrate", "0"}}, "", 0, 0, "misc/tessaron"},
        {"NoneAtAll", {}, "", 0, 0, "misc/tessaron"},
        {"NegativeAvg", {{"tessaron-avg-bitrate", "-5"}}, "Bad avg bitrate specified (-5)", 0, 0, ""},
        {"MalformedMax", {{"tessaron-max-bitrate", "fast"}}, "Bad max bitrate specified (fast)", 0, 0, ""},
        {"ClassMp3", {{"tessaron-class-type", "7000"}, {"tessaron-bitrate", "1"}}, "", 1, 1, "audio/mpeg"},
        {"ClassAac", {{"tessaron-class-type", "8003"}, {"tessaron-bitrate", "1"}}, "", 1, 1, "audio/aacp"},
        {"MaxMsgTooLarge", {{"tessaron-max-msg", "16378"}}, "Bad Tessaron-Max-Msg value 16378", 0, 0, ""},
        {"MaxMsgZero", {{"tessaron-max-msg", "0"}}, "Bad Tessaron-Max-Msg value 0", 0, 0, ""},
        {"MaxMsgMissing", {{"tessaron-max-msg", ""}}, "Missing Tessaron-Max-Msg header", 0, 0, ""},
        {"NoMime", {{"content-type", ""}}, "No mime-type specified.", 0, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        headerMap h = base;
        for (const auto& [k, v] : c.extra) h[k] = v;
        if (*c.error) {
            try {
                protocol_relay_tsrn::configFromHeaders(h, true);
                ADD_FAILURE() << "accepted";
            } catch (const std::runtime_error& ex) {
                EXPECT_EQ(std::string(ex.what()), c.error);
            }
            continue;
        }
        const tsrnStreamConfig r = protocol_relay_tsrn::configFromHeaders(h, false);
        EXPECT_EQ(r.avgBitrate, c.avg);
        EXPECT_EQ(r.maxBitrate, c.max);
        EXPECT_EQ(r.mimeType.toStdString(), c.mime);
        EXPECT_EQ(r.icyGenre.toStdString(), "Misc");
        EXPECT_EQ(r.icyPub, 0);
    }
}

TEST(RelayPump, PacingBoundsTheRateAfterTheBurst) {
    const size_t burst = 100000;
    // Within the burst: read at once.
    EXPECT_EQ(relayPump::paceDelay(burst - 1, 0, 128000, burst), 0);
    // 128 kbit/s read at 4 times: 64000 bytes a second past the burst.
    EXPECT_EQ(relayPump::paceDelay(burst + 63000, 1.0, 128000, burst), 0);
    EXPECT_NEAR(relayPump::paceDelay(burst + 128000, 1.0, 128000, burst), 1.0, 0.01);
    // An unknown bitrate is taken as 1 Mbit/s.
    EXPECT_NEAR(relayPump::paceDelay(burst + 1000000, 1.0, 0, burst), 1.0, 0.01);
}

TEST(RelayPump, PaceTrustsADeclaredBitrateOnlyUpToALimit) {
    struct {
        long long declared;
        int limit;
        long long trusted;
    } cases[] = {
        {128000, 0, 128000},
        {0, 0, relayPump::unknownBitrate},
        {-5, 0, relayPump::unknownBitrate},
        {2000000000, 0, relayPump::maxTrustedBitrate},
        {2000000000, 320000, 320000},
        {128000, 320000, 128000},
        {0, 64000, relayPump::unknownBitrate},  // nothing declared: as before
    };
    for (const auto& c : cases)
        EXPECT_EQ(relayPump::trustedBitrate(c.declared, c.limit), c.trusted) << c.declared << " " << c.limit;
}

TEST(RelayPresence, LastObjectOfAStreamClearsItsRelayState) {
    const size_t sid = 41;
    streamData::setRelayState(sid, 1);
    bool notFound = false;
    {
        relayPresence connector(sid, relayPresence::relayConnector);
        {
            relayPresence pump(sid, relayPresence::pump);
            EXPECT_EQ(relayPresence::total(sid), 2);
            EXPECT_EQ(relayPresence::count(sid, relayPresence::pump), 1);
        }
        // Another object of the stream is alive: the state stays.
        EXPECT_EQ(streamData::getRelayState(sid, notFound), 1);
    }
    EXPECT_EQ(relayPresence::total(sid), 0);
    EXPECT_EQ(streamData::getRelayState(sid, notFound), 0);
}

std::vector<uint8_t> part(unsigned id, unsigned span, unsigned index, size_t bytes) {
    std::vector<uint8_t> p = {uint8_t(id >> 8), uint8_t(id), 0, uint8_t(span), 0, uint8_t(index)};
    p.resize(p.size() + bytes, 'x');
    return p;
}

TEST(RelayV2Pump, ReassemblyIsBoundedAndKeyedById) {
    tsrnMetadataAssembler a({protocol_relay_tsrn::maxUnfinishedMessages, protocol_relay_tsrn::maxUnfinishedBytes, true});
    // Two messages of one type with different ids are collected apart.
    auto p = part(1, 2, 1, 3);
    a.add(0x3902, p.data(), p.size());
    p = part(2, 2, 1, 3);
    a.add(0x3902, p.data(), p.size());
    EXPECT_EQ(a.entries(), 2u);
    p = part(1, 2, 2, 3);
    EXPECT_EQ(a.add(0x3902, p.data(), p.size()).result, tsrnMetadataAssembler::status::complete);

    size_t evicted = 0;
    for (unsigned id = 0; id < 10000; ++id) {
        p = part(id, 2, 1, 200);
        evicted += a.add(0x3902, p.data(), p.size()).evicted;
        ASSERT_LE(a.entries(), protocol_relay_tsrn::maxUnfinishedMessages);
        ASSERT_LE(a.heldBytes(), protocol_relay_tsrn::maxUnfinishedBytes);
    }
    EXPECT_GT(evicted, 9000u);
}

}  // namespace
