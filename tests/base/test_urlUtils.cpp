#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "base/urlUtils.h"

using uniString::utf8;

namespace {

std::string strictError(const std::string& in) {
    try {
        urlUtils::urlDecodeStrict(in);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(no error)";
}

}  // namespace

TEST(UrlEncoding, EncodersTable) {
    struct Case {
        std::string in;
        std::string encoded;  // urlEncode
        std::string unsafe;   // escapeUnsafeAndReserved
    } cases[] = {
        {"a b+c/\xC3\xBC", "a%20b%2Bc%2F%C3%BC", "a%20b%2Bc%2F\xC3\xBC"},
        {"", "", ""},
        {"AZaz09-_.~", "AZaz09-_.~", "AZaz09-_.~"},
        {"a b&c\t", "a%20b%26c%09", "a%20b%26c\t"},
        {"!*'()", "%21%2A%27%28%29", "!*'()"},
        {std::string("\0\r\n", 3), "%00%0D%0A", std::string("\0\r\n", 3)},
        {"<>#%\"{}|\\^[]`", "%3C%3E%23%25%22%7B%7D%7C%5C%5E%5B%5D%60", "%3C%3E%23%25%22%7B%7D%7C%5C%5E%5B%5D%60"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(urlUtils::urlEncode(c.in), c.encoded) << c.in;
        EXPECT_EQ(urlUtils::escapeUnsafeAndReserved(c.in), c.unsafe) << c.in;
    }
    EXPECT_EQ(urlUtils::escapeChar(0xE9), "%E9");
    EXPECT_EQ(urlUtils::escapeChar(0x20), "%20");
}

TEST(UrlDecoding, LenientAndStrictTable) {
    struct Case {
        std::string in;
        std::string lenient;
        std::string strict;  // empty when it throws (the error is checked below)
    } cases[] = {
        {"a+b%41", "a+bA", "a bA"},
        {"100%", "100%", ""},
        {"%4", "%4", ""},
        {"%zz", "%zz", ""},
        {"%%41", "%%41", ""},
        {"%41%4z%42", "A%4zB", ""},
        {"%00x", std::string("\0x", 2), std::string("\0x", 2)},
        {"%e9%C3%a9", "\xE9\xC3\xA9", "\xE9\xC3\xA9"},
        {"%0D%0A", "\r\n", "\r\n"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(urlUtils::urlDecode(c.in).toStdString(), c.lenient) << c.in;
        if (!c.strict.empty() || c.in.empty()) {
            EXPECT_EQ(urlUtils::urlDecodeStrict(c.in), c.strict) << c.in;
        }
    }
    struct Bad {
        const char* in;
        const char* error;
    } bad[] = {
        {"%4", "Bad data encoding. Incomplete escape sequence at position 2"},
        {"100%", "Bad data encoding. Incomplete escape sequence at position 4"},
        {"%zz", "Bad data encoding. Expected hex digit at position 1"},
        {"ab%4z", "Bad data encoding. Expected hex digit at position 4"},
        {"%%41", "Bad data encoding. Expected hex digit at position 1"},
    };
    for (const auto& b : bad) EXPECT_EQ(strictError(b.in), b.error) << b.in;
}

TEST(QueryStrings, ParseTable) {
    using pairs = urlParts::queryPairs;
    struct Case {
        const char* in;
        pairs out;
    } cases[] = {
        {"", {}},
        {"a=1&&b", {{"a", "1"}, {"", ""}, {"b", ""}}},
        {"a=1&", {{"a", "1"}}},
        {"x=%41=%42", {{"x", "A=B"}}},
        {"mode=viewxml&page=3&mode=x", {{"mode", "viewxml"}, {"page", "3"}, {"mode", "x"}}},
        {"t=a+b%20c", {{"t", "a+b c"}}},
        {"&", {{"", ""}}},
    };
    for (const auto& c : cases) EXPECT_EQ(urlUtils::parseQuery(c.in), c.out) << c.in;
    pairs reused{{"old", "x"}};
    urlUtils::parseQuery("k=v", reused);
    EXPECT_EQ(reused, (pairs{{"k", "v"}}));
}

TEST(QueryStrings, BuildingEscapesWhatCouldSplitARequest) {
    struct Case {
        std::pair<utf8, utf8> in;
        const char* out;
    } cases[] = {
        {{"a b", ""}, "a%20b"},
        {{"k", "x=y"}, "k=x%3Dy"},
        {{"t", "caf\xC3\xA9"}, "t=caf%C3%A9"},
        {{"t", "x\r\nHost: evil"}, "t=x%0D%0AHost%3A%20evil"},
        {{"n", utf8("a\0b\x7F", 4)}, "n=a%00b%7F"},
        {{"k", "-_.!~*'()"}, "k=-_.!~*'()"},
    };
    for (const auto& c : cases) EXPECT_EQ(urlUtils::queryPairToString(c.in), c.out) << c.out;
    EXPECT_EQ(urlUtils::queryToString({{"a", "1"}, {"b", ""}, {"c", "3"}}), "a=1&b&c=3");
    EXPECT_EQ(urlUtils::queryToString({}), "");
}

TEST(UrlBuilding, PathAuthorityAndWholeUrl) {
    urlParts u;
    u.scheme = "http";
    u.host = "10.0.0.1";
    u.port = "8000";
    u.path = "/a b/c;d";
    EXPECT_EQ(urlUtils::pathAndQueryToString(u), "/a%20b/c;d");
    u.query = {{"q", "1"}, {"r", "2"}};
    EXPECT_EQ(urlUtils::pathAndQueryToString(u), "/a%20b/c;d?q=1&r=2");
    EXPECT_EQ(urlUtils::authorityToString(u), "10.0.0.1:8000");
    u.userInfo = "u:p@x";
    EXPECT_EQ(urlUtils::authorityToString(u), "u:p%40x@10.0.0.1:8000");
    EXPECT_EQ(urlUtils::urlToString(u), "http://u:p%40x@10.0.0.1:8000/a%20b/c;d?q=1&r=2");

    urlParts bare;
    bare.scheme = "http";
    bare.host = "h";
    EXPECT_EQ(urlUtils::authorityToString(bare), "h");
    EXPECT_EQ(urlUtils::urlToString(bare), "http://h");
    bare.path = "/p?x\r\n";
    EXPECT_EQ(urlUtils::pathAndQueryToString(bare), "/p%3Fx%0D%0A");
}

// Everything from a URL's "://" to its last "@" is cut, whatever the user
// part holds; needsEncoding says that the standard reading would have ended
// that user part before its "@".
TEST(UrlBuilding, WithoutUserInfo) {
    struct Case {
        const char* name;
        const char* in;
        const char* out;
        bool needsEncoding;
    } cases[] = {
        {"plain password", "http://dj:SECRET@host:8000/x", "http://host:8000/x", false},
        {"slash in password", "https://dj:SE/CRET30@127.0.0.1:9/x", "https://127.0.0.1:9/x", true},
        {"question mark in password", "https://dj:SE?CRET31@127.0.0.1:9/x", "https://127.0.0.1:9/x", true},
        {"hash in password", "https://dj:SE#CRET32@127.0.0.1:9/x", "https://127.0.0.1:9/x", true},
        {"at sign in password", "http://dj:SE@CRET@host/x", "http://host/x", false},
        {"several at signs", "http://dj:S@E/C?R#E@T@host:1/x?q", "http://host:1/x?q", true},
        {"blank in password", "http://dj:SE CRET@host/", "http://host/", false},
        {"no password", "http://host:8000/x?y#z", "http://host:8000/x?y#z", false},
        {"user only", "http://dj@host/", "http://host/", false},
        {"password only", "https://:pw@host", "https://host", false},
        {"no scheme", "u:pw@host:8000/stream/1/", "host:8000/stream/1/", false},
        {"no scheme, slash in password", "dj:SE/CRET@host:9/x", "host:9/x", true},
        // Read by the same cut, an "@" of a path or query is a user part's.
        {"at sign in the path", "http://host/path@x", "http://x", true},
        {"at sign in the query", "http://host?u=a@b", "http://b", true},
        {"URL in a query", "host/x?r=http://u:pw@y/", "host/x?r=http://y/", false},
        {"empty", "", "", false},
        // Whatever stands before the "://" loses its user part too.
        {"user part before a scheme", "pw@x://user:secret@host:8000/", "x://host:8000/", false},
        {"URL after a user part", "u:pw@http://user:secret@host/", "http://host/", false},
        {"at signs before a scheme", "a@b@x://u:secret@host?q=1", "x://host?q=1", false},
        {"empty user parts", "@x://@host/", "x://host/", false},
        {"at sign only before a scheme", "u:p@h://x", "h://x", false},
        {"user part before a path", "u:pw@/path", "/path", false},
        // A line: each word's own user part goes, and from the "://" to the
        // line's last "@".
        {"line with a URL", "streamrelayurl_1 http://dj:Zq8k Xv/97@host/", "streamrelayurl_1 http://host/", true},
        {"line with URLs", "a http://u:p@h b://v:q@i c", "a http://i c", true},
        {"line with a bare user part", "relay\tu:p/w@h x@y", "relay\th y", true},
    };
    for (const auto& c : cases) {
        const uniString::utf8 once = urlUtils::withoutUserInfo(c.in);
        EXPECT_EQ(once.toStdString(), c.out) << c.name;
        EXPECT_EQ(urlUtils::withoutUserInfo(once), once) << "a second call changed: " << c.name;
        EXPECT_EQ(urlUtils::userInfoNeedsEncoding(c.in), c.needsEncoding) << c.name;
    }
}

TEST(RequestMaps, TypedGetters) {
    const requestMap m{{"n", "12abc"}, {"bad", "abc"}, {"neg", " -4"}, {"big", "99999999999"},
                       {"small", "-99999999999"}, {"No", "No"}, {"no", "no"}, {"zero", "0"},
                       {"empty", ""}, {"Yes", "Yes"}, {"one", "1"}, {"true", "true"}, {"x", "x"},
                       {"False", "False"}};
    struct IntCase {
        const char* key;
        int want;
    } ints[] = {{"n", 12}, {"bad", 0}, {"neg", -4}, {"big", INT_MAX}, {"small", INT_MIN}, {"absent", 77}};
    for (const auto& c : ints) EXPECT_EQ(mapGetInt(m, c.key, 77), c.want) << c.key;

    struct BoolCase {
        const char* key;
        bool def;
        bool want;
    } bools[] = {{"No", true, false},   {"no", true, false},    {"zero", true, false}, {"empty", true, false},
                 {"False", true, false}, {"Yes", false, true},  {"one", false, true},  {"true", false, true},
                 {"x", false, true},     {"absent", true, true}, {"absent", false, false}};
    for (const auto& c : bools) EXPECT_EQ(mapGetBool(m, c.key, c.def), c.want) << c.key;

    EXPECT_EQ(mapGetString(m, "empty", "d"), "");
    EXPECT_EQ(mapGetString(m, "absent", "d"), "d");
    EXPECT_EQ(mapGetString(m, "x", "d"), "x");

    const std::vector<utf8> v{"a", "b"};
    EXPECT_EQ(vectorElementOrEmpty(v, 1), "b");
    EXPECT_EQ(vectorElementOrEmpty(v, 2), "");
    EXPECT_EQ(vectorElementOrEmpty({}, 0), "");
}
