// The fixed resources: robots text, icon, style sheets, images, the
// conditional-request rule and the legacy status line; and artwork replies.

#include "http/staticResources.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "base/serviceUtil.h"
#include "http/artwork.h"
#include "http/builtinImages.h"
#include "http/styleSheets.h"
#include "tests/base/gunzip.h"
#include "tests/base/tempDir.h"

using uniString::utf8;
namespace sr = staticResources;

namespace {

// The clock is passed to the functions as an argument, so a fixed value makes every expected date
// repeatable.
const time_t now = 1800000000;
const char notFound[] = "HTTP/1.1 404 Not Found\r\nConnection:close\r\n\r\n";

// The four bytes are the end of the last header line and the blank line after it. headOf keeps
// them and bodyOf starts behind them, so the two together give the whole reply. Both rely on the
// reply containing that blank line.
std::string bodyOf(const std::string& reply) { return reply.substr(reply.find("\r\n\r\n") + 4); }
std::string headOf(const std::string& reply) { return reply.substr(0, reply.find("\r\n\r\n") + 4); }
bool has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

// write replaces any earlier content and returns the file's path. path only forms the name, which
// lets a test ask for a file that is not there yet.
struct fileDir {
    tempDir dir;
    utf8 write(const std::string& name, const std::string& content) {
        std::ofstream(dir / name, std::ios::binary) << content;
        return utf8(dir / name);
    }
    utf8 path(const std::string& name) { return utf8(dir / name); }
};

}  // namespace

// The client's date has to be no earlier than the first serve, and a date equal to it is enough.
// The 366-day row is later than its first serve, 400 days back, and fails on age alone. A first
// serve of 0 means nothing was served before, so even a current date gets the full reply.
TEST(staticResources, notModifiedRule) {
    const time_t first = now - 100;
    const struct {
        const char* what;
        utf8 since;
        time_t first;
        bool notModified;
    } cases[] = {
        {"the Last-Modified of an earlier reply", getRFCDate(first), first, true},
        {"a later date", getRFCDate(now - 10), first, true},
        {"a date before the first serve", getRFCDate(first - 1), first, false},
        {"366 days old", getRFCDate(now - 366 * 86400), now - 400 * 86400, false},
        {"unparsable", "yesterday", first, false},
        {"absent", "", first, false},
        {"the process's first request", getRFCDate(now), 0, false},
    };
    for (const auto& c : cases) EXPECT_EQ(sr::notModified(c.since, c.first, now), c.notModified) << c.what;
}

// An empty file name selects the built-in text, whose 24 bytes are 12 for the first line, 2 for
// the line break and 10 for the second line.
TEST(staticResources, robotsText) {
    servedFileCache cache;
    EXPECT_EQ(sr::robotsReply("", cache, true).toStdString(),
              "HTTP/1.1 200 OK\r\nContent-Type:text/plain\r\nConnection:close\r\nContent-Length:24\r\n\r\n"
              "User-agent:*\r\nDisallow:/");

    fileDir d;
    // The miss must not be remembered: the same cache finds the file as soon as it has been
    // written.
    EXPECT_EQ(sr::robotsReply(d.path("missing.txt"), cache, true).toStdString(), notFound);
    d.write("missing.txt", "User-agent:x");
    EXPECT_EQ(sr::robotsReply(d.path("missing.txt"), cache, true).toStdString(),
              "HTTP/1.1 200 OK\r\nContent-Type:text/plain\r\nConnection:close\r\nContent-Length:12\r\n\r\n"
              "User-agent:x")
        << "read again after a miss; a tiny file is never sent compressed";

    // A second cache starts unfilled, so the large file is certain to be read for this request.
    servedFileCache big;
    const std::string text(2000, 'r');
    const utf8 file = d.write("big.txt", text);
    const std::string packed = sr::robotsReply(file, big, true).toStdString();
    EXPECT_TRUE(has(headOf(packed), "\r\nContent-Encoding:gzip\r\n\r\n"));
    EXPECT_TRUE(has(headOf(packed), "Content-Length:" + std::to_string(bodyOf(packed).size()) + "\r\n"));
    EXPECT_EQ(gunzip(bodyOf(packed)).value_or(""), text);
    d.write("big.txt", "changed");
    // The first request asked for gzip and this one does not, yet it gets the old 2000 letters.
    // Both forms therefore come from the one read, and a changed file is not noticed by a cache
    // that is already filled.
    EXPECT_EQ(bodyOf(sr::robotsReply(file, big, false).toStdString()), text) << "read once";
}

// The exact sizes make any edit of a built-in sheet fail here until the numbers are updated too.
// An empty choice means the same sheet as v2.
TEST(staticResources, builtinStyleSheets) {
    EXPECT_EQ(styleSheets::v2().size(), 1245u);
    EXPECT_EQ(styleSheets::v1().size(), 1148u);
    // rfind with position 0 can match only at the very start, which makes this a test for a
    // prefix.
    EXPECT_EQ(styleSheets::v2().toStdString().rfind("a:visited,a:link{color:#2762AE;text-decoration:none;}", 0), 0u);
    EXPECT_TRUE(styleSheets::v1().endsWith(".infb{display:inline;float:left;margin:0px 15px 10px 0px;"
                                           "padding:15px 15px 10px;}"));
    servedFileCache cache;
    const struct { const char* choice; const utf8& text; } cases[] = {
        {"v2", styleSheets::v2()}, {"", styleSheets::v2()}, {"v1", styleSheets::v1()}};
    for (const auto& c : cases) {
        for (bool gzip : {false, true}) {
            // The two times are used separately: the first serve, now - 5, becomes Last-Modified,
            // and the current time plus a year becomes Expires.
            const std::string r = sr::styleSheetReply(c.choice, cache, now - 5, now, gzip).toStdString();
            // The whole head is compared as one string, so the order of the fields counts.
            // Content-Encoding stands before Expires here, while a sheet read from a file has it
            // after Last-Modified.
            const std::string expectedHead =
                std::string("HTTP/1.1 200 OK\r\nContent-Type:text/css\r\nVary:Accept-Encoding\r\n") +
                (gzip ? "Content-Encoding:gzip\r\n" : "") + "Expires:" + getRFCDate(now + sr::oneYear).toStdString() +
                "\r\nLast-Modified:" + getRFCDate(now - 5).toStdString() + "\r\nContent-Length:" +
                std::to_string(bodyOf(r).size()) + "\r\n\r\n";
            EXPECT_EQ(headOf(r), expectedHead) << c.choice;
            EXPECT_EQ(gzip ? gunzip(bodyOf(r)).value_or("") : bodyOf(r), c.text.toStdString()) << c.choice;
        }
    }
}

// A missing sheet is answered with the built-in one, and that choice sticks: the file written
// afterwards is ignored by the same cache. This is the opposite of the robots text, where a miss
// is tried again.
TEST(staticResources, styleSheetFile) {
    fileDir d;
    servedFileCache missing;
    const std::string r = sr::styleSheetReply(d.path("none.css"), missing, now, now, false).toStdString();
    EXPECT_EQ(bodyOf(r), styleSheets::v2().toStdString()) << "the light style stands in";
    d.write("none.css", "body{}");
    EXPECT_EQ(bodyOf(sr::styleSheetReply(d.path("none.css"), missing, now, now, false).toStdString()),
              styleSheets::v2().toStdString())
        << "and stays";

    servedFileCache cache;
    const std::string css(3000, 'c');
    const utf8 file = d.write("mine.css", css);
    const std::string packed = sr::styleSheetReply(file, cache, now - 7, now, true).toStdString();
    EXPECT_EQ(headOf(packed), "HTTP/1.1 200 OK\r\nContent-Type:text/css\r\nVary:Accept-Encoding\r\nExpires:" +
                                  getRFCDate(now + sr::oneYear).toStdString() + "\r\nLast-Modified:" +
                                  getRFCDate(now - 7).toStdString() + "\r\nContent-Encoding:gzip\r\nContent-Length:" +
                                  std::to_string(bodyOf(packed).size()) + "\r\n\r\n");
    EXPECT_EQ(gunzip(bodyOf(packed)).value_or(""), css);
    // The cache was filled by a gzip request and still has to give the plain bytes to a client
    // that does not take gzip.
    EXPECT_EQ(bodyOf(sr::styleSheetReply(file, cache, now, now + 50, false).toStdString()), css);
}

// One cache serves the built-in icon, then a missing file, then an existing one, so neither of the
// first two may fill it in a way that hides the third.
TEST(staticResources, icon) {
    servedFileCache cache;
    const std::string plain = sr::faviconReply("", "image/x-icon", cache, now, now, false).toStdString();
    EXPECT_EQ(headOf(plain), "HTTP/1.1 200 OK\r\nContent-Type:image/x-icon\r\nContent-Length:1150\r\nExpires:" +
                                 getRFCDate(now + sr::oneYear).toStdString() + "\r\nLast-Modified:" +
                                 getRFCDate(now).toStdString() + "\r\n\r\n");
    const std::string icon = bodyOf(plain);
    ASSERT_EQ(icon.size(), 1150u);
    // The bytes contain NULs, so the explicit length is needed; without it the expected string
    // would be empty. An icon file opens with a zero word, a type of 1 and the number of images,
    // low byte first.
    EXPECT_EQ(icon.substr(0, 6), std::string("\0\0\1\0\1\0", 6)) << "an icon file of one image";
    EXPECT_EQ(icon.substr(6, 4), std::string("\x10\x10\0\0", 4)) << "16x16";
    // The directory entry begins at byte 6 and holds its bits per pixel 6 bytes further on, low
    // byte first, which gives offset 12.
    EXPECT_EQ(icon[12], 32) << "32 bits a pixel";

    const std::string packed = sr::faviconReply("", "image/x-icon", cache, now, now, true).toStdString();
    EXPECT_TRUE(has(headOf(packed), "\r\nContent-Encoding:gzip\r\nExpires:"));
    EXPECT_TRUE(has(headOf(packed), "Content-Length:" + std::to_string(bodyOf(packed).size()) + "\r\n"));
    EXPECT_EQ(gunzip(bodyOf(packed)).value_or(""), icon);

    fileDir d;
    EXPECT_EQ(sr::faviconReply(d.path("none.ico"), "image/png", cache, now, now, false).toStdString(), notFound);
    const std::string png(900, 'p');
    const utf8 file = d.write("mine.png", png);
    // The content type carries a line break that would start a header line of its own. CR and LF
    // are removed and the rest is kept, so it all stays in one field as `image/pngX-Injected:1`.
    const std::string own = sr::faviconReply(file, "image/png\r\nX-Injected:1", cache, now - 9, now, true).toStdString();
    EXPECT_EQ(headOf(own), "HTTP/1.1 200 OK\r\nContent-Type:image/pngX-Injected:1\r\nContent-Length:" +
                               std::to_string(bodyOf(own).size()) + "\r\nContent-Encoding:gzip\r\nExpires:" +
                               getRFCDate(now + sr::oneYear).toStdString() + "\r\nLast-Modified:" +
                               getRFCDate(now - 9).toStdString() + "\r\n\r\n");
    EXPECT_EQ(gunzip(bodyOf(own)).value_or(""), png);
    // The heads are made once, with the date of the fill.
    EXPECT_EQ(headOf(sr::faviconReply(file, "image/png", cache, now - 9, now + 1000, true).toStdString()),
              headOf(own));
}

// Only the expand flag tells the two images apart, and their sizes of 282 and 241 bytes show which
// one came back.
TEST(staticResources, images) {
    for (bool expand : {false, true}) {
        const std::string r = sr::imageReply(expand).toStdString();
        const size_t size = expand ? 282 : 241;
        EXPECT_EQ(headOf(r), "HTTP/1.1 200 OK\r\nContent-Type:image/png\r\nConnection:close\r\nContent-Length:" +
                                 std::to_string(size) + "\r\n\r\n");
        const std::string png = bodyOf(r);
        ASSERT_EQ(png.size(), size);
        // A PNG has 8 signature bytes, then the first chunk's length in 4 bytes and its name in 4.
        // Its data therefore begins at 16 with width and height, high byte first, and the colour
        // type follows the bit depth at offset 25.
        EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
        EXPECT_EQ(png.substr(12, 4), "IHDR");
        EXPECT_EQ(png.substr(16, 8), std::string("\0\0\0\x0d\0\0\0\x0d", 8)) << "13x13";
        EXPECT_EQ(png[25], 6) << "RGBA";
    }
}

// The fields are listeners, a 1 or 0 for the source, peak, the limit passed in, unique listeners,
// bitrate and title. With nothing playing the title is empty but its comma stays, so the body is
// 12 + 13 + 14 = 39 bytes. The title is escaped because this reply is HTML.
TEST(staticResources, legacyStatusLine) {
    streamInfo info;
    stats::figures f;
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type:text/html;charset=utf-8\r\nCache-Control:no-cache\r\nConnection:close\r\n";
    EXPECT_EQ(sr::statusLineReply(info, false, f, 32, false).toStdString(),
              head + "Content-Length:39\r\n\r\n<html><body>0,0,0,32,0,0,</body></html>");
    info.bitrate = 128;
    info.currentTitle = "A & <b>";
    f.listeners = 3;
    f.peak = 5;
    f.unique = 2;
    EXPECT_EQ(bodyOf(sr::statusLineReply(info, true, f, 10, false).toStdString()),
              "<html><body>3,1,5,10,2,128,A &amp; &lt;b&gt;</body></html>");
}

// The kind alone selects the content type; the bytes are not examined, as the JPEG row with bytes
// 1 and 2 shows. Empty artwork gets no Content-Type even though its kind is the one for PNG. An
// unknown kind is sent as octet-stream, and nosniff keeps the browser from taking bytes such as
// `<h` for a page.
TEST(artwork, replies) {
    const struct {
        const char* what;
        int kind;
        std::vector<uint8_t> bytes;
        std::string head;
    } cases[] = {
        {"no artwork", 1, {}, "HTTP/1.1 200 OK\r\nContent-Length:0\r\n\r\n"},
        {"a PNG", 1, {0x89, 'P', 'N', 'G'},
         "HTTP/1.1 200 OK\r\nContent-Type:image/png\r\nX-Content-Type-Options:nosniff\r\nContent-Length:4\r\n\r\n"},
        {"a JPEG", 0, {1, 2}, "HTTP/1.1 200 OK\r\nContent-Type:image/jpeg\r\nX-Content-Type-Options:nosniff\r\n"
                              "Content-Length:2\r\n\r\n"},
        {"a GIF", 3, {1}, "HTTP/1.1 200 OK\r\nContent-Type:image/gif\r\nX-Content-Type-Options:nosniff\r\n"
                          "Content-Length:1\r\n\r\n"},
        {"a kind we do not know", 9, {'<', 'h'},
         "HTTP/1.1 200 OK\r\nContent-Type:application/octet-stream\r\nX-Content-Type-Options:nosniff\r\n"
         "Content-Length:2\r\n\r\n"},
    };
    for (const auto& c : cases) {
        const std::string r = artwork::reply({c.bytes, c.kind}).toStdString();
        EXPECT_EQ(headOf(r), c.head) << c.what;
        EXPECT_EQ(bodyOf(r), std::string(c.bytes.begin(), c.bytes.end())) << c.what;
    }
    // An unknown stream number gives empty artwork and not an error, and reply turns that into a
    // body of length 0.
    EXPECT_TRUE(artwork::copy(4242, false).bytes.empty()) << "no such stream";
}
