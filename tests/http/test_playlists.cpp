// The five playlists of a stream.

#include "http/playlists.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/http/pageFixtures.h"

using uniString::utf8;
using playlists::format;

namespace {

// Sets host, port, path and stream id and leaves the name, info URL, backups and content type at
// their defaults. A test adds just the field it is about, and the plain case shows what a format
// writes without them.
playlists::input stream1() {
    playlists::input in;
    in.host = "radio.example";
    in.port = 8000;
    in.path = "/";
    in.streamId = 1;
    return in;
}

std::string text(format f, const playlists::input& in) { return playlists::body(f, in).toStdString(); }

// Splits at "\n" and drops it. Text after the last "\n" still counts as a line, while a closing
// "\n" adds no empty one. A "\r" stays in its line, where the control character check in
// outsideTextsStayInTheirPlace finds it.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream s(text);
    for (std::string l; std::getline(s, l);) out.push_back(l);
    return out;
}

}  // namespace

TEST(playlists, plainStreamInEveryFormat) {
    const playlists::input in = stream1();
    // With an empty name there is no Title1 line at all, and the text ends at Version=2 without a
    // line break.
    EXPECT_EQ(text(format::pls, in),
              "[playlist]\nNumberOfEntries=1\nFile1=http://radio.example:8000/\nLength1=-1\nVersion=2");
    EXPECT_EQ(text(format::m3u, in), "#EXTM3U\n#EXTINF:-1,\nhttp://radio.example:8000/");
    EXPECT_EQ(text(format::asx, in), "<asx version=\"3.0\">\n<entry>\n<ref href=\"http://radio.example:8000/\"/>\n"
                                     "</entry></asx>");
    // The QTL link carries the server's PLS address with the stream id, here /listen.pls?sid=1,
    // and not the address of the stream.
    EXPECT_EQ(text(format::qtl, in),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><?quicktime type=\"application/x-quicktime-media-link\"?>"
              "<embed autoplay=\"true\" controller=\"true\" quitwhendone=\"false\" loop=\"false\" "
              "src=\"http://radio.example:8000/listen.pls?sid=1\" />");
    // Unlike the title, the info element is written even when it has no text.
    EXPECT_EQ(text(format::xspf, in),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<playlist version=\"1\" xmlns=\"http://xspf.org/ns/0/\">"
              "<info></info><trackList><track><location>http://radio.example:8000/</location></track>"
              "</trackList></playlist>");
    // The head stops after the line end of its last field. The empty line that closes an HTTP head
    // is not part of it, so a sender has to add one before the body.
    EXPECT_STREQ(playlists::head(format::pls), "HTTP/1.1 200 OK\r\nContent-Type:audio/x-scpls\r\nConnection:close\r\n");
    EXPECT_STREQ(playlists::head(format::xspf),
                 "HTTP/1.1 200 OK\r\nContent-Type:application/xspf+xml\r\nConnection:close\r\n");
}

TEST(playlists, namedStreamWithBackups) {
    playlists::input in = stream1();
    in.name = "Jazz";
    in.infoUrl = "http://jazz.example/";
    in.backupServer = "http://b1:80/";
    // Entries come in the order own address, backupServer, backupServers, which makes 1 + 1 + 2 =
    // 4 here. The name is repeated as the title of each entry.
    in.backupServers = {utf8("http://b2:80/"), utf8("http://b3:80/")};
    EXPECT_EQ(text(format::pls, in),
              "[playlist]\nNumberOfEntries=4\nFile1=http://radio.example:8000/\nTitle1=Jazz\nLength1=-1\n"
              "File2=http://b1:80/\nTitle2=Jazz\nLength2=-1\nFile3=http://b2:80/\nTitle3=Jazz\nLength3=-1\n"
              "File4=http://b3:80/\nTitle4=Jazz\nLength4=-1\nVersion=2");
    EXPECT_EQ(text(format::m3u, in),
              "#EXTM3U\n#EXTINF:-1,Jazz\nhttp://radio.example:8000/\n#EXTINF:-1,Jazz\nhttp://b1:80/\n"
              "#EXTINF:-1,Jazz\nhttp://b2:80/\n#EXTINF:-1,Jazz\nhttp://b3:80/");
    const std::string asx = text(format::asx, in);
    // rfind with position 0 can match at the start alone, so this is a prefix test. The name
    // stands once for the whole list and once more inside the entry.
    EXPECT_EQ(asx.rfind("<asx version=\"3.0\">\n<title>Jazz</title>\n<entry>\n<title>Jazz</title>\n", 0), 0u);
    EXPECT_TRUE(utf8(asx).endsWith("<entry>\n<title>Jazz</title>\n<ref href=\"http://b3:80/\"/>\n</entry>\n</asx>"));
    const std::string xspf = text(format::xspf, in);
    EXPECT_NE(xspf.find("<title>Jazz</title><info>http://jazz.example/</info><trackList><track><location>"
                        "http://radio.example:8000/</location><title>Jazz</title></track>\n<track><location>"
                        "http://b1:80/</location>\n<title>Jazz</title>\n</track>"),
              std::string::npos);
    EXPECT_TRUE(utf8(xspf).endsWith("</track>\n</trackList></playlist>"));
    EXPECT_NE(text(format::qtl, in).find("moviename=\"Jazz\" src="), std::string::npos);

    // backupServers still holds its two addresses here, yet the count falls from 4 to 1.
    in.backupServer = "";  // the list counts only with the server named
    EXPECT_NE(text(format::pls, in).find("NumberOfEntries=1\n"), std::string::npos);
}

TEST(playlists, containerSuffixAndPath) {
    playlists::input in = stream1();
    in.path = "/stream/3/";
    in.streamId = 3;
    in.contentType = "video/vzx";
    // Index 2 is the address in both formats: it follows #EXTM3U and #EXTINF here, and [playlist]
    // and NumberOfEntries in PLS. The content type video/vzx is what adds ";stream.vzx" behind the
    // path.
    EXPECT_EQ(lines(text(format::m3u, in)).at(2), "http://radio.example:8000/stream/3/;stream.vzx");
    EXPECT_EQ(lines(text(format::pls, in)).at(2), "File1=http://radio.example:8000/stream/3/;stream.vzx");
    EXPECT_NE(text(format::xspf, in).find("<location>http://radio.example:8000/stream/3/;stream.vzx</location>"),
              std::string::npos);
    EXPECT_NE(text(format::qtl, in).find("/listen.pls?sid=3\""), std::string::npos) << "no suffix, the PLS link";
}

TEST(playlists, outsideTextsStayInTheirPlace) {
    for (const char* t : pageFixtures::hostileTexts) {
        playlists::input in = stream1();
        in.name = in.infoUrl = in.backupServer = t;
        in.backupServers = {utf8(t)};
        for (format f : {format::pls, format::m3u}) {
            const std::vector<std::string> l = lines(text(f, in));
            // PLS has 2 lines in front, 3 entries of 3 lines and the version, so 12; M3U has 1 + 3
            // * 2 = 7. A line break let through from a text would raise the count. An empty text
            // in the table would lower it, because backups without a server named are not listed.
            EXPECT_EQ(l.size(), f == format::pls ? 12u : 7u) << t;
            // The character has to be unsigned: as a signed char, UTF-8 bytes from 0x80 up would
            // be negative and fail the comparison with 0x20.
            for (const std::string& line : l)
                for (unsigned char c : line) EXPECT_TRUE(c >= 0x20 && c != 0x7F) << t;
        }
        for (format f : {format::asx, format::qtl, format::xspf}) {
            const std::string doc = text(f, in);
            EXPECT_EQ(doc.find("<script"), std::string::npos) << t;
            EXPECT_TRUE(pageFixtures::wellFormedXml(doc)) << doc;
        }
    }
    playlists::input in = stream1();
    in.name = "R&B <live>";
    EXPECT_NE(text(format::pls, in).find("Title1=R&B <live>\n"), std::string::npos) << "raw in PLS";
    EXPECT_NE(text(format::asx, in).find("<title>R&amp;B &lt;live&gt;</title>"), std::string::npos);
    EXPECT_NE(text(format::qtl, in).find("moviename=\"R&amp;B &lt;live&gt;\""), std::string::npos);
}

TEST(playlists, namesAreValidUtf8WithoutDelInEveryFormat) {
    const struct {
        format f;
        const char* before;  // what stands right before the name
        const char* after;
    } formats[] = {
        {format::pls, "Title1=", "\n"},        {format::m3u, "#EXTINF:-1,", "\n"},
        {format::asx, "<title>", "</title>"},   {format::qtl, "moviename=\"", "\""},
        {format::xspf, "<title>", "</title>"},
    };
    for (const auto& s : pageFixtures::nameSpellings) {
        for (const auto& fm : formats) {
            playlists::input in = stream1();
            in.name = s.name;
            const std::string doc = text(fm.f, in);
            // The name is searched together with its neighbours on both sides, so bytes left over
            // before or behind the expected spelling make the search fail.
            EXPECT_NE(doc.find(std::string(fm.before) + s.shown + fm.after), std::string::npos)
                << s.what << " in " << fm.before << "\n" << doc;
            EXPECT_EQ(doc.find('\x7F'), std::string::npos) << s.what;
            EXPECT_TRUE(pageFixtures::validUtf8(doc)) << s.what << " in " << fm.before;
        }
    }
}

TEST(playlists, plainHosts) {
    // Names may hold dots, digits, underscores and hyphens, and IPv6 addresses stand in brackets.
    // Brackets alone are not enough: [zz] is refused for its content and [::1 for the missing end.
    // The empty host is refused too.
    const struct { const char* host; bool plain; } cases[] = {
        {"radio.example", true}, {"127.0.0.1", true},   {"my_host-1", true},   {"[::1]", true},
        {"[fe80::1]", true},     {"", false},           {"a b", false},        {"evil\"><x", false},
        {"a/b", false},          {"[::1", false},       {"[zz]", false},       {"h\r\nX:1", false},
        {"user@host", false},
    };
    for (const auto& c : cases) EXPECT_EQ(playlists::isPlainHost(c.host), c.plain) << c.host;
}
