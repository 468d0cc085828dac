/*
 * Builds administration statistics snapshots in memory, renders them as XML and JSON, and compares
 * the text with what is expected, mostly byte for byte. The snapshot from liveStream() goes
 * through the xml() and json() helpers, which add the fixture server and a page number. Page 0
 * joins the main block, listeners and song history; 1, 3 and 4 give those parts singly, 5 the song
 * metadata and 6 the stream configurations. The metadata tests first run raw text through
 * songMetadataDocument::parse and store the result in the snapshot. Expected strings depend on the
 * fixture's values, so both must change together.
 */
#include "admin/adminStatsDocument.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/http/statsFixtures.h"
#include "tests/support/strictJson.h"

using uniString::utf8;

namespace {

const std::string& decl = statsFixtures::declaration;
using statsFixtures::server;

// The times are set against a fixture clock of 5000: connectTime 4990 is expected as an uptime of
// 10, and the listener's 4995 as 5 seconds connected. Moving any of them changes the expected
// strings below.
adminStatsSnapshot liveStream() {
    adminStatsSnapshot a;
    statsStreamSnapshot& s = a.stream;
    s.streamId = 1;
    s.streamPath = "/";
    s.extra.sourceIsConnected = true;
    s.connectTime = 4990;
    s.info.name = "N";
    s.info.currentTitle = "Now";
    s.info.currentUrl = "http://song/";
    s.info.bitrate = 64;
    s.info.sourceAddress = "10.0.0.9";
    s.info.songHistory.push_back({"Now", 4999});
    s.info.songHistory.push_back({"Before", 4000});
    stats::clientData c;
    c.hostName = "a";
    c.userAgent = "b";
    c.connectTime = 4995;
    c.uid = 7;
    c.clientType = 0;
    // The main block still expects CURRENTLISTENERS 0 with this listener present, so that count
    // does not come from the length of this list.
    a.listeners.push_back(c);
    return a;
}

// With namesOnly each listener is cut down to its host name; the other sections stay as they are.
std::string xml(const adminStatsSnapshot& a, int page, bool namesOnly = false) {
    return adminStatsDocument::xml(a, server(), page, namesOnly).toStdString();
}
std::string json(const adminStatsSnapshot& a, int page, bool namesOnly = false) {
    return adminStatsDocument::json(a, server(), page, namesOnly).toStdString();
}

// Checks syntax only and drops the parsed value. Used beside the exact comparisons, it also
// catches an expected string that was itself written as broken JSON.
bool validJson(const std::string& doc) {
    strictJson::value v;
    return strictJson::reader(doc).parse(v);
}

}  // namespace

TEST(adminStatsDocument, PagesCarryTheirSections) {
    const adminStatsSnapshot a = liveStream();
    // Fields without a value, such as SERVERGENRE and CONTENT, still appear as empty elements.
    const std::string mainBlock =
        "<CURRENTLISTENERS>0</CURRENTLISTENERS><PEAKLISTENERS>0</PEAKLISTENERS><MAXLISTENERS>32</MAXLISTENERS>"
        "<UNIQUELISTENERS>0</UNIQUELISTENERS><AVERAGETIME>0</AVERAGETIME><SERVERGENRE></SERVERGENRE>"
        "<SERVERURL></SERVERURL><SERVERTITLE>N</SERVERTITLE><SONGTITLE>Now</SONGTITLE>"
        "<SONGURL>http://song/</SONGURL><STREAMHITS>0</STREAMHITS><STREAMSTATUS>1</STREAMSTATUS>"
        "<BACKUPSTATUS>0</BACKUPSTATUS><STREAMSOURCE>10.0.0.9</STREAMSOURCE><STREAMPATH>/</STREAMPATH>"
        "<STREAMUPTIME>10</STREAMUPTIME><BITRATE>64</BITRATE><CONTENT></CONTENT>"
        "<VERSION>2.2.1.109 (posix(linux x86))</VERSION>";
    // CONNECTTIME is a duration (5000 - 4995 = 5), whereas PLAYEDAT in the history below is the
    // stored time itself.
    const std::string listeners =
        "<LISTENERS><LISTENER><HOSTNAME>a</HOSTNAME><USERAGENT>b</USERAGENT><CONNECTTIME>5</CONNECTTIME>"
        "<UID>7</UID><TYPE>0</TYPE></LISTENER></LISTENERS>";
    const std::string history =
        "<SONGHISTORY><SONG><PLAYEDAT>4999</PLAYEDAT><TITLE>Now</TITLE></SONG>"
        "<SONG><PLAYEDAT>4000</PLAYEDAT><TITLE>Before</TITLE></SONG></SONGHISTORY>";
    const std::string open = decl + "<DIROVIZIZIVIV>", close = "</DIROVIZIZIVIV>";

    EXPECT_EQ(xml(a, 0), open + mainBlock + listeners + history + close);
    EXPECT_EQ(xml(a, 1), open + mainBlock + close);
    EXPECT_EQ(xml(a, 3), open + listeners + close);
    EXPECT_EQ(xml(a, 4), open + history + close);
    EXPECT_EQ(xml(a, 0, true),
              open + mainBlock + "<LISTENERS><LISTENER><HOSTNAME>a</HOSTNAME></LISTENER></LISTENERS>" + history +
                  close);
    // Page numbers that name no page, below or above the range, fall back to the full page 0.
    for (int page : {7, -1, 1000}) EXPECT_EQ(xml(a, page), xml(a, 0)) << page;
}

TEST(adminStatsDocument, JsonPagesAndTheirTypes) {
    const adminStatsSnapshot a = liveStream();
    // Numbers in the listener and history rows are written as JSON strings, unlike most numbers of
    // the main page.
    EXPECT_EQ(json(a, 3), "[{\"hostname\":\"a\",\"useragent\":\"b\",\"connecttime\":\"5\",\"uid\":\"7\",\"type\":\"0\"}]");
    EXPECT_EQ(json(a, 3, true), "[{\"hostname\":\"a\"}]");
    EXPECT_EQ(json(a, 4), "[{\"playedat\":\"4999\",\"title\":\"Now\"},{\"playedat\":\"4000\",\"title\":\"Before\"}]");

    const std::string page1 = json(a, 1);
    // The bitrate is a string here while the other counts are bare numbers, and "/" is escaped as
    // "\/". Clients may depend on these types, so they are compared exactly.
    EXPECT_EQ(page1,
              "{\"currentlisteners\":0,\"peaklisteners\":0,\"maxlisteners\":32,\"uniquelisteners\":0,"
              "\"averagetime\":0,\"servergenre\":\"\",\"serverurl\":\"\",\"servertitle\":\"N\",\"songtitle\":\"Now\","
              "\"streamhits\":0,\"streamstatus\":1,\"backupstatus\":0,\"streamsource\":\"10.0.0.9\","
              "\"streampath\":\"\\/\",\"streamuptime\":10,\"bitrate\":\"64\",\"content\":\"\","
              "\"version\":\"2.2.1.109 (posix(linux x86))\"}");  // no song URL member in JSON
    const std::string page0 = json(a, 0);
    // Page 0 is page 1 with its closing brace cut off, then the arrays of pages 3 and 4 as the
    // members "listeners" and "songs", then the brace again.
    EXPECT_EQ(page0, page1.substr(0, page1.size() - 1) + ",\"listeners\":" + json(a, 3) + ",\"songs\":" + json(a, 4) + "}");
    EXPECT_TRUE(validJson(page0));

    adminStatsSnapshot empty;
    // Without data the list pages stay arrays, while the metadata page is an empty object.
    EXPECT_EQ(json(empty, 3), "[]");
    EXPECT_EQ(json(empty, 4), "[]");
    EXPECT_EQ(json(empty, 5), "{}");
}

TEST(adminStatsDocument, StreamConfigurations) {
    adminStatsSnapshot a;
    // With no configuration to list, the "streams" member is left out rather than written as an
    // empty array.
    EXPECT_EQ(json(a, 6), "{\"requireconfigs\":\"0\",\"maxlisteners\":\"32\",\"maxbitrate\":\"0\",\"total\":\"0\"}");
    EXPECT_EQ(xml(a, 6), decl +
                             "<DIROVIZIZIVIV><STREAMCONFIGS><REQUIRECONFIGS>0</REQUIRECONFIGS>"
                             "<SERVERMAXLISTENERS>32</SERVERMAXLISTENERS><SERVERMAXBITRATE>0</SERVERMAXBITRATE>"
                             "<TOTALCONFIGS>0</TOTALCONFIGS></STREAMCONFIGS></DIROVIZIZIVIV>");

    // Its hash has 20 characters and is shown as given; with no urlPath, stream 1 is expected at
    // "/", where stream 3 gets "/stream/3/".
    config::streamConfig one(1);
    one.authHash = "0123456789abcdefghij";
    // The angle brackets must come out escaped in XML but unchanged in JSON, where only the
    // slashes are escaped.
    one.relayUrl = utf8("http://up/<x>");
    one.maxStreamUser = 10;
    one.maxStreamBitrate = 128;
    one.publicServer = "default";
    config::streamConfig two(2);
    two.authHash = "0123456789abcdefghi";  // 19 characters
    two.urlPath = "radio";
    // This equals the server's own limit of 32, and the document then names SERVERMAXLISTENERS
    // instead of the number; the 10 of stream 1 is printed as it is.
    two.maxStreamUser = 32;
    two.publicServer = "never";
    two.allowRelay = false;
    // No hash at all, to be told apart from the malformed one of stream 2: EMPTY against INVALID.
    config::streamConfig three(3);
    three.publicServer = "always";
    config::streamConfig moved(4);
    a.configs[1] = one;
    a.configs[2] = two;
    a.configs[3] = three;
    a.configs[4] = moved;
    // Stream 4 has a configuration but is marked as moved, so it gets no entry and the total is 3,
    // not 4.
    a.movedStreams = {4};
    a.requireConfigs = true;
    a.maxBitrate = 320;

    EXPECT_EQ(xml(a, 6),
              decl +
                  "<DIROVIZIZIVIV><STREAMCONFIGS><REQUIRECONFIGS>1</REQUIRECONFIGS>"
                  "<SERVERMAXLISTENERS>32</SERVERMAXLISTENERS><SERVERMAXBITRATE>320</SERVERMAXBITRATE>"
                  "<TOTALCONFIGS>3</TOTALCONFIGS>"
                  "<STREAMCONFIG id=\"1\"><STREAMAUTHHASH>0123456789abcdefghij</STREAMAUTHHASH><STREAMPATH>/</STREAMPATH>"
                  "<STREAMRELAYURL>http://up/&lt;x&gt;</STREAMRELAYURL><STREAMBACKUPURL></STREAMBACKUPURL>"
                  "<STREAMMAXLISTENERS>10</STREAMMAXLISTENERS><STREAMMAXBITRATE>128</STREAMMAXBITRATE>"
                  "<STREAMPUBLIC>default</STREAMPUBLIC><STREAMALLOWRELAY>1</STREAMALLOWRELAY>"
                  "<STREAMPUBLICRELAY>1</STREAMPUBLICRELAY></STREAMCONFIG>"
                  "<STREAMCONFIG id=\"2\"><STREAMAUTHHASH>INVALID</STREAMAUTHHASH><STREAMPATH>radio</STREAMPATH>"
                  "<STREAMRELAYURL></STREAMRELAYURL><STREAMBACKUPURL></STREAMBACKUPURL>"
                  "<STREAMMAXLISTENERS>SERVERMAXLISTENERS</STREAMMAXLISTENERS>"
                  "<STREAMMAXBITRATE>SERVERMAXBITRATE</STREAMMAXBITRATE><STREAMPUBLIC>never</STREAMPUBLIC>"
                  "<STREAMALLOWRELAY>0</STREAMALLOWRELAY><STREAMPUBLICRELAY>1</STREAMPUBLICRELAY></STREAMCONFIG>"
                  "<STREAMCONFIG id=\"3\"><STREAMAUTHHASH>EMPTY</STREAMAUTHHASH><STREAMPATH>/stream/3/</STREAMPATH>"
                  "<STREAMRELAYURL></STREAMRELAYURL><STREAMBACKUPURL></STREAMBACKUPURL>"
                  "<STREAMMAXLISTENERS>SERVERMAXLISTENERS</STREAMMAXLISTENERS>"
                  "<STREAMMAXBITRATE>SERVERMAXBITRATE</STREAMMAXBITRATE><STREAMPUBLIC>always</STREAMPUBLIC>"
                  "<STREAMALLOWRELAY>1</STREAMALLOWRELAY><STREAMPUBLICRELAY>1</STREAMPUBLICRELAY></STREAMCONFIG>"
                  "</STREAMCONFIGS></DIROVIZIZIVIV>");
    // The JSON form uses its own lower-case words ("invalid", "empty", "maxlisteners"), and only
    // the id is a bare number.
    EXPECT_EQ(json(a, 6),
              "{\"requireconfigs\":\"1\",\"maxlisteners\":\"32\",\"maxbitrate\":\"320\",\"total\":\"3\",\"streams\":["
              "{\"id\":1,\"authhash\":\"0123456789abcdefghij\",\"path\":\"\\/\",\"relayurl\":\"http:\\/\\/up\\/<x>\","
              "\"backupurl\":\"\",\"maxlisteners\":\"10\",\"maxbitrate\":\"128\",\"public\":\"default\","
              "\"allowrelay\":\"1\",\"publicrelay\":\"1\"},"
              "{\"id\":2,\"authhash\":\"invalid\",\"path\":\"radio\",\"relayurl\":\"\",\"backupurl\":\"\","
              "\"maxlisteners\":\"maxlisteners\",\"maxbitrate\":\"maxbitrate\",\"public\":\"never\","
              "\"allowrelay\":\"0\",\"publicrelay\":\"1\"},"
              "{\"id\":3,\"authhash\":\"empty\",\"path\":\"\\/stream\\/3\\/\",\"relayurl\":\"\",\"backupurl\":\"\","
              "\"maxlisteners\":\"maxlisteners\",\"maxbitrate\":\"maxbitrate\",\"public\":\"always\","
              "\"allowrelay\":\"1\",\"publicrelay\":\"1\"}]}");
}

TEST(adminStatsDocument, SongMetadataIsRewrittenNotCopied) {
    struct row {
        const char* name;
        const char* document;
        const char* wantXml;   // inside SONGMETADATA
        const char* wantJson;
    };
    // In JSON, names are lower-cased and a seq value is joined to the name, so title with seq 1
    // becomes "title1"; other attributes are dropped. An element with children becomes an array of
    // one-member objects. In XML, CDATA comes back as escaped text, and namespace declarations in
    // force on the metadata element are written on each child, the nearest one winning: x is
    // urn:m, not urn:r.
    const row rows[] = {
        {"two levels",
         "<?xml version=\"1.0\"?><metadata><TIT2>Song</TIT2><extension><title seq=\"1\">Now</title>"
         "<soon>Later</soon></extension></metadata>",
         "<TIT2>Song</TIT2><extension><title seq=\"1\">Now</title><soon>Later</soon></extension>",
         "{\"tit2\":\"Song\",\"extension\":[{\"title1\":\"Now\"},{\"soon\":\"Later\"}]}"},
        {"three levels deep",
         "<metadata><a><b seq=\"2\"><c>x</c><d seq=\"9\">y</d></b></a></metadata>",
         "<a><b seq=\"2\"><c>x</c><d seq=\"9\">y</d></b></a>",
         "{\"a\":[{\"b2\":[{\"c\":\"x\"},{\"d9\":\"y\"}]}]}"},
        {"markup in text and attributes",
         "<metadata><TIT2>&lt;script&gt;alert(1)&lt;/script&gt;]]&gt;</TIT2>"
         "<URL x=\"&quot;&gt;&lt;b&gt;\">u</URL></metadata>",
         "<TIT2>&lt;script&gt;alert(1)&lt;/script&gt;]]&gt;</TIT2><URL x=\"&quot;&gt;&lt;b&gt;\">u</URL>",
         "{\"tit2\":\"<script>alert(1)<\\/script>]]>\",\"url\":\"u\"}"},
        {"a CDATA section", "<metadata><TIT2><![CDATA[a</TIT2>&b]]></TIT2></metadata>",
         "<TIT2>a&lt;/TIT2&gt;&amp;b</TIT2>", "{\"tit2\":\"a<\\/TIT2>&b\"}"},
        {"metadata below the root", "<doc><metadata><X>1</X></metadata><metadata><Y>2</Y></metadata></doc>",
         "<X>1</X>", "{\"x\":\"1\"}"},
        {"namespaces declared above go along",
         "<r xmlns:x=\"urn:r\"><metadata xmlns:x=\"urn:m\" xmlns=\"urn:d\"><x:y>1</x:y><z xmlns=\"urn:z\">2</z>"
         "</metadata></r>",
         "<x:y xmlns:x=\"urn:m\" xmlns=\"urn:d\">1</x:y><z xmlns=\"urn:z\" xmlns:x=\"urn:m\">2</z>",
         "{\"x:y\":\"1\",\"z\":\"2\"}"},
        {"repeated names stay repeated", "<metadata><T>1</T><T>2</T></metadata>", "<T>1</T><T>2</T>",
         "{\"t\":\"1\",\"t\":\"2\"}"},
        {"not well-formed", "<metadata><TIT2>x</metadata>", "", "{}"},
        {"no metadata element", "<other><TIT2>x</TIT2></other>", "", "{}"},
        {"closing tag first", "</metadata><metadata><A>b</A>", "", "{}"},
        {"nothing cached", "", "", "{}"},
    };
    for (const row& r : rows) {
        adminStatsSnapshot a = liveStream();
        a.metadata = songMetadataDocument::parse(r.document);
        EXPECT_EQ(xml(a, 5), decl + "<DIROVIZIZIVIV><SONGMETADATA>" + r.wantXml + "</SONGMETADATA></DIROVIZIZIVIV>")
            << r.name;
        const std::string j = json(a, 5);
        EXPECT_EQ(j, r.wantJson) << r.name;
        // The row with repeated names passes too, so the strict reader accepts duplicate members.
        EXPECT_TRUE(validJson(j)) << r.name;
    }
    // The page for malformed metadata looks the same as for none at all; the error text is what
    // tells them apart.
    EXPECT_FALSE(songMetadataDocument::parse("<metadata><TIT2>x</metadata>").error.empty());
}

TEST(adminStatsDocument, DeepMetadataStaysWithinTheParsersDepth) {
    std::string deep = "<metadata>", close = "</metadata>";
    // The metadata element is a level itself, so maxDepth - 1 nested elements reach the limit
    // exactly.
    for (int i = 0; i < xmlNode::maxDepth - 1; ++i) {
        deep += "<e>";
        close = "</e>" + close;
    }
    adminStatsSnapshot a;
    a.metadata = songMetadataDocument::parse(deep + "x" + close);
    ASSERT_NE(a.metadata.metadata, nullptr);
    // Too deep for the test reader; the nesting must still close in order.
    const std::string j = json(a, 5);
    // Sixteen characters cover two full levels of six, {"e":[ each, and the four that open the
    // third.
    EXPECT_EQ(j.substr(0, 16), "{\"e\":[{\"e\":[{\"e\"");
    std::string closers;
    // Keeps a stack of the closers still due. Counting raw characters is enough because the
    // strings in this document are just "e" and "x" and hold no brackets.
    for (char c : j)
        if (c == '[' || c == '{') closers.push_back(c == '[' ? ']' : '}');
        else if (c == ']' || c == '}') {
            // Must stop the test here, since back() on an empty string is undefined.
            ASSERT_FALSE(closers.empty());
            ASSERT_EQ(c, closers.back());
            closers.pop_back();
        }
    EXPECT_TRUE(closers.empty());
    EXPECT_NE(xml(a, 5).find("<e><e>x</e></e>"), std::string::npos);

    // The extra root pushes the innermost element past the limit, and the whole metadata is then
    // refused rather than cut short.
    a.metadata = songMetadataDocument::parse("<x>" + deep + "x" + close + "</x>");  // one level too deep
    EXPECT_EQ(a.metadata.metadata, nullptr);
    EXPECT_EQ(json(a, 5), "{}");
}
