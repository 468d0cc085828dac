/*
 * Exercises small helpers for a web service: date parsing and formatting, JSON and link escaping,
 * duration words, file loading and HTTP replies. Most tests walk a table of inputs and expected
 * results and print the input when a row fails. Replies are cut apart by splitReply, and
 * compressed bodies are unpacked with gunzip so that their text can be compared. The shutdown,
 * post-setup and daemon flags outlive a single test, so the tests that set them put them back
 * before they end.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "base/serviceUtil.h"
#include "tests/base/gunzip.h"
#include "tests/base/tempDir.h"
#include "tests/support/strictJson.h"

using uniString::utf8;

// A refused text gives 0, which is also the value of the 1970 row, so a caller cannot tell the
// epoch from a refusal.
TEST(RfcDate, ParsesAndRefuses) {
    struct Case { const char* text; time_t want; } cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"Sun, 06 Nov 1994 08:49:37", 784111777},              // the zone is not read
        {"Sun,   6 Nov 1994 08:49:37 GMT", 784111777},         // blanks in the format skip any run
        {"Mon, 06 Nov 1994 08:49:37 GMT", 784111777},          // the day name does not count
        {"Sunday, 06 Nov 1994 08:49:37 GMT", 0},               // no comma after "Sun"
        {"Sun, 06 nov 1994 08:49:37 GMT", 0},                  // names are case-sensitive
        {"Sun, 06 Nov 1994 08:49", 0},                         // seconds missing
        {"Xyz, 06 Nov 1994 08:49:37 GMT", 0},
        {"Sun, xx Nov 1994 08:49:37 GMT", 0},
        {"", 0},
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        {"Sat, 29 Feb 2020 23:59:59 GMT", 1583020799},
    };
    for (const auto& c : cases) EXPECT_EQ(parseRFCDate(utf8(c.text)), c.want) << c.text;
}

TEST(RfcDate, FormatsAndRoundTrips) {
    EXPECT_EQ(getRFCDate(784111777), utf8("Sun, 06 Nov 1994 08:49:37 GMT"));
    EXPECT_EQ(getRFCDate(1583020799), utf8("Sat, 29 Feb 2020 23:59:59 GMT"));
    // getRFCDate takes 0 as the present moment, not as the epoch, so the parsed result must lie
    // between a clock reading taken before and one taken after.
    const time_t before = time(nullptr);
    const time_t now = parseRFCDate(getRFCDate(0));
    EXPECT_GE(now, before);
    EXPECT_LE(now, time(nullptr));
    // 0 would mean now, so the smallest time here is 1. 951782400 is the leap day of 2000,
    // 2147483647 the last second of a signed 32-bit time, and 4102444800, the start of 2100, lies
    // beyond it.
    for (time_t t : {time_t(1), time_t(951782400), time_t(2147483647), time_t(4102444800)})
        EXPECT_EQ(parseRFCDate(getRFCDate(t)), t) << t;
}

TEST(OwnStrptime, ConsumesOnlyWhatTheFormatNames) {
    struct tm t {};
    // Set beforehand to show that a format without %Y leaves the year alone.
    t.tm_year = 77;
    const char* in = " 7:5x";
    // %H skips the leading blank and both numbers may have a single digit. Parsing ends with the
    // format, so the returned pointer stands on the "x".
    const char* rest = serviceUtil::strptime(in, "%H:%M", &t);
    ASSERT_NE(rest, nullptr);
    EXPECT_EQ(*rest, 'x');
    EXPECT_EQ(t.tm_hour, 7);
    EXPECT_EQ(t.tm_min, 5);
    EXPECT_EQ(t.tm_year, 77);  // untouched

    struct Case { const char* in; const char* fmt; bool ok; const char* rest; } cases[] = {
        {"Sunday", "%a", true, "day"},          // three letters only
        {"100%", "%Y%%", true, ""},
        {"100%", "%Y%", true, ""},              // "%" at the end stands for itself
        {"100", "%Y%", false, nullptr},
        {"12", "%EH", true, ""},                // modifier skipped
        {"-3", "%d", true, ""},                 // strtol accepts a sign
        {"+", "%d", false, nullptr},
        {"12", "%j", false, nullptr},           // unused conversions are refused
        {"a  b", "a b", true, ""},
        {"ab", "a b", true, ""},                // white space in the format matches none too
        {"aB", "ab", false, nullptr},
    };
    for (const auto& c : cases) {
        struct tm x {};
        const char* r = serviceUtil::strptime(c.in, c.fmt, &x);
        EXPECT_EQ(r != nullptr, c.ok) << c.in << " / " << c.fmt;
        // A refused row has no rest to compare, as the result is null.
        if (r && c.rest) {
            EXPECT_STREQ(r, c.rest) << c.in << " / " << c.fmt;
        }
    }
    // The fields may come in any order. tm_year counts from 1900 and tm_mon from 0, so 1994 is
    // stored as 94 and December as 11.
    struct tm y {};
    ASSERT_NE(serviceUtil::strptime("1994 Dec Sat", "%Y %b %a", &y), nullptr);
    EXPECT_EQ(y.tm_year, 94);
    EXPECT_EQ(y.tm_mon, 11);
    EXPECT_EQ(y.tm_wday, 6);
}

TEST(UserAgents, OfficialAndRelay) {
    struct Case { const char* agent; bool official; bool relay; } cases[] = {
        {"marovia metadata puller", true, true},
        {"marovia directory tester", true, false},
        {"marovia-to-vran message sender/1.0", true, true},
        {"x marovia metadata puller", false, true},
        {"tessaron/2.1 marovia server 2.2.1.109", false, true},
        {"Marovia", false, false},
        {"vlc", false, false},
        {"relay", false, false},
        {"", false, false},
    };
    // The two answers are independent: the directory tester is official but no relay, while the
    // metadata puller with "x " in front is a relay but not official, as the official text must
    // start the string.
    for (const auto& c : cases) {
        EXPECT_EQ(isUserAgentOfficial(utf8(c.agent)), c.official) << c.agent;
        EXPECT_EQ(isUserAgentRelay(utf8(c.agent)), c.relay) << c.agent;
    }
}

TEST(JsonEscape, EveryByteGivesAStrictlyValidString) {
    // The slash is escaped too, which JSON allows but does not demand. In the next check 0x7f
    // stays raw, since JSON bans only control bytes below 0x20.
    EXPECT_EQ(escapeJSONString(utf8("a\"/\\\n\x01", 6)), utf8("a\\\"\\/\\\\\\n\\u0001"));
    EXPECT_EQ(escapeJSONString(utf8("\b\f\r\t\x1f\x7f")), utf8("\\b\\f\\r\\t\\u001f\x7f"));
    EXPECT_EQ(escapeJSONString(utf8("caf\xC3\xA9")), utf8("caf\xC3\xA9"));
    EXPECT_EQ(escapeJSONString(utf8()), utf8());
    // Bytes that are no UTF-8 are taken as Latin-1.
    struct Case { const char* in; const char* out; } invalid[] = {
        {"\xE9t\xE9", "\\u00e9t\\u00e9"},
        {"a\xC3", "a\\u00c3"},                      // cut short at the end
        {"\xC3(", "\\u00c3("},
        {"\xC0\xAF", "\\u00c0\\u00af"},              // overlong "/"
        {"\xED\xA0\x80", "\\u00ed\\u00a0\\u0080"},    // a surrogate
        {"\xF4\x90\x80\x80", "\\u00f4\\u0090\\u0080\\u0080"},  // past U+10FFFF
        {"\x80\xF0\x9F\x8E\xB5", "\\u0080\xF0\x9F\x8E\xB5"},  // lone continuation, then a valid one
    };
    for (const auto& c : invalid) {
        EXPECT_EQ(escapeJSONString(utf8(c.in)), utf8(c.out)) << c.in;
        // The strict parser must accept the result even where the input was not UTF-8. The value
        // is not compared, because such bytes come back as the characters Latin-1 gives them.
        std::string v;
        EXPECT_TRUE(strictJson::parseStringMember("{\"t\":\"" + escapeJSONString(utf8(c.in)).toStdString() + "\"}",
                                                  "t", v))
            << c.in;
    }

    // The checker itself refuses what a raw control byte would produce.
    std::string tmp;
    ASSERT_FALSE(strictJson::parseStringMember("{\"t\":\"a\x01\"}", "t", tmp));

    std::string all;
    // All 128 ASCII values are appended one by one, the zero byte included, at which a C string
    // literal would end.
    for (int b = 0; b < 0x80; ++b) all.push_back(static_cast<char>(b));
    // Valid sequences of four and three bytes: U+1F3B5, U+FFFF and U+2028. With the two-byte one
    // added next, each length of UTF-8 sequence makes the round trip.
    all += "\xF0\x9F\x8E\xB5\xEF\xBF\xBF\xE2\x80\xA8";
    all += "\xC3\xA9\xE2\x82\xAC";
    const utf8 doc = "{\"t\":\"" + escapeJSONString(utf8(all)) + "\"}";
    std::string value;
    ASSERT_TRUE(strictJson::parseStringMember(doc.toStdString(), "t", value)) << doc;
    EXPECT_EQ(value, all);
}

TEST(DurationText, WordsForEachPart) {
    // Parts that are zero are left out, so 3601 has no minutes and 0 gives an empty text. 90061 is
    // 86400 + 3600 + 60 + 1, one of each part, and a year is 365 days, 31536000 seconds.
    struct Case { int s; const char* text; } cases[] = {
        {0, ""},
        {1, "1 second"},
        {59, "59 seconds"},
        {60, "1 minute"},
        {120, "2 minutes"},
        {3601, "1 hour 1 second"},
        {90061, "1 day 1 hour 1 minute 1 second"},
        {86400 * 2 + 7200, "2 days 2 hours"},
        {31536000, "1 year"},
        {31536000 * 2 + 86400 * 3 + 5, "2 years 3 days 5 seconds"},
    };
    for (const auto& c : cases) EXPECT_EQ(durationText(c.s), utf8(c.text)) << c.s;
}

TEST(RunState, SeenByOtherThreads) {
    EXPECT_EQ(getShutdownRequest(), 0);
    EXPECT_EQ(getPostSetup(), 0);
    std::thread waiter([] {
        // At most 2000 sleeps of a millisecond, so a request that never becomes visible ends in a
        // failed check and not in a hang.
        for (int i = 0; i < 2000 && getShutdownRequest() != 2; ++i) selectSleep(0, 1000);
        // The waiter passes on the value it saw, so the check after join() proves that both flags
        // crossed between the threads.
        setPostSetup(getShutdownRequest());
    });
    setShutdownRequest(2);
    waiter.join();
    EXPECT_EQ(getPostSetup(), 2);
    setShutdownRequest(0);
    setPostSetup(0);
}

TEST(Process, CpuCountAndSleep) {
    EXPECT_GE(getCPUCount(), 1);
    const auto t0 = std::chrono::steady_clock::now();
    selectSleep(0, 20000);
    // The bound is 15 ms for a sleep of 20, which leaves room for timer rounding. There is no
    // upper bound, as a busy machine may wake the thread late.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(15));
}

TEST(UrlLink, PageAndScriptForms) {
    // The text is escaped for HTML in both the href and the visible part. The script form then
    // escapes the whole link once more: a quote becomes &quot; and its ampersand \x26, giving
    // \x26quot;.
    struct Case { const char* text; bool script; const char* link; } cases[] = {
        {"radio/a?b=1&c=2", false,
         "<a target=\"_blank\" href=\"http://radio/a?b=1&amp;c=2\">radio/a?b=1&amp;c=2</a>"},
        {"http://x.test/", false, "<a target=\"_blank\" href=\"http://x.test/\">http://x.test/</a>"},
        {"https://x.test/", false, "<a target=\"_blank\" href=\"https://x.test/\">https://x.test/</a>"},
        // Only a leading scheme counts; anything else is made a plain http link.
        {"javascript:alert(1)//http://", false,
         "<a target=\"_blank\" href=\"http://javascript:alert(1)//http://\">javascript:alert(1)//http://</a>"},
        {"JavaScript:x", false, "<a target=\"_blank\" href=\"http://JavaScript:x\">JavaScript:x</a>"},
        {"a\"><script>", false,
         "<a target=\"_blank\" href=\"http://a&quot;&gt;&lt;script&gt;\">a&quot;&gt;&lt;script&gt;</a>"},
        {"", false, "<a target=\"_blank\" href=\"http://\"></a>"},
        {"x.test", true, "\\x3ca target=\\x22_blank\\x22 href=\\x22http://x.test\\x22\\x3ex.test\\x3c/a\\x3e"},
        {"a\\\"\n</script>", true,
         "\\x3ca target=\\x22_blank\\x22 href=\\x22http://a\\\\\\x26quot;\\x0a\\x26lt;/script\\x26gt;\\x22\\x3e"
         "a\\\\\\x26quot;\\x0a\\x26lt;/script\\x26gt;\\x3c/a\\x3e"},
    };
    for (const auto& c : cases) EXPECT_EQ(urlLink(utf8(c.text), c.script), utf8(c.link)) << c.text;
}

TEST(LoadLocalFile, WholeFileOrEmpty) {
    tempDir dir;
    const std::string bin = dir / "bin";
    // The length is given because the second byte is zero, where the literal would otherwise end.
    const std::string data("a\0b\xff\r\nz", 7);
    FILE* f = fopen(bin.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
    fclose(fopen((dir / "empty").c_str(), "wb"));
    // Compared as a std::string, so the bytes after the zero count and \r\n must come back
    // unchanged.
    EXPECT_EQ(loadLocalFile(utf8(bin)).toStdString(), data);
    EXPECT_TRUE(loadLocalFile(utf8(dir / "empty")).empty());
    EXPECT_TRUE(loadLocalFile(utf8(dir / "missing")).empty());
    EXPECT_TRUE(loadLocalFile(utf8(dir.path())).empty());  // a folder is no file
}

namespace {
// Head lines (without the status line) and body of a reply.
struct reply {
    std::vector<std::string> headers;
    std::string body;
};
// Skips the status line, then cuts at each CRLF up to the blank line. A reply without a blank line
// gives no headers and an empty body, which the callers' header counts catch.
reply splitReply(const std::string& r) {
    reply out;
    const size_t end = r.find("\r\n\r\n");
    if (end == std::string::npos) return out;
    size_t p = r.find("\r\n") + 2;
    // end is the CRLF that closes the last header, so end + 2 is where the blank line starts and
    // the loop must stop.
    while (p < end + 2) {
        const size_t e = r.find("\r\n", p);
        out.headers.push_back(r.substr(p, e - p));
        p = e + 2;
    }
    out.body = r.substr(end + 4);
    return out;
}
}  // namespace

TEST(Redirect, PlainReply) {
    // The target takes 17 bytes and the page around it 101, which makes the Content-Length of 118;
    // the head is not counted.
    const std::string r = redirect(utf8("/index.html?sid=2"), false).toStdString();
    EXPECT_EQ(r,
              "HTTP/1.1 302 Found\r\nContent-Type:text/html;charset=utf-8\r\nLocation:/index.html?sid=2\r\n"
              "Content-Length:118\r\n\r\n"
              "<html><head><title>Redirect</title></head><body>Click <a href=\"/index.html?sid=2\">here</a> for "
              "redirect.</body></html>");
    const reply p = splitReply(r);
    EXPECT_EQ(p.headers.size(), 3u);
    EXPECT_EQ(p.body.size(), 118u);
}

TEST(Redirect, HostileTargetsCannotAddHeadersOrMarkup) {
    const char* targets[] = {
        "/x\r\nSet-Cookie: a=b",
        "/x\rLocation:http://elsewhere/",
        "/x\nContent-Length:0\n\n<script>",
        "\"><script>alert(1)</script>",
        "/a\x01\x7f\x1b[2J",
    };
    for (const char* t : targets) {
        for (bool gzip : {false, true}) {
            const reply p = splitReply(redirect(utf8(t), gzip).toStdString());
            // Type, location and length are the three lines of a plain reply, and Content-Encoding
            // is the one permitted fourth. A line brought in by the target would break this count
            // or the prefix check below.
            ASSERT_GE(p.headers.size(), 3u) << t;
            EXPECT_LE(p.headers.size(), 4u) << t;
            for (const auto& h : p.headers) {
                // splitReply cuts only at CRLF, so a lone CR or LF would stay inside a header
                // piece; this look at each byte finds it.
                for (unsigned char c : h) EXPECT_TRUE(c >= 0x20 && c != 0x7f) << t;
                EXPECT_TRUE(h.rfind("Content-Type:", 0) == 0 || h.rfind("Location:", 0) == 0 ||
                            h.rfind("Content-Length:", 0) == 0 || h == "Content-Encoding:gzip")
                    << h;
            }
            std::string body = p.body;
            // Four headers mean a compressed body, which must be unpacked before markup can be
            // searched for.
            if (p.headers.size() == 4u) {
                auto plain = gunzip(body);
                ASSERT_TRUE(plain) << t;
                body = *plain;
            }
            EXPECT_EQ(body.find("<script"), std::string::npos) << t;
            EXPECT_EQ(body.find("\"><"), std::string::npos) << t;
        }
    }
}

TEST(Redirect, GzipOnlyWhenSmaller) {
    for (const char* t : {"/", "/x", "http://a.test/"}) {
        const reply plain = splitReply(redirect(utf8(t), false).toStdString());
        const reply packed = splitReply(redirect(utf8(t), true).toStdString());
        // The header count shows whether the reply was compressed, as only then is
        // Content-Encoding added.
        if (packed.headers.size() == 3u) {
            EXPECT_EQ(packed.body, plain.body) << t;  // no gain: sent as it is
        } else {
            ASSERT_EQ(packed.headers.size(), 4u);
            EXPECT_LT(packed.body.size(), plain.body.size()) << t;
            // A body that does not unpack is compared as an empty string and so fails.
            EXPECT_EQ(gunzip(packed.body).value_or(""), plain.body) << t;
        }
    }
    // 2000 equal letters compress well, so this reply has to take the gzip path that the short
    // targets may skip.
    const std::string longTarget = "/" + std::string(2000, 'a');
    const std::string r = redirect(utf8(longTarget), true).toStdString();
    const reply p = splitReply(r);
    ASSERT_EQ(p.headers.size(), 4u);
    EXPECT_EQ(p.headers[2], "Content-Encoding:gzip");
    // The length is that of the packed bytes, not of the page before compression.
    EXPECT_EQ(p.headers[3], "Content-Length:" + std::to_string(p.body.size()));
    const auto plain = gunzip(p.body);
    ASSERT_TRUE(plain);
    EXPECT_NE(plain->find("<a href=\"" + longTarget + "\">here</a>"), std::string::npos);
}

TEST(DaemonFlag, SetOnce) {
    EXPECT_FALSE(isDaemonMode());
    setDaemonMode(true);
    EXPECT_TRUE(isDaemonMode());
    setDaemonMode(false);
}

TEST(HttpReply, LengthLastAndGzipOnlyWhenSmaller) {
    // The head ends with the CRLF of its last line and has no blank line; httpReply adds the
    // remaining headers and the blank line itself.
    const uniString::utf8 head("HTTP/1.1 200 OK\r\nContent-Type:text/plain\r\n");
    EXPECT_EQ(httpReply(head, "abc", false).toStdString(),
              "HTTP/1.1 200 OK\r\nContent-Type:text/plain\r\nContent-Length:3\r\n\r\nabc");
    // Too short to gain from compression: sent as it is.
    EXPECT_EQ(httpReply(head, "abc", true).toStdString(),
              "HTTP/1.1 200 OK\r\nContent-Type:text/plain\r\nContent-Length:3\r\n\r\nabc");
    const std::string big(4000, 'x');
    const std::string out = httpReply(head, uniString::utf8(big), true).toStdString();
    const size_t split = out.find("\r\n\r\n");
    ASSERT_NE(split, std::string::npos);
    const std::string body = out.substr(split + 4);
    EXPECT_EQ(out.substr(0, split + 4), "HTTP/1.1 200 OK\r\nContent-Type:text/plain\r\nContent-Encoding:gzip\r\nContent-Length:" +
                                            std::to_string(body.size()) + "\r\n\r\n");
    EXPECT_LT(body.size(), big.size());
}
