// Which page sent a request, and what a login the browser keeps may have.

#include "http/crossSite.h"

#include <gtest/gtest.h>

namespace {

using crossSite::answer;
using crossSite::sender;

constexpr const char* host = "radio.test:8000";
constexpr const char* browser = "Mozilla/5.0 (X11; Linux x86_64) Chrome/156.0";

// A header line: its lower-cased name and its value.
struct header {
    const char* name;
    const char* value;
};

httpRequestInfo requestWith(std::initializer_list<header> headers) {
    httpRequestInfo r;
    for (const header& h : headers) r.headers[h.name] = h.value;
    return r;
}

TEST(crossSite, senderByFetchSiteOriginAndReferer) {
    struct cas {
        const char* what;
        std::initializer_list<header> headers;
        sender expected;
    };
    const cas cases[] = {
        {"a tool without browser headers", {{"host", host}}, sender::unknown},
        {"a bookmark over plain http", {{"host", host}, {"user-agent", browser}}, sender::unknown},
        {"typed into the address bar, https", {{"host", host}, {"sec-fetch-site", "none"}}, sender::own},
        {"the server's own page, https", {{"host", host}, {"sec-fetch-site", "same-origin"}}, sender::own},
        {"another site, https", {{"host", host}, {"sec-fetch-site", "cross-site"}}, sender::foreign},
        {"a sibling site, https", {{"host", host}, {"sec-fetch-site", "same-site"}}, sender::foreign},
        {"a value no browser sends", {{"host", host}, {"sec-fetch-site", "whatever"}}, sender::foreign},
        {"fetch-site is read in any case", {{"host", host}, {"sec-fetch-site", "Same-Origin"}}, sender::own},
        {"fetch-site decides over origin",
         {{"host", host}, {"sec-fetch-site", "cross-site"}, {"origin", "http://radio.test:8000"}},
         sender::foreign},
        {"fetch-site decides over referer",
         {{"host", host}, {"sec-fetch-site", "same-origin"}, {"referer", "http://evil.test/"}},
         sender::own},
        {"own origin", {{"host", host}, {"origin", "http://Radio.Test:8000"}}, sender::own},
        {"own referer", {{"host", host}, {"referer", "http://radio.test:8000/admin.cgi?sid=1"}}, sender::own},
        {"own referer cut to its origin", {{"host", host}, {"referer", "http://radio.test:8000"}}, sender::own},
        {"referer of another host", {{"host", host}, {"referer", "http://evil.test/page"}}, sender::foreign},
        {"referer of another port", {{"host", host}, {"referer", "http://radio.test:8001/admin.cgi"}}, sender::foreign},
        {"referer naming our page in its query",
         {{"host", host}, {"referer", "http://evil.test/?http://radio.test:8000/"}},
         sender::foreign},
        {"origin of another host", {{"host", host}, {"origin", "http://evil.test"}}, sender::foreign},
        {"an opaque origin", {{"host", host}, {"origin", "null"}}, sender::foreign},
        {"a referer without a scheme", {{"host", host}, {"referer", "radio.test:8000/admin.cgi"}}, sender::foreign},
        {"own origin, foreign referer",
         {{"host", host}, {"origin", "http://radio.test:8000"}, {"referer", "http://evil.test/"}},
         sender::foreign},
        {"foreign origin, own referer",
         {{"host", host}, {"origin", "http://evil.test"}, {"referer", "http://radio.test:8000/"}},
         sender::foreign},
        {"an origin without a host to compare", {{"origin", "http://radio.test:8000"}}, sender::foreign},
        {"a referer without a host to compare", {{"referer", "http://radio.test:8000/"}}, sender::foreign},
    };
    for (const auto& c : cases) EXPECT_EQ(crossSite::senderOf(requestWith(c.headers)), c.expected) << c.what;
}

TEST(crossSite, whatAHeaderLoginServes) {
    // Whether the action, the page, the document and the JSON-P document
    // are served.
    struct served {
        bool action, page, document, jsonp;
    };
    constexpr served everything{true, true, true, true};
    constexpr served nothing{false, false, false, false};
    constexpr served pageOnly{false, true, false, false};
    constexpr served whatStaysWithTheUser{false, true, true, false};
    struct cas {
        const char* what;
        std::initializer_list<header> headers;
        served expected;
    };
    const cas cases[] = {
        {"own page's link over plain http",
         {{"host", host}, {"user-agent", browser}, {"referer", "http://radio.test:8000/admin.cgi?sid=1"}},
         everything},
        {"own page's form over plain http",
         {{"host", host}, {"user-agent", browser}, {"origin", "http://radio.test:8000"}},
         everything},
        {"own page's script, https",
         {{"host", host},
          {"user-agent", browser},
          {"sec-fetch-site", "same-origin"},
          {"sec-fetch-mode", "cors"},
          {"sec-fetch-dest", "empty"}},
         everything},
        {"typed by the operator, https",
         {{"host", host},
          {"user-agent", browser},
          {"sec-fetch-site", "none"},
          {"sec-fetch-mode", "navigate"},
          {"sec-fetch-dest", "document"}},
         everything},
        {"a tool", {{"host", host}, {"user-agent", "curl/8.5.0"}}, everything},
        {"a tool without a user agent", {{"host", host}}, everything},
        {"a tool naming a browser further on",
         {{"host", host}, {"user-agent", "fetcher (compatible; Mozilla/5.0)"}},
         everything},
        {"a bookmark, or a page without referrer", {{"host", host}, {"user-agent", browser}}, whatStaysWithTheUser},
        {"another site's link or image over plain http",
         {{"host", host}, {"user-agent", browser}, {"referer", "http://evil.test:9000/"}},
         pageOnly},
        {"another site's link, a tool",
         {{"host", host}, {"user-agent", "curl/8.5.0"}, {"referer", "http://evil.test/"}},
         pageOnly},
        {"another site's form or fetch over plain http",
         {{"host", host}, {"user-agent", browser}, {"origin", "http://evil.test:9000"}},
         nothing},
        {"a sandboxed page", {{"host", host}, {"user-agent", browser}, {"origin", "null"}}, nothing},
        {"another site's link, https",
         {{"host", host},
          {"user-agent", browser},
          {"sec-fetch-site", "cross-site"},
          {"sec-fetch-mode", "navigate"},
          {"sec-fetch-dest", "document"}},
         pageOnly},
        {"a sibling site's link, https",
         {{"host", host},
          {"user-agent", browser},
          {"sec-fetch-site", "same-site"},
          {"sec-fetch-mode", "Navigate"},
          {"sec-fetch-dest", "DOCUMENT"}},
         pageOnly},
        {"another site's frame, https",
         {{"host", host},
          {"user-agent", browser},
          {"sec-fetch-site", "cross-site"},
          {"sec-fetch-mode", "navigate"},
          {"sec-fetch-dest", "iframe"}},
         nothing},
        {"another site's script, https",
         {{"host", host},
          {"user-agent", browser},
          {"sec-fetch-site", "cross-site"},
          {"sec-fetch-mode", "no-cors"},
          {"sec-fetch-dest", "script"}},
         nothing},
        {"another site's image, https",
         {{"host", host},
          {"user-agent", browser},
          {"sec-fetch-site", "cross-site"},
          {"sec-fetch-mode", "no-cors"},
          {"sec-fetch-dest", "image"}},
         nothing},
        {"fetch-site alone", {{"host", host}, {"user-agent", browser}, {"sec-fetch-site", "cross-site"}}, nothing},
    };
    for (const auto& c : cases) {
        httpRequestInfo r = requestWith(c.headers);
        EXPECT_EQ(crossSite::headerLoginServes(r, answer::action), c.expected.action) << c.what;
        EXPECT_EQ(crossSite::headerLoginServes(r, answer::page), c.expected.page) << c.what;
        EXPECT_EQ(crossSite::headerLoginServes(r, answer::document), c.expected.document) << c.what;
        // An empty callback wraps nothing.
        r.query["callback"] = "";
        EXPECT_EQ(crossSite::headerLoginServes(r, answer::document), c.expected.document) << c.what;
        r.query["callback"] = "steal";
        EXPECT_EQ(crossSite::headerLoginServes(r, answer::document), c.expected.jsonp) << c.what;
    }
}

}  // namespace
