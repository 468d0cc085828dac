/*
 * Keeps the reply texts in one table and builds the variable replies from it. text() and length()
 * look entries up by index, and withVersion() puts a version into a copy. v2ListenerHead() and
 * redirect() clean their text values with headerSafe() and hand them to fill(), which puts them
 * into the format texts in order. The content type checks work apart from the table and only
 * classify or replace a type string.
 */
#include "protocols/responseTemplates.h"

#include <array>
#include <cstring>

#include "base/mediaType.h"
#include "base/stringUtil.h"
#include "base/xmlEscape.h"

namespace responseTemplates {

namespace {

// A macro because adjacent string literals are joined at compile time, which a pointer constant
// would not allow.
#define MV_PLAYER_SITE "http://player.example.com/"

// The position is the index callers pass, so a text added in the middle shifts those after it.
// Each of the count slots needs a text, since a missing one would be a null pointer that strlen()
// below must not get.
const char* const texts[count] = {
    "Invalid Password\r\n",
    "OK2\r\nicy-caps:11\r\n\r\n",
    "Stream Moved\r\n",
    "ICY 401 Service Unavailable\r\nicy-notice1:<BR>Marovia VRAN/posix(linux x86) v^<BR>\r\n"
    "icy-notice2:The resource requested is currently unavailable<BR>\r\n\r\n",
    "HTTP/1.0 401 Unauthorized\r\nicy-notice1:<BR>Marovia VRAN/posix(linux x86) v^<BR>\r\n"
    "icy-notice2:The resource requested is currently unavailable<BR>\r\n\r\n",
    "ICY 503 Server Full\r\nicy-notice1:<BR>Marovia VRAN/posix(linux x86) v^<BR>\r\n"
    "icy-notice2:This server has reached its user limit<BR>\r\n\r\n",
    "HTTP/1.0 503 Service Unavailable\r\nicy-notice1:<BR>Marovia VRAN/posix(linux x86) v^<BR>\r\n"
    "icy-notice2:This server has reached its user limit<BR>\r\n\r\n",
    "ICY 200 OK\r\nicy-notice1:<BR>This stream requires <a href=\"" MV_PLAYER_SITE "\">Plyora</a><BR>\r\n"
    "icy-notice2:Marovia VRAN/posix(linux x86) v^<BR>\r\n",
    "HTTP/1.0 200 OK\r\nicy-notice1:<BR>This stream requires <a href=\"" MV_PLAYER_SITE "\">Plyora</a><BR>\r\n"
    "icy-notice2:Marovia VRAN/posix(linux x86) v^<BR>\r\n",
    "HTTP/1.0 401 Unauthorized\r\nServer:Marovia VRAN\r\nWWW-authenticate:basic realm=\"Marovia Server\"\r\n"
    "Content-type:text/html;charset=utf-8\r\n\r\n",
    "HTTP/1.0 200 OK\r\nContent-Type:text/html;charset=utf-8\r\n\r\n",
    "HTTP/1.1 404 Not Found\r\nConnection:close\r\n\r\n",
    "HTTP/1.1 503 Server limit reached\r\nConnection:close\r\n\r\n",
    "HTTP/1.1 200 OK\r\nServer:Tessaron/2.1 Marovia v%s\r\nContent-Type:misc/tessaron\r\nicy-pub:%s\r\n"
    "Tessaron-SID:%d\r\nTessaron-Bitrate:%d\r\nTessaron-Title:%s\r\nTessaron-Genre:%s\r\nTessaron-URL:%s\r\n"
    "Tessaron-Max-Msg:%d\r\nTessaron-Class-Type:%X\r\n\r\n",
    "HTTP/1.1 302 Found\r\nContent-Type:text/html;charset=utf-8\r\nLocation:%s\r\n\r\n"
    "<html><head><title>Redirect</title></head><body>Click <a href=\"%s\">HERE</a> for redirect.</body></html>",
};

#undef MV_PLAYER_SITE

// Measured once at start-up, so length() does not scan the text on each call.
const std::array<size_t, count> lengths = [] {
    std::array<size_t, count> l{};
    for (size_t i = 0; i < count; ++i) l[i] = std::strlen(texts[i]);
    return l;
}();

// Fills the conversions of a format text in order from pre-rendered values.
// Built on std::string so that no value is ever cut.
std::string fill(const char* format, std::initializer_list<std::string> values) {
    std::string out;
    auto next = values.begin();
    for (const char* p = format; *p; ++p) {
        // The letter after % is not looked at: %s, %d and %X each take two characters of the
        // format and one value, so "v%s" with "7" becomes "v7". Values are not scanned again, so a
        // % inside a title stays as it is. Once the values run out, the rest is copied literally.
        if (*p == '%' && p[1] && next != values.end()) {
            out += *next++;
            ++p;
        } else {
            out += *p;
        }
    }
    return out;
}

std::string hex(unsigned v) {
    static const char digits[] = "0123456789ABCDEF";
    std::string r;
    // Runs at least once, so 0 gives "0". The lowest digit comes first and later ones go in front:
    // 0x1A3 yields "3", "A3", then "1A3".
    do {
        r.insert(r.begin(), digits[v & 0xF]);
        v >>= 4;
    } while (v);
    return r;
}

}  // namespace

// An index out of range gives an empty text here and 0 from length(), so the two stay consistent.
const char* text(size_t i) { return i < count ? texts[i] : ""; }
size_t length(size_t i) { return i < count ? lengths[i] : 0; }

std::string withVersion(size_t i, const std::string& version) {
    std::string s(text(i));
    const size_t p = s.find(versionPlaceholder);
    // Only the first placeholder is replaced, and a text without one comes back unchanged.
    if (p != std::string::npos) s.replace(p, 1, version);
    return s;
}

// A line break inside a value would end its header line and begin another, so text values pass
// through here first.
std::string headerSafe(const std::string& value) {
    return stringUtil::withoutControlBytes(uniString::utf8(value)).toStdString();
}

bool isStreamContentType(const std::string& type) {
    const std::string member = mediaType::firstMember(type);
    // The bytes are taken as unsigned because, with a signed char, those from 0x80 up would be
    // negative and count as control bytes. Tab is the one control byte let through.
    for (const unsigned char c : member)
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    const std::string essence = mediaType::essence(member);
    return essence.starts_with("audio/") || essence.starts_with("video/") || essence == "application/ogg" ||
           essence == "misc/tessaron";
}

// The check and the result both use the first member, so what is sent is what was checked. Other
// types become the generic binary type.
std::string streamContentType(const std::string& type) {
    return isStreamContentType(type) ? headerSafe(mediaType::firstMember(type)) : "application/octet-stream";
}

// One matching member is enough, unlike isStreamContentType(), which looks at the first alone. The
// suffix tests also catch compound types such as "image/svg+xml".
bool isPageContentType(const std::string& type) {
    for (const std::string& member : mediaType::members(type)) {
        const std::string e = mediaType::essence(member);
        if (e.starts_with("text/") || e.ends_with("xml") || e.ends_with("html") || e.ends_with("javascript"))
            return true;
    }
    return false;
}

std::string v2ListenerHead(const std::string& version, const std::string& publicFlag, int streamId, int bitrate,
                           const std::string& title, const std::string& genre, const std::string& url,
                           int maxMessageSize, unsigned classType) {
    // The values must stand in the order of the nine conversions in the text, as fill() checks
    // neither their kind nor their number.
    return fill(texts[V2_LISTENER_HEAD],
                {headerSafe(version), headerSafe(publicFlag), std::to_string(streamId), std::to_string(bitrate),
                 headerSafe(title), headerSafe(genre), headerSafe(url), std::to_string(maxMessageSize),
                 hex(classType)});
}

std::string redirect(const std::string& target) {
    const std::string safe = headerSafe(target);
    // The target appears twice: as it is in the Location header, and escaped in the link of the
    // page, where a character such as & in "a?x=1&y=2" would otherwise be read as markup.
    return fill(texts[REDIRECT], {safe, escapeXML(uniString::utf8(safe)).toStdString()});
}

}  // namespace responseTemplates
