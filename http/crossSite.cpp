#include "http/crossSite.h"

#include "base/stringUtil.h"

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

}  // namespace

bool isCrossSiteRequest(const httpRequestInfo& request, bool refererCounts) {
    const uniString::utf8 site = stringUtil::toLower(request.header("sec-fetch-site"));
    if (!site.empty()) return site != "same-origin" && site != "none";
    const uniString::utf8 host = stringUtil::toLower(request.header("host"));
    for (const char* key : {"origin", "referer"}) {
        if (!refererCounts && key[0] == 'r') break;
        const uniString::utf8 value = request.header(key);
        if (value.empty()) continue;
        uniString::utf8 authority;
        if (!authorityOf(value, authority) || host.empty() || authority != host) return true;
    }
    return false;
}

bool isTopLevelNavigation(const httpRequestInfo& request) {
    return stringUtil::toLower(request.header("sec-fetch-mode")) == "navigate" &&
           stringUtil::toLower(request.header("sec-fetch-dest")) == "document";
}
