/*
 * Checks the XML and JSON status documents, for one stream and for all streams together, by
 * filling snapshots by hand and comparing the text made from them. liveStream supplies a connected
 * stream that tests then alter, and each snapshot goes in with the server() fixture and a flag
 * that decides whether the source may show. The expected limit of 32, the version string and the
 * uptime rest on that fixture. Whole-document comparisons pin the order and presence of items,
 * while has and startsWith pin single pieces. Where JSON is nested or escaped, strictJson parses
 * it, so its syntax is tested too.
 */
#include "http/statsDocument.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/http/statsFixtures.h"
#include "tests/support/strictJson.h"

using uniString::utf8;

namespace {

const std::string& decl = statsFixtures::declaration;
using statsFixtures::server;

// A stream with a v1 source from 10.0.0.9, on the air since 4000.
statsStreamSnapshot liveStream(size_t id) {
    statsStreamSnapshot s;
    s.streamId = id;
    // Ids 0 and 1 both get the root path and higher ids a numbered one, so liveStream(4) has
    // "/stream/4/". STREAMPATH shows this text unchanged.
    s.streamPath = id < 2 ? "/" : "/stream/" + std::to_string(id) + "/";
    s.extra.sourceIsConnected = true;
    // The documents show an uptime rather than this time. The expected STREAMUPTIME of 1000 goes
    // with a fixture clock of 5000, so moving either number breaks the exact comparisons.
    s.connectTime = 4000;
    s.figures.listeners = 3;
    s.figures.peak = 7;
    s.figures.unique = 2;
    s.figures.averageTime = 60;
    s.figures.hits = 11;
    s.info.name = "Name";
    s.info.genre = "Genre";
    s.info.url = "http://u/";
    s.info.currentTitle = "Song";
    // These three contact values are placeholders that the documents leave out. The exact texts
    // expected for a live stream hold no IRC, ICQ or XMV item and depend on that.
    s.info.irc = "N/A";
    s.info.icq = "0";
    s.info.xmv = "N/A";
    s.info.bitrate = 128;
    s.info.contentType = "audio/mpeg";
    s.info.sourceAddress = "10.0.0.9";
    return s;
}

std::string text(const utf8& u) { return u.toStdString(); }

// compare cuts the range to the length of s, so a text shorter than the prefix gives false instead
// of throwing. As a plain two-argument function it also fits EXPECT_PRED2, which prints both
// strings on failure.
bool startsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

bool has(const utf8& doc, const std::string& piece) { return text(doc).find(piece) != std::string::npos; }

}  // namespace

// Only id and path are set, so everything else comes from the snapshot's defaults. The source flag
// is true, yet no STREAMSOURCE or STREAMUPTIME appears, because nothing is connected. MAXLISTENERS
// is still 32, as a stream without a limit of its own shows the server's.
TEST(statsDocument, MissingStreamGivesTheDefaultDocument) {
    statsStreamSnapshot none;
    none.streamId = 4;
    none.streamPath = "/stream/4/";
    EXPECT_EQ(text(statsDocument::streamXML(none, server(), true)),
              decl +
                  "<DIROVIZIZIVIV><CURRENTLISTENERS>0</CURRENTLISTENERS><PEAKLISTENERS>0</PEAKLISTENERS>"
                  "<MAXLISTENERS>32</MAXLISTENERS><UNIQUELISTENERS>0</UNIQUELISTENERS><AVERAGETIME>0</AVERAGETIME>"
                  "<SERVERGENRE></SERVERGENRE><SERVERURL></SERVERURL><SERVERTITLE></SERVERTITLE><SONGTITLE></SONGTITLE>"
                  "<STREAMHITS>0</STREAMHITS><STREAMSTATUS>0</STREAMSTATUS><BACKUPSTATUS>0</BACKUPSTATUS>"
                  "<STREAMPATH>/stream/4/</STREAMPATH><BITRATE>0</BITRATE><CONTENT></CONTENT>"
                  "<VERSION>2.2.1.109 (posix(linux x86))</VERSION></DIROVIZIZIVIV>");
    // The JSON holds the same items in the same order, with lower-case keys. Two details matter to
    // clients: bitrate is a quoted string here, and each slash in the path is written as an
    // escaped slash.
    EXPECT_EQ(text(statsDocument::streamJSON(none, server(), true)),
              "{\"currentlisteners\":0,\"peaklisteners\":0,\"maxlisteners\":32,\"uniquelisteners\":0,"
              "\"averagetime\":0,\"servergenre\":\"\",\"serverurl\":\"\",\"servertitle\":\"\",\"songtitle\":\"\","
              "\"streamhits\":0,\"streamstatus\":0,\"backupstatus\":0,\"streampath\":\"\\/stream\\/4\\/\","
              "\"bitrate\":\"0\",\"content\":\"\",\"version\":\"2.2.1.109 (posix(linux x86))\"}");
}

TEST(statsDocument, LiveStreamWithAndWithoutItsSource) {
    const statsStreamSnapshot s = liveStream(1);
    // The expected text is cut exactly where the source item belongs, between BACKUPSTATUS and
    // STREAMPATH. The two comparisons below then prove that the flag adds that one item and
    // changes nothing else.
    const std::string head = decl +
                             "<DIROVIZIZIVIV><CURRENTLISTENERS>3</CURRENTLISTENERS><PEAKLISTENERS>7</PEAKLISTENERS>"
                             "<MAXLISTENERS>32</MAXLISTENERS><UNIQUELISTENERS>2</UNIQUELISTENERS>"
                             "<AVERAGETIME>60</AVERAGETIME><SERVERGENRE>Genre</SERVERGENRE>"
                             "<SERVERURL>http://u/</SERVERURL><SERVERTITLE>Name</SERVERTITLE><SONGTITLE>Song</SONGTITLE>"
                             "<STREAMHITS>11</STREAMHITS><STREAMSTATUS>1</STREAMSTATUS><BACKUPSTATUS>0</BACKUPSTATUS>";
    const std::string tail = "<STREAMPATH>/</STREAMPATH><STREAMUPTIME>1000</STREAMUPTIME><BITRATE>128</BITRATE>"
                             "<CONTENT>audio/mpeg</CONTENT><VERSION>2.2.1.109 (posix(linux x86))</VERSION>"
                             "</DIROVIZIZIVIV>";
    EXPECT_EQ(text(statsDocument::streamXML(s, server(), false)), head + tail);
    EXPECT_EQ(text(statsDocument::streamXML(s, server(), true)),
              head + "<STREAMSOURCE>10.0.0.9</STREAMSOURCE>" + tail);
}

// Walks through the order in which the shown source is chosen: an active backup wins over a relay,
// a relay wins over the connected address, and a looked-up host name only decorates that address.
// Logins inside URLs must not reach the document.
TEST(statsDocument, SourceTextByWhatFeedsTheStream) {
    struct row {
        const char* name;
        bool relay, backupActive;
        const char* hostName;
        const char* backupUrl;
        const char* wantSource;
        // Depends on a backup URL being configured, not on its being in use. In the last row
        // STREAMBACKUP is expected while BACKUPSTATUS stays 0 and the source is still 10.0.0.9.
        bool wantBackupItem;
    };
    const row rows[] = {
        {"plain source", false, false, "", "", "10.0.0.9", false},
        {"looked-up name", false, false, "src.example", "", "src.example (10.0.0.9)", false},
        {"relay shows its URL, not its login", true, false, "src.example", "", "http://up/", false},
        {"backup feeds", true, true, "", "http://b:pw@backup/", "http://backup/", true},
        {"backup configured only", false, false, "", "http://b:pw@backup/", "10.0.0.9", true},
    };
    for (const row& r : rows) {
        statsStreamSnapshot s = liveStream(1);
        s.extra.hasRelayUrl = r.relay;
        s.extra.backupSourceActive = r.backupActive;
        // Set in each row, including those that are no relay, so the rows with relay false also
        // prove that hasRelayUrl decides and not the mere presence of a URL.
        s.info.relayUrl = "http://u:pw@up/";
        s.info.backupUrl = r.backupUrl;
        s.sourceHostName = r.hostName;
        const utf8 doc = statsDocument::streamXML(s, server(), true);
        EXPECT_FALSE(has(doc, "pw@")) << r.name;
        EXPECT_TRUE(has(doc, std::string("<STREAMSOURCE>") + r.wantSource + "</STREAMSOURCE>")) << r.name;
        EXPECT_EQ(has(doc, "<STREAMBACKUP>http://backup/</STREAMBACKUP>"), r.wantBackupItem) << r.name;
        EXPECT_EQ(has(doc, "<BACKUPSTATUS>1</BACKUPSTATUS>"), r.backupActive) << r.name;
        // Without the flag nothing of the source shows.
        const utf8 hidden = statsDocument::streamXML(s, server(), false);
        EXPECT_FALSE(has(hidden, "STREAMSOURCE") || has(hidden, "STREAMBACKUP")) << r.name;
        EXPECT_FALSE(has(statsDocument::streamJSON(s, server(), false), "streamsource")) << r.name;
    }
}

TEST(statsDocument, ListenerLimitAndContactRules) {
    // Pairs of the stream's own limit and the limit shown. The own limit counts only when it is
    // above 0 and below the server's 32: 31 shows 31, while 0 means no own limit and 50 is capped,
    // so both show 32.
    const std::pair<size_t, size_t> limits[] = {{10, 10}, {0, 32}, {32, 32}, {50, 32}, {31, 31}};
    for (const auto& [own, shown] : limits) {
        statsStreamSnapshot s = liveStream(1);
        s.streamLimit = own;
        EXPECT_TRUE(has(statsDocument::streamXML(s, server(), false),
                        "<MAXLISTENERS>" + std::to_string(shown) + "</MAXLISTENERS>"))
            << own;
    }

    struct row {
        const char *irc, *icq, *xmv;
        bool wantIrc, wantIcq, wantXmv;
    };
    // Each contact has its own placeholder, matched exactly. "N/A" hides irc and xmv but not icq,
    // and "0" hides icq but not xmv. Near misses such as "n/a", "N/A " with a trailing space, or
    // "00" count as real values and are shown. An empty text hides any of the three.
    const row rows[] = {
        {"N/A", "0", "N/A", false, false, false},
        {"", "", "", false, false, false},
        {"n/a", "N/A", "N/A ", true, true, true},
        {"#chan", "00", "0", true, true, true},
    };
    for (const row& r : rows) {
        statsStreamSnapshot s = liveStream(1);
        s.info.irc = r.irc;
        s.info.icq = r.icq;
        s.info.xmv = r.xmv;
        const utf8 x = statsDocument::streamXML(s, server(), false);
        const utf8 j = statsDocument::streamJSON(s, server(), false);
        EXPECT_EQ(has(x, "<IRC>"), r.wantIrc) << r.irc;
        EXPECT_EQ(has(x, "<ICQ>"), r.wantIcq) << r.icq;
        EXPECT_EQ(has(x, "<XMV>"), r.wantXmv) << r.xmv;
        EXPECT_EQ(has(j, "\"irc\""), r.wantIrc) << r.irc;
        EXPECT_EQ(has(j, "\"icq\""), r.wantIcq) << r.icq;
        EXPECT_EQ(has(j, "\"xmv\""), r.wantXmv) << r.xmv;
    }

    // The song URL stands on its own, whether or not there is a DJ.
    statsStreamSnapshot s = liveStream(1);
    // liveStream sets no dj, so the first check sees the song URL alone. The second adds a DJ and
    // pins that SONGURL directly follows DJ. Slashes are escaped in the JSON form only.
    s.info.currentUrl = "http://song/";
    EXPECT_TRUE(has(statsDocument::streamJSON(s, server(), false), "\"songurl\":\"http:\\/\\/song\\/\""));
    s.info.dj = "dj";
    EXPECT_TRUE(has(statsDocument::streamXML(s, server(), false), "<DJ>dj</DJ><SONGURL>http://song/</SONGURL>"));
}

TEST(statsDocument, OutsideTextIsEscapedForEachTarget) {
    statsStreamSnapshot s = liveStream(1);
    // Mixes the characters that XML reserves, the sequence "]]>", a control byte and a lone 0xE9,
    // which is not valid UTF-8. The last must come out of both formats as the two bytes C3 A9.
    s.info.name = utf8("<&'\"]]>\x01\xE9");
    const utf8 x = statsDocument::streamXML(s, server(), false);
    // The control byte is missing from the expected text because XML 1.0 cannot carry it, even as
    // a character reference. Escaping the ">" also keeps a literal "]]>" out of the text.
    EXPECT_TRUE(has(x, "<SERVERTITLE>&lt;&amp;&apos;&quot;]]&gt;\xC3\xA9</SERVERTITLE>"));
    const utf8 j = statsDocument::streamJSON(s, server(), false);
    strictJson::value v;
    // JSON can carry the control byte in escaped form, so it is kept there. Parsing first and
    // comparing the decoded value checks the round trip without fixing which escape is used. The
    // assertion stops the test before an unparsed value is read.
    ASSERT_TRUE(strictJson::reader(text(j)).parse(v)) << text(j);
    EXPECT_EQ(v.members["servertitle"].text, "<&'\"]]>\x01\xC3\xA9");
}

// Two of the four streams count, the live one and the idle one. Listeners are 3 + 0 = 3, peaks 7 +
// 1 = 8 and average times 60 + 40 = 100, a plain sum and not a mean. The moved and the hidden
// stream both carry liveStream's figures, so letting either in would change these totals.
TEST(statsDocument, AllStreamsLeaveMovedAndHiddenStreamsOutAndSumTheRest) {
    statsAllStreamsSnapshot all;
    all.streams.push_back(liveStream(1));
    statsStreamSnapshot idle;  // configured, no source; its average still counts
    idle.streamId = 2;
    idle.streamPath = "/stream/2/";
    idle.figures.averageTime = 40;
    idle.figures.peak = 1;
    all.streams.push_back(idle);
    statsStreamSnapshot moved = liveStream(3);
    moved.moved = true;
    all.streams.push_back(moved);
    statsStreamSnapshot hidden = liveStream(4);  // its own setting hides it: not even in the sums
    hidden.hidden = true;
    all.streams.push_back(hidden);
    // TOTALSTREAMS is expected to be 2, the number of listed streams, while the active count is 1
    // because the idle stream has no source.
    all.activeStreams = 1;
    all.uniqueListeners = 2;

    const std::string x = text(statsDocument::allStreamsXML(all, server(), false));
    // Only the start is compared, up to the totals. MAXLISTENERS is the server's 32 and is not
    // added up over the streams.
    EXPECT_PRED2(startsWith, x,
              decl +
                  "<DIROVIZIZIVIV><STREAMSTATS><TOTALSTREAMS>2</TOTALSTREAMS><ACTIVESTREAMS>1</ACTIVESTREAMS>"
                  "<CURRENTLISTENERS>3</CURRENTLISTENERS><PEAKLISTENERS>8</PEAKLISTENERS>"
                  "<MAXLISTENERS>32</MAXLISTENERS><UNIQUELISTENERS>2</UNIQUELISTENERS>"
                  "<AVERAGETIME>100</AVERAGETIME>");
    EXPECT_NE(x.find("<VERSION>2.2.1.109 (posix(linux x86))</VERSION><STREAM id=\"1\"><CURRENTLISTENERS>"),
              std::string::npos);
    EXPECT_NE(x.find("</STREAM><STREAM id=\"2\">"), std::string::npos);
    EXPECT_EQ(x.find("id=\"3\""), std::string::npos);
    EXPECT_EQ(x.find("id=\"4\""), std::string::npos);
    // The search starts at the first "<STREAM " with its trailing space, which "<STREAMSTATS>"
    // does not match. It would pass for a document without streams too, so it relies on the
    // earlier check that stream 1 is there.
    EXPECT_EQ(x.find("<VERSION>", x.find("<STREAM ")), std::string::npos);  // streams carry no version
    EXPECT_TRUE(utf8(x).endsWith("</STREAM></STREAMSTATS></DIROVIZIZIVIV>"));

    strictJson::value v;
    const std::string j = text(statsDocument::allStreamsJSON(all, server(), false));
    ASSERT_TRUE(strictJson::reader(j).parse(v)) << j;
    EXPECT_PRED2(startsWith, j,
              "{\"totalstreams\":2,\"activestreams\":1,\"currentlisteners\":3,\"peaklisteners\":8,"
              "\"maxlisteners\":32,\"uniquelisteners\":2,\"averagetime\":100,\"version\":");
    // Must be an assertion, since the second item is indexed below and would not exist in a
    // shorter list.
    ASSERT_EQ(v.members["streams"].items.size(), 2u);
    EXPECT_NE(j.find("\"streams\":[{\"id\":1,\"currentlisteners\":3,"), std::string::npos);
    EXPECT_NE(j.find("\"bitrate\":128,"), std::string::npos);  // a number here, unlike "/stats"
    EXPECT_EQ(v.members["streams"].items[1].members["id"].text, "2");
}

// With nothing to list, the XML has no STREAM element and the JSON leaves out the "streams" key
// altogether instead of giving an empty array. A client therefore has to cope with the key being
// absent.
TEST(statsDocument, AllStreamsWithNothingListed) {
    statsAllStreamsSnapshot all;
    statsStreamSnapshot moved = liveStream(3);
    moved.moved = true;
    // The second list holds only a moved stream with 3 listeners and a peak of 7. It must give the
    // same zeros as the empty list.
    for (const auto& streams : {std::vector<statsStreamSnapshot>{}, std::vector<statsStreamSnapshot>{moved}}) {
        all.streams = streams;
        EXPECT_EQ(text(statsDocument::allStreamsXML(all, server(), true)),
                  decl +
                      "<DIROVIZIZIVIV><STREAMSTATS><TOTALSTREAMS>0</TOTALSTREAMS><ACTIVESTREAMS>0</ACTIVESTREAMS>"
                      "<CURRENTLISTENERS>0</CURRENTLISTENERS><PEAKLISTENERS>0</PEAKLISTENERS>"
                      "<MAXLISTENERS>32</MAXLISTENERS><UNIQUELISTENERS>0</UNIQUELISTENERS>"
                      "<AVERAGETIME>0</AVERAGETIME><VERSION>2.2.1.109 (posix(linux x86))</VERSION>"
                      "</STREAMSTATS></DIROVIZIZIVIV>");
        EXPECT_EQ(text(statsDocument::allStreamsJSON(all, server(), true)),
                  "{\"totalstreams\":0,\"activestreams\":0,\"currentlisteners\":0,\"peaklisteners\":0,"
                  "\"maxlisteners\":32,\"uniquelisteners\":0,\"averagetime\":0,"
                  "\"version\":\"2.2.1.109 (posix(linux x86))\"}");
    }
}
