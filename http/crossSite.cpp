#include "http/crossSite.h"

#include "base/stringUtil.h"

bool isCrossSiteRequest(const httpRequestInfo& request) {
    if (request.headers.count("sec-fetch-site")) {
        const uniString::utf8 site = stringUtil::toLower(request.header("sec-fetch-site"));
        return site != "same-origin" && site != "none";
    }
    if (!request.headers.count("origin")) return false;
    // "scheme://host[:port]"; anything else ("null" included) names no host
    // of ours.
    const uniString::utf8 origin = request.header("origin");
    const size_t scheme = origin.find("://");
    if (scheme == uniString::utf8::npos) return true;
    uniString::utf8 authority = origin.substr(scheme + 3);
    const size_t slash = authority.find('/');
    if (slash != uniString::utf8::npos) authority = authority.substr(0, slash);
    const uniString::utf8 host = request.header("host");
    return host.empty() || !stringUtil::equalsIgnoreCase(authority, host);
}
