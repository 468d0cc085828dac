// Which requests a browser sent for another site.

#include "http/crossSite.h"

#include <gtest/gtest.h>

namespace {

TEST(crossSite, byFetchSiteOriginAndHost) {
    struct cas {
        const char* what;
        const char* fetchSite;  // nullptr: header absent
        const char* origin;
        const char* host;
        bool crossSite;
    };
    const cas cases[] = {
        {"a tool without browser headers", nullptr, nullptr, "h:8000", false},
        {"typed into the address bar", "none", nullptr, "h:8000", false},
        {"the server's own page", "same-origin", "http://h:8000", "h:8000", false},
        {"another site", "cross-site", nullptr, "h:8000", true},
        {"a sibling site", "same-site", nullptr, "h:8000", true},
        {"fetch-site decides over origin", "cross-site", "http://h:8000", "h:8000", true},
        {"an older browser, same origin", nullptr, "http://H:8000", "h:8000", false},
        {"an older browser, another host", nullptr, "http://evil.example", "h:8000", true},
        {"an older browser, another port", nullptr, "http://h:8001", "h:8000", true},
        {"an opaque origin", nullptr, "null", "h:8000", true},
        {"an origin without a host to compare", nullptr, "http://h:8000", nullptr, true},
    };
    for (const auto& c : cases) {
        httpRequestInfo r;
        if (c.fetchSite) r.headers["sec-fetch-site"] = c.fetchSite;
        if (c.origin) r.headers["origin"] = c.origin;
        if (c.host) r.headers["host"] = c.host;
        EXPECT_EQ(isCrossSiteRequest(r, false), c.crossSite) << c.what;
        // A Referer counts only where asked for.
        r.headers["referer"] = "http://elsewhere.example/page";
        EXPECT_EQ(isCrossSiteRequest(r, false), c.crossSite) << c.what;
        EXPECT_EQ(isCrossSiteRequest(r, true), c.fetchSite ? c.crossSite : true) << c.what;
    }
}

TEST(crossSite, topLevelNavigationOnly) {
    struct cas {
        const char* mode;  // nullptr: header absent
        const char* dest;
        bool navigation;
    };
    const cas cases[] = {
        {"navigate", "document", true},  {"Navigate", "DOCUMENT", true}, {"navigate", "iframe", false},
        {"navigate", "frame", false},    {"navigate", nullptr, false},   {"no-cors", "script", false},
        {"cors", "empty", false},        {"no-cors", "image", false},    {nullptr, "document", false},
        {nullptr, nullptr, false},
    };
    for (const auto& c : cases) {
        httpRequestInfo r;
        if (c.mode) r.headers["sec-fetch-mode"] = c.mode;
        if (c.dest) r.headers["sec-fetch-dest"] = c.dest;
        EXPECT_EQ(isTopLevelNavigation(r), c.navigation)
            << (c.mode ? c.mode : "-") << " " << (c.dest ? c.dest : "-");
    }
}

}  // namespace
