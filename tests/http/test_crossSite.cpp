// Which page sent a request, and what a login the browser keeps may have.

#include "http/crossSite.h"

#include <gtest/gtest.h>

namespace {

using crossSite::answer;
using crossSite::sender;

// Checks how a request's headers tell which page sent it, and what a login may do that the browser
// adds by itself. requestWith turns a row of headers into a request for one of three functions:
// senderOf names the sender, loginKindOf sorts the login for the throttle, and headerLoginServes
// says which kinds of answer it opens. The tests share constants only, so their order does not
// matter. Own and foreign are measured against this host with its port: a referer on
// radio.test:8001 is foreign.
constexpr const char* host = "radio.test:8000";
// The start marks a browser. Without a header naming the sender, Mozilla/ at the front gives
// noSender, while the same word further on, as in fetcher (compatible; Mozilla/5.0), gives a tool.
constexpr const char* browser = "Mozilla/5.0 (X11; Linux x86_64) Chrome/156.0";

// A header line: its lower-cased name and its value.
struct header {
    const char* name;
    const char* value;
};

// Builds a request from headers alone; its query is empty until a test adds to it. Names are
// stored as given, so rows must spell them in lower case as httpHeadParser leaves them. A name
// given twice keeps its last value.
httpRequestInfo requestWith(std::initializer_list<header> headers) {
    httpRequestInfo r;
    for (const header& h : headers) r.headers[h.name] = h.value;
    return r;
}

TEST(crossSite, senderByFetchSiteOriginAndReferer) {
    struct cas {
        const char* what;
        // The list only refers to its elements. They live as long as the cases array it is
        // initialized in, so a row copied out must not outlive that array.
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

// Whose turns a password takes. The rows of another site's requests carry
// the headers that decide, as Chromium sends them over plain http on a host
// name from a page without referrer: none of them lands in a tool's turns.
TEST(crossSite, theKindOfALogIn) {
    using kind = loginThrottle::kind;
    constexpr const char* firefox = "Mozilla/5.0 (X11; Linux x86_64; rv:140.0) Gecko/20100101 Firefox/140.0";
    constexpr const char* imageAccept = "image/avif,image/webp,image/apng,image/svg+xml,image/*,*/*;q=0.8";
    struct cas {
        const char* what;
        std::initializer_list<header> headers;
        kind expected;
    };
    // The sender outweighs the user agent: curl/8.5.0 alone is a tool, with our page as referer
    // ownPage, with Origin null otherSite. The user agent chooses between tool and noSender only
    // when no header names a sender. This keeps a page that sets its own User-Agent out of the
    // tools' turns, since its Origin still gives it away.
    const cas cases[] = {
        {"an encoder's title update", {{"host", host}, {"user-agent", "Encoder/2.6 (Windows)"}}, kind::tool},
        {"curl -u", {{"host", host}, {"user-agent", "curl/8.5.0"}, {"accept", "*/*"}}, kind::tool},
        {"a tool without a user agent", {{"host", host}}, kind::tool},
        {"a tool naming a browser further on",
         {{"host", host}, {"user-agent", "fetcher (compatible; Mozilla/5.0)"}},
         kind::tool},
        {"a tool calling itself a browser", {{"host", host}, {"user-agent", "Mozilla/4.0 (compatible)"}},
         kind::noSender},
        {"a tool showing our page", {{"host", host}, {"user-agent", "curl/8.5.0"}, {"referer", "http://radio.test:8000/"}},
         kind::ownPage},
        {"a tool showing another site", {{"host", host}, {"user-agent", "curl/8.5.0"}, {"referer", "http://evil.test/"}},
         kind::otherSite},
        {"a bookmark", {{"host", host}, {"user-agent", firefox}, {"upgrade-insecure-requests", "1"}}, kind::noSender},
        {"another site's image without referrer",
         {{"host", host}, {"user-agent", browser}, {"accept", imageAccept}},
         kind::noSender},
        {"another site's no-cors fetch without referrer, its own User-Agent dropped",
         {{"host", host}, {"user-agent", browser}, {"accept", "*/*"}},
         kind::noSender},
        {"another site's no-cors post without referrer",
         {{"host", host}, {"user-agent", browser}, {"origin", "http://evil.test:9000"}},
         kind::otherSite},
        {"another site's link without referrer", {{"host", host}, {"user-agent", browser}}, kind::noSender},
        {"another site's form post without referrer",
         {{"host", host}, {"user-agent", browser}, {"origin", "null"}},
         kind::otherSite},
        {"another site's preflight",
         {{"host", host},
          {"user-agent", browser},
          {"origin", "http://evil.test:9000"},
          {"sec-fetch-mode", "cors"},
          {"access-control-request-method", "GET"},
          {"access-control-request-headers", "user-agent,x-guess"}},
         kind::otherSite},
        {"another site's fetch with its own User-Agent, in a browser that lets a page set it",
         {{"host", host}, {"user-agent", "curl/8.5.0"}, {"origin", "http://evil.test:9000"}},
         kind::otherSite},
        {"a sandboxed frame's fetch", {{"host", host}, {"user-agent", "curl/8.5.0"}, {"origin", "null"}},
         kind::otherSite},
        {"another site's image, https",
         {{"host", host}, {"user-agent", browser}, {"sec-fetch-site", "cross-site"}, {"sec-fetch-mode", "no-cors"}},
         kind::otherSite},
        {"our page's image", {{"host", host}, {"user-agent", browser}, {"referer", "http://radio.test:8000/"}},
         kind::ownPage},
        {"typed, https", {{"host", host}, {"user-agent", browser}, {"sec-fetch-site", "none"}}, kind::ownPage},
    };
    for (const auto& c : cases) EXPECT_EQ(crossSite::loginKindOf(requestWith(c.headers)), c.expected) << c.what;
}

// Own pages and tools get everything. Another site gets a page at most, and only where the request
// looks like a link: a foreign Referer without Origin, or Sec-Fetch-Mode navigate together with
// Sec-Fetch-Dest document.
TEST(crossSite, whatAHeaderLoginServes) {
    // Whether the action, the page, the document and the JSON-P document
    // are served.
    struct served {
        // jsonp has no answer value of its own: it is answer::document asked for with a callback
        // name in the query.
        bool action, page, document, jsonp;
    };
    constexpr served everything{true, true, true, true};
    constexpr served nothing{false, false, false, false};
    // Another site may link to a page, but the browser keeps it from reading what opens. A frame
    // is refused even that: navigate with iframe gives nothing.
    constexpr served pageOnly{false, true, false, false};
    // For a browser that names no sender. An action would take effect whoever caused it, and a
    // script element can read a JSON-P answer across sites, so both are refused; a plain document
    // stays unreadable to a page from elsewhere.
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
        // Not const, as the callback is added to this same request later. The plain answers have
        // to be checked first: once callback holds a name, document means the JSON-P form.
        httpRequestInfo r = requestWith(c.headers);
        EXPECT_EQ(crossSite::headerLoginServes(r, answer::action), c.expected.action) << c.what;
        EXPECT_EQ(crossSite::headerLoginServes(r, answer::page), c.expected.page) << c.what;
        EXPECT_EQ(crossSite::headerLoginServes(r, answer::document), c.expected.document) << c.what;
        // An empty callback wraps nothing.
        r.query["callback"] = "";
        EXPECT_EQ(crossSite::headerLoginServes(r, answer::document), c.expected.document) << c.what;
        // For the bookmark row this turns the document from served to refused with no header
        // changed; own pages and tools keep it.
        r.query["callback"] = "steal";
        EXPECT_EQ(crossSite::headerLoginServes(r, answer::document), c.expected.jsonp) << c.what;
    }
}

}  // namespace
