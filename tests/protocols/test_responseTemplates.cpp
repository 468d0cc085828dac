#include <gtest/gtest.h>

#include "protocols/responseTemplates.h"

namespace rt = responseTemplates;

TEST(ResponseTemplates, SourceRepliesAndLengths) {
    EXPECT_STREQ(rt::text(rt::SOURCE_OK), "OK2\r\nicy-caps:11\r\n\r\n");
    EXPECT_EQ(rt::length(rt::SOURCE_OK), 20u);
    EXPECT_EQ(rt::length(rt::INVALID_PASSWORD), 18u);
    EXPECT_EQ(rt::length(rt::STREAM_MOVED), 14u);
    for (size_t i = 0; i < rt::count; ++i) EXPECT_EQ(rt::length(i), std::string(rt::text(i)).size()) << i;
}

TEST(ResponseTemplates, VersionFilledOnceAndHeadsLeftOpen) {
    for (size_t i = rt::ICY_UNAVAILABLE; i <= rt::HTTP_OK_HEAD; ++i) {
        const std::string s = rt::withVersion(i, "2.2.1.109");
        EXPECT_EQ(s.find('^'), std::string::npos) << i;
        EXPECT_NE(s.find("v2.2.1.109<BR>"), std::string::npos) << i;
    }
    // The listener completes these heads with its own lines.
    for (size_t i : {rt::ICY_OK_HEAD, rt::HTTP_OK_HEAD}) {
        const std::string s = rt::text(i);
        EXPECT_EQ(s.substr(s.size() - 2), "\r\n");
        EXPECT_EQ(s.find("\r\n\r\n"), std::string::npos);
    }
    EXPECT_EQ(std::string(rt::text(rt::HTTP_OK_HEAD)).rfind("HTTP/1.0 200 OK\r\n", 0), 0u);
}

TEST(ResponseTemplates, FilledHeadsCannotBeSplit) {
    const std::string head =
        rt::v2ListenerHead("2.2.1.109", "1", 3, 128, "Song\r\nX-Evil: 1", "Rock\x01", "http://a/b", 16377, 0xABCu);
    EXPECT_NE(head.find("Tessaron-SID:3\r\n"), std::string::npos);
    EXPECT_NE(head.find("Tessaron-Title:SongX-Evil: 1\r\n"), std::string::npos);
    EXPECT_NE(head.find("Tessaron-Genre:Rock\r\n"), std::string::npos);
    EXPECT_NE(head.find("Tessaron-Class-Type:ABC\r\n\r\n"), std::string::npos);
    EXPECT_EQ(head.find("\r\nX-Evil"), std::string::npos);

    const std::string r = rt::redirect("http://x/\r\nSet-Cookie: a\"<");
    EXPECT_NE(r.find("Location:http://x/Set-Cookie: a\"<\r\n\r\n"), std::string::npos);
    EXPECT_NE(r.find("<a href=\"http://x/Set-Cookie: a&quot;&lt;\">HERE</a>"), std::string::npos);
    // A long target is never cut.
    const std::string longTarget = "http://h/" + std::string(2000, 'a');
    EXPECT_NE(rt::redirect(longTarget).find(longTarget + "\">HERE</a> for redirect.</body></html>"),
              std::string::npos);
}

// What a listener's head says for a stream's content type, and whether a
// relay takes an upstream of that type: the type read as HTTP reads it,
// only pages and scripts refused, any other type relayed and shown to
// listeners as application/octet-stream unless it is a stream's; no
// control byte ever reaches the head.
TEST(ResponseTemplates, StreamContentTypesNeverOnesABrowserShowsAsAPage) {
    const std::string octets = "application/octet-stream";
    struct row {
        const char* type;
        std::string head;  // what a listener's reply head carries
        bool page;         // refused by a relay
    } rows[] = {
        {"audio/mpeg", "audio/mpeg", false},
        {"audio/aacp", "audio/aacp", false},
        {"audio/ogg", "audio/ogg", false},
        {"Audio/MPEG", "Audio/MPEG", false},
        {"audio/aac; codecs=mp4a.40.2", "audio/aac; codecs=mp4a.40.2", false},
        {"audio/mpeg ;rate=44100", "audio/mpeg ;rate=44100", false},
        {"audio/mpeg;\tcharset=UTF-8", "audio/mpeg;charset=UTF-8", false},
        {"audio/mpeg, audio/mpeg", "audio/mpeg", false},
        {"audio/mpeg; x=\"a,b\", audio/aacp", "audio/mpeg; x=\"a,b\"", false},
        {"video/nsv", "video/nsv", false},
        {"application/ogg", "application/ogg", false},
        {"misc/tessaron", "misc/tessaron", false},
        // Relayed, but not a stream's type.
        {"application/octet-stream", octets, false},
        {"application/x-ogg", octets, false},
        {"aac", octets, false},
        {"", octets, false},
        {"audio/", octets, false},
        {"audio/mp<eg", octets, false},
        {"audio /mpeg", octets, false},
        {"audio/mpeg\r\nX-Evil: 1", octets, false},
        {"audio/mpeg;\x01x=1", octets, false},
        // What a browser shows or runs.
        {"text/html", octets, true},
        {"TEXT/HTML", octets, true},
        {"text/html;charset=utf-8", octets, true},
        {"text/plain", octets, true},
        {"text/xml", octets, true},
        {"application/xml", octets, true},
        {"image/svg+xml", octets, true},
        {"application/xhtml+xml", octets, true},
        {"application/javascript", octets, true},
        {"application/x-javascript", octets, true},
        {"  text/html ", octets, true},
        // A browser takes the last of a list; a listener gets the first.
        {"audio/mpeg,text/html", "audio/mpeg", true},
        {"audio/mpeg;x=1, text/html", "audio/mpeg;x=1", true},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(rt::streamContentType(r.type), r.head) << r.type;
        EXPECT_EQ(rt::isStreamContentType(r.type), r.head != octets) << r.type;
        EXPECT_EQ(rt::isPageContentType(r.type), r.page) << r.type;
    }
}
