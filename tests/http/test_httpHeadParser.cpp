// Request heads line by line, request lines and accept-encoding, and the
// masking of secrets in their log forms.

#include "http/httpHeadParser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/logCapture.h"

using uniString::utf8;

namespace {

// Feeds heads, request lines and queries to the parser as text and compares the resulting
// httpRequestInfo, the error thrown or the log form. A head goes in line by line through feed, and
// httpHeadParser keeps its place between the lines, so each head gets a parser of its own. The
// request line is parsed by a separate function into the same kind of object. This prefix opens
// the expected error texts, so the two must change together.
const utf8 prefix = "[DST 127.0.0.1] ";

// Tells three ends apart: complete, an error text, or neither when the lines ran out before the
// head ended.
struct headResult {
    bool complete = false;
    std::string error;  // empty when nothing was thrown
    httpRequestInfo request;
    int linesTaken = 0;
};

// Stops at the first complete, so later lines are never handed over. linesTaken is raised before
// the call and includes a line that throws; the headers taken before it stay in request.
headResult feed(bool isPost, const std::vector<std::string>& lines, size_t maxCount = 100) {
    headResult r;
    httpHeadParser head(isPost, prefix);
    try {
        for (const auto& l : lines) {
            ++r.linesTaken;
            if (head.takeLine(l, r.request, maxCount, false) == httpHeadParser::step::complete) {
                r.complete = true;
                break;
            }
        }
    } catch (const std::runtime_error& e) {
        r.error = e.what();
    }
    return r;
}

// Different names add one map entry per line, so headers and lines are equal in number. The caller
// adds the blank line.
std::vector<std::string> distinctHeaders(int n) {
    std::vector<std::string> v;
    for (int i = 0; i < n; ++i) v.push_back("X-H" + std::to_string(i) + ": v\r\n");
    return v;
}

}  // namespace

TEST(httpHeadParser, headerLines) {
    struct cas {
        const char* what;
        std::vector<std::string> lines;
        std::map<std::string, std::string> expected;
    };
    // A continuation is trimmed and joined directly: 1 and then a blank with 2 give 12. A line of
    // white space ends the head although it starts like a continuation.
    const cas cases[] = {
        {"keys are lower-cased, values trimmed", {"HOST:  example:8000 \r\n", "\r\n"}, {{"host", "example:8000"}}},
        {"a continuation line is appended without separator", {"X-A: 1\r\n", " 2\r\n", "\r\n"}, {{"x-a", "12"}}},
        {"a first line without colon is key and value, later ones continue it",
         {"junk\r\n", "more\r\n", "\r\n"},
         {{"junk", "junkmore"}}},
        {"a later value replaces an earlier one", {"A: 1\r\n", "a: 2\r\n", "\n"}, {{"a", "2"}}},
        {"the value keeps colons after the first", {"Referer: http://h:1/x\r\n", "\r\n"}, {{"referer", "http://h:1/x"}}},
        {"a white-space line ends the head", {"A: 1\n", "  \t\r\n", "B: 2\r\n"}, {{"a", "1"}}},
    };
    for (const auto& c : cases) {
        const headResult r = feed(false, c.lines);
        EXPECT_TRUE(r.complete) << c.what;
        EXPECT_EQ(r.error, "") << c.what;
        std::map<std::string, std::string> got;
        // The whole map is compared, so an extra header fails a row just as a missing one does.
        for (const auto& [k, v] : r.request.headers) got[k.toStdString()] = v.toStdString();
        EXPECT_EQ(got, c.expected) << c.what;
    }
}

TEST(httpHeadParser, rejectedHeads) {
    struct cas {
        const char* what;
        std::vector<std::string> lines;
        size_t maxCount;
        std::string error;
    };
    std::vector<std::string> hundred = distinctHeaders(100);
    hundred.push_back("\r\n");
    std::vector<std::string> threeRepeated = {"A: 1\r\n", "A: 2\r\n", "A: 3\r\n", "B: 1\r\n", "\r\n"};
    // One header, 99 continuations and the blank line: 101 lines but a single key. A limit on keys
    // would let this one value grow to 396000 characters.
    std::vector<std::string> continued = {"A: 1\r\n"};
    for (int i = 0; i < 99; ++i) continued.push_back(" " + std::string(4000, 'c') + "\r\n");
    continued.push_back("\r\n");
    const cas cases[] = {
        {"a line starting with a colon", {":x\r\n", "\r\n"}, 100,
         "[DST 127.0.0.1] Connection rejected. Bad HTTP header string [:x]"},
        {"the blank line after a full map fails too", hundred, 100, "[DST 127.0.0.1] Max HTTP header lines exceeded"},
        // Every line counts, so one key cannot grow past the head's bound.
        {"repeated keys count every time", threeRepeated, 3, "[DST 127.0.0.1] Max HTTP header lines exceeded"},
        {"continuation lines count", continued, 100, "[DST 127.0.0.1] Max HTTP header lines exceeded"},
    };
    for (const auto& c : cases) {
        const headResult r = feed(false, c.lines, c.maxCount);
        EXPECT_FALSE(r.complete) << c.what;
        EXPECT_EQ(r.error, c.error) << c.what;
    }
    // One key fewer than the limit passes.
    std::vector<std::string> ninetyNine = distinctHeaders(99);
    ninetyNine.push_back("\r\n");
    const headResult ok = feed(false, ninetyNine);
    EXPECT_TRUE(ok.complete);
    EXPECT_EQ(ok.request.headers.size(), 99u);
    // With a limit of 3 the fourth line fails, whatever its key.
    const headResult repeated = feed(false, threeRepeated, 3);
    // The three A lines fit and B is the fourth. With a limit of 4 the blank fifth line fails; 5
    // is enough for all.
    EXPECT_EQ(repeated.linesTaken, 4);
    EXPECT_EQ(feed(false, threeRepeated, 4).complete, false);
    EXPECT_TRUE(feed(false, threeRepeated, 5).complete);
}

// A POST head is not complete at its blank line: the next line is taken as the body, and only then
// does takeLine report complete.
TEST(httpHeadParser, postHeadAndBody) {
    // The body line comes exactly as received, line end included.
    headResult r = feed(true, {"Content-Type: x\r\n", "\r\n", "a=1&b=2\r\n"});
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(r.request.postBody, utf8("a=1&b=2\r\n"));
    EXPECT_EQ(r.request.header("content-type"), utf8("x"));

    // No continuation lines in a POST head: a line without colon is its own key.
    r = feed(true, {"A: 1\r\n", "junk\r\n", "\n", "body\n"});
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(r.request.header("a"), utf8("1"));
    EXPECT_EQ(r.request.header("junk"), utf8("junk"));
    EXPECT_EQ(r.request.postBody, utf8("body\n"));

    // A white-space line is no end of a POST head: it has an empty key.
    r = feed(true, {" \r\n", "body\n"});
    EXPECT_FALSE(r.complete);
    EXPECT_NE(r.error.find("Bad HTTP header string"), std::string::npos);

    // The body counts against the header limit as well.
    r = feed(true, {"A: 1\r\n", "\r\n", "body\n"}, 1);
    EXPECT_FALSE(r.complete);
    EXPECT_EQ(r.error, "[DST 127.0.0.1] Max HTTP header lines exceeded");
}

// Words are split at blanks, several counting as one. A missing third word stands for HTTP/1.0,
// but one that is there needs a slash to be cut into name and version, so HTTP alone fails. The
// method keeps its case. Valid percent codes in the path are decoded; %zz and the plus stay.
TEST(httpHeadParser, requestLines) {
    struct cas {
        const char* line;
        bool ok;
        std::string method, path, protocol, name, version;
    };
    const cas cases[] = {
        {"GET / HTTP/1.1", true, "GET", "/", "HTTP/1.1", "HTTP", "1.1"},
        {"GET /stream/1/", true, "GET", "/stream/1/", "HTTP/1.0", "HTTP", "1.0"},
        {"get  /x   ICY/1.0", true, "get", "/x", "ICY/1.0", "ICY", "1.0"},
        {"GET /a%20b%zz+c HTTP/1.0", true, "GET", "/a b%zz+c", "HTTP/1.0", "HTTP", "1.0"},
        // A tab belongs to its word: two words, the second taken as the URL.
        {"GET\t/x HTTP/1.0", true, "GET\t/x", "HTTP/1.0", "HTTP/1.0", "HTTP", "1.0"},
        {"GET / HTTP/1.1 extra", false, "", "", "", "", ""},
        {"GET / HTTP", false, "", "", "", "", ""},
        {"GET", false, "", "", "", "", ""},
        {"", false, "", "", "", "", ""},
    };
    for (const auto& c : cases) {
        httpRequestInfo r;
        // Starts with both encoding bits set, so the 0 expected below shows that parsing clears
        // them. checkAcceptEncoding therefore has to run after parseRequestLine, or its result is
        // lost.
        r.flags = 3;
        std::string error;
        try {
            parseRequestLine(c.line, r, prefix, false);
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
        if (!c.ok) {
            EXPECT_EQ(error, "[DST 127.0.0.1] Badly formed HTTP request [" + std::string(c.line) + "]") << c.line;
            continue;
        }
        EXPECT_EQ(error, "") << c.line;
        EXPECT_EQ(r.method, c.method) << c.line;
        EXPECT_EQ(r.path, utf8(c.path)) << c.line;
        EXPECT_EQ(r.protocol, c.protocol) << c.line;
        EXPECT_EQ(r.protocolName, c.name) << c.line;
        EXPECT_EQ(r.protocolVersion, c.version) << c.line;
        EXPECT_EQ(r.flags, 0) << c.line;
    }
}

TEST(httpHeadParser, queryPieces) {
    httpRequestInfo r;
    parseRequestLine("GET /a%20b?x=1&&y&x=2&k%3D=v%26w&e= HTTP/1.1", r, prefix, false);
    EXPECT_EQ(r.path, utf8("/a b"));
    // The query is cut at & and = before it is decoded, so k%3D=v%26w is one pair, k= with v&w.
    // The later x wins, the empty piece is skipped, and y without = gets an empty value.
    const requestMap expected = {{"x", "2"}, {"y", ""}, {"k=", "v&w"}, {"e", ""}};
    EXPECT_EQ(r.query, expected);
}

// gzip sets 1 and deflate 2, so both give 3. The pieces between commas are trimmed and compared
// exactly: GZIP and gzip;q=1.0 set nothing.
TEST(httpHeadParser, acceptEncoding) {
    struct cas {
        const char* value;
        int flags;
    };
    const cas cases[] = {
        {"deflate, gzip", 3}, {"gzip;q=1.0", 0}, {"GZIP", 0}, {" gzip ", 1},
        {"br,,deflate", 2},   {"", 0},           {"gzíp", 0},
    };
    for (const auto& c : cases) {
        httpRequestInfo r;
        // The empty value stands for a request without the header.
        if (*c.value) r.headers["accept-encoding"] = c.value;
        checkAcceptEncoding(r);
        EXPECT_EQ(r.flags, c.flags) << c.value;
    }
}

TEST(httpHeadParser, secretsAreMaskedInLogForms) {
    struct cas {
        const char* query;
        const char* masked;
    };
    // The key is decoded for the comparison but logged as it came, so p%61ss is masked too. It
    // must be exactly pass, with a value. The mask runs to the next & and has the same length for
    // any secret.
    const cas cases[] = {
        {"pass=secret", "pass=*****"},
        {"sid=1&pass=a:b&x=pass", "sid=1&pass=*****&x=pass"},
        {"p%61ss=secret", "p%61ss=*****"},
        {"password=x&pass", "password=x&pass"},
    };
    for (const auto& c : cases) EXPECT_EQ(maskedQuery(c.query), c.masked) << c.query;
    // Here query holds a whole request line. A key may also follow a blank or a second ?, because
    // an unencoded title breaks the line into more words; such a line fails to parse, yet its text
    // goes into the error.
    const cas lines[] = {
        {"GET /x?pass=top HTTP/1.1 more", "GET /x?pass=***** HTTP/1.1 more"},
        // A title with an unencoded blank: the pass stands past the blank.
        {"GET /admin.cgi?mode=updinfo&song=My Song&pass=secret HTTP/1.0",
         "GET /admin.cgi?mode=updinfo&song=My Song&pass=*****"
         " HTTP/1.0"},
        {"GET /admin.cgi?song=a b c&p%61ss=secret&x=1 HTTP/1.0",
         "GET /admin.cgi?song=a b c&p%61ss=*****&x=1 HTTP/1.0"},
        {"GET /x?a=1 pass=secret HTTP/1.0", "GET /x?a=1 pass=***** HTTP/1.0"},
        {"GET /x?song=a?pass=secret", "GET /x?song=a?pass=*****"},
        {"GET /x?bypass=kept&passx=kept", "GET /x?bypass=kept&passx=kept"},
    };
    for (const auto& c : lines) EXPECT_EQ(maskedRequestLine(c.query), c.masked) << c.query;
    // An authorization value is masked whole, a referer only in the pass of its query.
    EXPECT_EQ(maskedHeaderValue("authorization", "Basic YWRtaW46eA=="), utf8("*****"));
    EXPECT_EQ(maskedHeaderValue("host", "h"), utf8("h"));
    EXPECT_EQ(maskedHeaderValue("referer", "http://h/admin.cgi?sid=1&pass=top&x=1"),
              utf8("http://h/admin.cgi?sid=1&pass=*****&x=1"));

    // The debug lines of a request and its bad-request error carry no secret.
    logCapture capture;
    httpRequestInfo r;
    // The last argument turns on the debug lines. Only the log is masked: r keeps the real pass,
    // and the second request line, having no query, leaves it there.
    parseRequestLine("GET /x?pass=topsecret&sid=2 HTTP/1.1", r, prefix, true);
    parseRequestLine("GET /a%0D%0AINFO%09forged HTTP/1.1", r, prefix, true);
    EXPECT_EQ(r.queryValue("pass"), utf8("topsecret"));
    std::string error;
    try {
        parseRequestLine("GET /x?pass=topsecret HTTP/1.1 x", r, prefix, true);
    } catch (const std::runtime_error& e) {
        error = e.what();
    }
    EXPECT_EQ(error, "[DST 127.0.0.1] Badly formed HTTP request [GET /x?pass=***** HTTP/1.1 x]");
    httpHeadParser head(false, prefix);
    httpRequestInfo h;
    // The value comes in two lines, and the second names no header. To mask it, the parser has to
    // remember that it continues authorization.
    head.takeLine("Authorization: Basic\r\n", h, 100, true);
    head.takeLine("  dG9wc2VjcmV0\r\n", h, 100, true);
    // Has to come before the counts: with lines still outstanding, the searches for secrets could
    // find nothing for the wrong reason.
    capture.flush();
    EXPECT_EQ(capture.count('D', "HTTP Query [pass=*****&sid=2]"), 1u);
    // The decoded line end and tab are logged as escapes, so a request cannot start a log line of
    // its own.
    EXPECT_EQ(capture.count('D', "HTTP Url [/a\\x0D\\x0AINFO\\x09forged]"), 1u);
    EXPECT_EQ(capture.count('D', "Appending HTTP header string to previous key [*****]"), 1u);
    EXPECT_EQ(capture.linesWith("topsecret"), std::vector<std::string>{});
    EXPECT_EQ(capture.linesWith("dG9wc2VjcmV0"), std::vector<std::string>{});
}
