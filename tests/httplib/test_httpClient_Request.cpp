// The request text the client sends, byte for byte, and what it refuses to send.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "httplib/httpClient_Endpoint.h"
#include "httplib/httpClient_Request.h"

namespace {

// Each row builds its request through a different constructor and compares the formatted text
// whole. A path given as text is escaped, so "/a?b" goes out as "/a%3Fb"; a real query has to come
// in through urlParts.
TEST(httpClient_Request, buildersFormatTheirRequestText) {
    urlParts url;
    url.scheme = "http";
    url.host = "h";
    url.port = "81";
    url.path = "/p";
    // The value "1 2" is sent as 1%202, and a pair with an empty value is sent as its bare name:
    // "b", with no equals sign.
    url.query = {{"a", "1 2"}, {"b", ""}};
    struct row {
        const char* name;
        refPtr<httpClient_Request> request;
        std::string text;
    } rows[] = {
        {"url record", refPtr<httpClient_Request>(new httpClient_Request(url, "PUT")),
         "PUT /p?a=1%202&b HTTP/1.1\r\nAccept: */*\r\nHost: h:81\r\nContent-Length:0\r\n\r\n"},
        {"host, port, method, path", refPtr<httpClient_Request>(new httpClient_Request("h", 8080, "POST", "/p")),
         "POST /p HTTP/1.1\r\nAccept: */*\r\nHost: h:8080\r\nContent-Length:0\r\n\r\n"},
        {"host, path", refPtr<httpClient_Request>(new httpClient_Request("h", "/a?b")),
         "GET /a%3Fb HTTP/1.1\r\nAccept: */*\r\nHost: h\r\nContent-Length:0\r\n\r\n"},
        {"host, port, path", refPtr<httpClient_Request>(new httpClient_Request("h", 8080, "/p")),
         "GET /p HTTP/1.1\r\nAccept: */*\r\nHost: h:8080\r\nContent-Length:0\r\n\r\n"},
    };
    for (const row& r : rows) EXPECT_EQ(r.request->formatRequest(), r.text) << r.name;
}

// Upper case sorts before lower case in byte order (X is 0x58, x is 0x78), so X-Up precedes x-low
// whatever order they were set in. Content-Length is counted from the body and follows them. Port
// 80 leaves the Host line without a port.
TEST(httpClient_Request, headersGoInByteOrderAndTheBodyAfterItsLength) {
    refPtr<httpClient_Request> r(new httpClient_Request("h", 80, "POST", "/"));
    r->headers["x-low"] = "1";
    r->headers["X-Up"] = "2";
    r->body = "abc";
    EXPECT_EQ(r->formatRequest(),
              "POST / HTTP/1.1\r\nAccept: */*\r\nHost: h\r\nX-Up: 2\r\nx-low: 1\r\nContent-Length:3\r\n\r\nabc");
}

TEST(httpClient_Request, refusesHeadersThatWouldSplitTheRequest) {
    // A line break or NUL in a value is refused, as is a name that is empty or holds a space or
    // colon. The explicit length 3 keeps the NUL and the x in the string; without it the literal
    // would end at "v".
    const std::pair<std::string, std::string> bad[] = {
        {"X-A", "v\r\nInjected: 1"}, {"X-A", "v\nx"}, {"X-A", std::string("v\0x", 3)},
        {"X A", "v"},                {"", "v"},       {"X:A", "v"},
    };
    for (const auto& [name, value] : bad) {
        refPtr<httpClient_Request> r(new httpClient_Request("h", "/"));
        r->headers[name] = value;
        try {
            r->formatRequest();
            ADD_FAILURE() << "accepted header " << name;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Bad request header");
        }
    }
    // The method is checked too, since a line break in it would end the request line early.
    refPtr<httpClient_Request> r(new httpClient_Request("h", 80, "GET /x HTTP/1.1\r\n", "/"));
    EXPECT_THROW(r->formatRequest(), std::runtime_error);
}

TEST(httpClient_Request, repliesQueueOldestFirstAndOneWakeUpFindsThemAll) {
    refPtr<httpClient_Request> r(new httpClient_Request("h", "/"));
    // An empty queue gives a null pointer at once instead of waiting.
    EXPECT_FALSE(r->popResponse());
    for (int kind : {0, 2}) {
        refPtr<httpClient_RequestResponseEntry> e(new httpClient_RequestResponseEntry);
        e->kind = kind;
        r->pushResponse(e);
    }
    EXPECT_TRUE(r->responseEvent.timedWait(0));
    EXPECT_FALSE(r->responseEvent.timedWait(0)) << "automatic reset: one wake-up for both";
    EXPECT_EQ(r->popResponse()->kind, 0);
    EXPECT_EQ(r->popResponse()->kind, 2);
    EXPECT_TRUE(r->responseQueueEmpty());
}

TEST(httpClient_Endpoint, aDottedLiteralIsUsedAsItIsAndOtherTextIsResolved) {
    httpClient_Endpoint literal("127.0.0.1", 81);
    EXPECT_EQ(literal.address, "127.0.0.1");
    httpClient_Endpoint local("localhost", 81);  // from the hosts file
    EXPECT_EQ(local.address.rfind("127.", 0), 0u) << local.address;
    // The request carries the name the endpoint was built with, not the resolved address.
    // queueRequest compares host text, so a resolved address here would be refused by a connection
    // made for "localhost".
    refPtr<httpClient_Request> r = local.createRequest("GET", "/x");
    EXPECT_EQ(r->url.host.toStdString(), "localhost");
    EXPECT_EQ(r->url.port, "81");
}

}  // namespace
