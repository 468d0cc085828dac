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

TEST(ResponseTemplates, StreamContentTypesNeverOnesABrowserShowsAsAPage) {
    struct row {
        const char* type;
        bool stream;
    } rows[] = {
        {"audio/mpeg", true},
        {"audio/aacp", true},
        {"audio/ogg", true},
        {"Audio/MPEG", true},
        {"audio/aac; codecs=mp4a.40.2", true},
        {"audio/mpeg ;rate=44100", true},
        {"video/nsv", true},
        {"application/ogg", true},
        {"misc/tessaron", true},
        {"", false},
        {"mp3", false},
        {"audio/", false},
        {"text/html", false},
        {"TEXT/HTML", false},
        {"text/html;charset=utf-8", false},
        {"text/plain", false},
        {"text/xml", false},
        {"image/svg+xml", false},
        {"application/xhtml+xml", false},
        {"application/javascript", false},
        {"application/octet-stream", false},
        {"audio/mpeg,text/html", false},  // a browser takes the last of a list
        {"audio/mpeg;x=1,text/html", false},
        {"audio/mp<eg", false},
        {"audio/mpeg\r\nX-Evil: 1", false},
        {"audio /mpeg", false},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(rt::isStreamContentType(r.type), r.stream) << r.type;
        EXPECT_EQ(rt::streamContentType(r.type), r.stream ? std::string(r.type) : "application/octet-stream")
            << r.type;
    }
}
