#include "http/crossSite.h"

#include "base/stringUtil.h"

namespace crossSite {

namespace {

// "host[:port]" of "scheme://host[:port]/...", lower-cased; false when the
// text has no scheme ("null" among others).
bool authorityOf(const uniString::utf8& url, uniString::utf8& authority) {
    const size_t scheme = url.find("://");
    if (scheme == uniString::utf8::npos) return false;
    const size_t start = scheme + 3;
    size_t end = start;
    while (end < url.size() && url[end] != '/' && url[end] != '?' && url[end] != '#') ++end;
    authority = stringUtil::toLower(url.substr(start, end - start));
    return true;
}

// The browser opens the page in its own window: with Sec-Fetch-* it says so
// (not a frame, a script or an image). Over plain http it says nothing, and
// a link followed carries no Origin; an image load looks the same there, but
// it cannot read the page, and the reply head refuses frames.
bool opensInWindow(const httpRequestInfo& request) {
    const uniString::utf8 mode = stringUtil::toLower(request.header("sec-fetch-mode"));
    if (request.header("sec-fetch-site").empty() && mode.empty()) return request.header("origin").empty();
    return mode == "navigate" && stringUtil::toLower(request.header("sec-fetch-dest")) == "document";
}

bool fromBrowser(const httpRequestInfo& request) { return request.header("user-agent").startsWith("Mozilla/"); }

}  // namespace

sender senderOf(const httpRequestInfo& request) {
    const uniString::utf8 site = stringUtil::toLower(request.header("sec-fetch-site"));
    if (!site.empty()) return site == "same-origin" || site == "none" ? sender::own : sender::foreign;
    const uniString::utf8 host = stringUtil::toLower(request.header("host"));
    sender found = sender::unknown;
    for (const char* key : {"origin", "referer"}) {
        const uniString::utf8 value = request.header(key);
        if (value.empty()) continue;
        uniString::utf8 authority;
        if (!authorityOf(value, authority) || host.empty() || authority != host) return sender::foreign;
        found = sender::own;
    }
    return found;
}

loginThrottle::kind loginKindOf(const httpRequestInfo& request) {
    switch (senderOf(request)) {
        case sender::own:
            return loginThrottle::kind::ownPage;
        case sender::foreign:
            return loginThrottle::kind::otherSite;
        case sender::unknown:
            break;
    }
    // What a page makes a browser send without Origin or Referer (an image,
    // a script, a link, a no-cors fetch) still carries the browser's own
    // User-Agent: a page cannot set or remove it on such a request, and a
    // fetch that may set headers of its own is a CORS request, which always
    // shows its Origin. Every browser's begins "Mozilla/", so anything that
    // may be a browser waits in the browsers' turns; a tool that names itself
    // so merely joins them.
    return fromBrowser(request) ? loginThrottle::kind::noSender : loginThrottle::kind::tool;
}

bool headerLoginServes(const httpRequestInfo& request, answer kind) {
    switch (senderOf(request)) {
        case sender::own:
            return true;
        case sender::foreign:
            return kind == answer::page && opensInWindow(request);
        case sender::unknown:
            // A bookmark or a page that hides itself: a browser shows a page
            // or a plain document to its user alone, but runs JSON-P for the
            // page that asked.
            if (!fromBrowser(request)) return true;
            return kind == answer::page || (kind == answer::document && request.queryValue("callback").empty());
    }
    return false;
}

}  // namespace crossSite
