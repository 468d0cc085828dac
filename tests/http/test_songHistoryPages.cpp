// The song history and coming-songs documents and the title texts, built
// from stream descriptions.

#include "http/songHistoryPages.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/base/gunzip.h"
#include "tests/http/pageFixtures.h"
#include "tests/support/strictJson.h"

using uniString::utf8;
namespace shp = songHistoryPages;

namespace {

// The closing tag of the root element is not part of this, so each expected text has to end with
// it.
const std::string xmlStart = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?><DIROVIZIZIVIV>";

// Songs keep the order in which they are listed. The page builders are expected to write them in
// that same order, so callers put the newest first.
streamInfo withHistory(std::initializer_list<std::pair<const char*, time_t>> songs) {
    streamInfo i;
    for (const auto& [title, when] : songs) i.songHistory.push_back({utf8(title), when});
    return i;
}

}  // namespace

// The replies are produced while the table is being built, so both stream descriptions have to
// exist before it. The same title is escaped by format: XML turns &, < and quotes into entities,
// while JSON escapes only the quotes and leaves `&` and `<b>` alone. A callback name that is not
// acceptable gives the bare array and not an error.
TEST(songHistoryPages, documentsInEveryForm) {
    const streamInfo two = withHistory({{"New & <b>", 1700000100}, {"Old \"one\"", 1700000000}});
    const streamInfo none;
    struct cas {
        const char* what;
        utf8 got;
        std::string expected;
    } cases[] = {
        {"empty history in XML", shp::playedXML(none, true), xmlStart + "<SONGHISTORY></SONGHISTORY></DIROVIZIZIVIV>"},
        {"newest first in XML, escaped", shp::playedXML(two, true),
         xmlStart + "<SONGHISTORY><SONG><PLAYEDAT>1700000100</PLAYEDAT><TITLE>New &amp; &lt;b&gt;</TITLE></SONG>"
                    "<SONG><PLAYEDAT>1700000000</PLAYEDAT><TITLE>Old &quot;one&quot;</TITLE></SONG>"
                    "</SONGHISTORY></DIROVIZIZIVIV>"},
        {"a refused client gets the empty list", shp::playedXML(two, false),
         xmlStart + "<SONGHISTORY></SONGHISTORY></DIROVIZIZIVIV>"},
        {"empty history in JSON", shp::playedJSON(none, true, ""), "[]"},
        {"empty history with a callback", shp::playedJSON(none, true, "cb"), "cb([])"},
        {"JSON newest first, no leading comma, number unquoted", shp::playedJSON(two, true, ""),
         "[{\"playedat\":1700000100,\"title\":\"New & <b>\"},{\"playedat\":1700000000,\"title\":\"Old "
         "\\\"one\\\"\"}]"},
        {"a callback that could be script is ignored", shp::playedJSON(none, true, "alert(1);x"), "[]"},
        {"a dotted callback is used", shp::playedJSON(none, true, "$.jq_1"), "$.jq_1([])"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got.toStdString(), c.expected) << c.what;
}

// The flag says whether the source is there; without it the list is empty although nextSongs still
// holds three titles. The seq attribute counts from 1, and the JSON form has no counterpart to it.
TEST(songHistoryPages, comingSongsOnlyWhileTheSourceIsThere) {
    streamInfo i;
    i.nextSongs = {utf8("one"), utf8("two <2>"), utf8("three")};
    EXPECT_EQ(shp::nextSongsXML(i, true).toStdString(),
              xmlStart + "<NEXTSONGS><TITLE seq=\"1\">one</TITLE><TITLE seq=\"2\">two &lt;2&gt;</TITLE>"
                         "<TITLE seq=\"3\">three</TITLE></NEXTSONGS></DIROVIZIZIVIV>");
    EXPECT_EQ(shp::nextSongsJSON(i, true, "f").toStdString(),
              "f([{\"title\":\"one\"},{\"title\":\"two <2>\"},{\"title\":\"three\"}])");
    EXPECT_EQ(shp::nextSongsXML(i, false).toStdString(), xmlStart + "<NEXTSONGS></NEXTSONGS></DIROVIZIZIVIV>");
    EXPECT_EQ(shp::nextSongsJSON(i, false, "").toStdString(), "[]");
}

// Each text goes into both lists, so one pass covers all four documents.
TEST(songHistoryPages, hostileTitlesKeepEveryDocumentValid) {
    for (const char* t : pageFixtures::hostileTexts) {
        streamInfo i;
        i.songHistory.push_back({utf8(t), 5});
        i.nextSongs.push_back(utf8(t));
        for (const utf8& doc : {shp::playedXML(i, true), shp::nextSongsXML(i, true)}) {
            EXPECT_TRUE(pageFixtures::wellFormedXml(doc.toStdString())) << doc.toStdString();
            // Well-formed XML could still carry a title as a real element, so this is checked
            // separately.
            EXPECT_EQ(doc.find("<script"), utf8::npos);
        }
        for (const utf8& doc : {shp::playedJSON(i, true, ""), shp::nextSongsJSON(i, true, "")}) {
            const std::string d = doc.toStdString();
            strictJson::value v;
            ASSERT_TRUE(strictJson::reader(d).parse(v)) << d;
            // Has to hold before the next line indexes items[0].
            ASSERT_EQ(v.items.size(), 1u);
            EXPECT_FALSE(v.items[0].members.at("title").text.empty());
        }
    }
}

// The number selects the text: 0 is the current title and 1 the coming one. Being plain text, `Now
// <raw>` is sent unescaped, and its nine characters give the Content-Length. A missing source
// yields no Content-Length at all, whereas a present source with an empty title yields a length of
// 0.
TEST(songHistoryPages, titleText) {
    streamInfo i;
    i.currentTitle = "Now <raw>";
    i.comingSoon = "Soon";
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type:text/plain;charset=utf-8\r\nConnection:close\r\n";
    EXPECT_EQ(shp::currentSongReply(i, false, 0, true).toStdString(), head + "\r\n") << "no source: head alone";
    EXPECT_EQ(shp::currentSongReply(i, true, 0, false).toStdString(),
              head + "Content-Length:9\r\n\r\nNow <raw>");
    EXPECT_EQ(shp::currentSongReply(i, true, 1, true).toStdString(), head + "Content-Length:4\r\n\r\nSoon")
        << "gzip would not make it smaller";
    EXPECT_EQ(shp::currentSongReply(streamInfo(), true, 0, false).toStdString(), head + "Content-Length:0\r\n\r\n");

    // 400 equal letters shrink well, so unlike the four bytes of `Soon` this title is sent
    // compressed.
    i.currentTitle = utf8(std::string(400, 'a'));
    const std::string packed = shp::currentSongReply(i, true, 0, true).toStdString();
    const size_t end = packed.find("\r\n\r\n");
    ASSERT_NE(packed.find("Content-Encoding:gzip\r\n"), std::string::npos);
    const std::string body = packed.substr(end + 4);
    // The length must count the compressed bytes that are sent, not the 400 of the title.
    EXPECT_NE(packed.find("Content-Length:" + std::to_string(body.size()) + "\r\n"), std::string::npos);
    EXPECT_EQ(gunzip(body).value_or(""), std::string(400, 'a'));
}
