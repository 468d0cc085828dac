#pragma once
// One parsed HTTP request: the record the front door fills and hands, by
// pointer, to whoever takes the connection over. Receivers copy what they
// keep: the record dies with the object that handed it on.

#include <string>

#include "base/uniString.h"
#include "base/urlUtils.h"

struct httpRequestInfo {
    // Bits of flags.
    static constexpr int acceptsGzip = 0x01;
    static constexpr int acceptsDeflate = 0x02;

    std::string method;           // first word, case kept
    uniString::utf8 path;         // URL before "?", percent-decoded
    std::string protocol;         // third word, "HTTP/1.0" when absent
    std::string protocolName;     // before the first "/" of protocol
    std::string protocolVersion;  // after it
    requestMap query;             // keys and values decoded; a later key replaces
    requestMap headers;           // keys lower-cased, values trimmed
    uniString::utf8 postBody;     // the one body line of a POST, line end kept
    int flags = 0;

    // The value, empty when the key is absent.
    uniString::utf8 header(const char* key) const { return mapGetString(headers, key, ""); }
    uniString::utf8 queryValue(const char* key) const { return mapGetString(query, key, ""); }
    bool gzipAccepted() const { return (flags & acceptsGzip) != 0; }
};
