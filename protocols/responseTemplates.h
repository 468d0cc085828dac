#pragma once
// The fixed reply texts the server sends on its sockets. Every sender takes
// its text from here by index; none spells a reply head of its own.

#include <cstddef>
#include <string>

namespace responseTemplates {

enum index : size_t {
    INVALID_PASSWORD = 0,
    SOURCE_OK = 1,
    STREAM_MOVED = 2,
    ICY_UNAVAILABLE = 3,
    HTTP_UNAVAILABLE = 4,
    ICY_FULL = 5,
    HTTP_FULL_UNUSED = 6,
    ICY_OK_HEAD = 7,
    HTTP_OK_HEAD = 8,
    ADMIN_UNAUTHORIZED = 9,
    HTML_OK_HEAD = 10,
    NOT_FOUND = 11,
    SERVER_LIMIT = 12,
    V2_LISTENER_HEAD = 13,
    REDIRECT = 14,
    count = 15
};

// The place of the version in texts 3 to 8.
constexpr char versionPlaceholder = '^';

// The text, byte for byte.
const char* text(size_t i);
// Its length in bytes, measured once.
size_t length(size_t i);

// A copy of the text with its first version placeholder replaced.
std::string withVersion(size_t i, const std::string& version);

// Text 13 filled in; values that come from sources (title, genre, URL) lose
// their control bytes so they cannot split the head.
std::string v2ListenerHead(const std::string& version, const std::string& publicFlag, int streamId, int bitrate,
                           const std::string& title, const std::string& genre, const std::string& url,
                           int maxMessageSize, unsigned classType);

// Text 14 filled in with one target; CR, LF and other control bytes are
// removed from the Location value, and the HTML copy is escaped.
std::string redirect(const std::string& target);

// Removes CR, LF and every other control byte, for a value of a reply head.
std::string headerSafe(const std::string& value);

// Whether a stream's content type is one players take and no browser shows
// as a page: audio/... or video/... (any case), application/ogg, or the v2
// form misc/tessaron, read as the first member of a list, with parameters
// after a ";"; no control byte but a tab (a blank before the parameters).
bool isStreamContentType(const std::string& type);
// What a listener's reply head says for a stream's content type: the type
// itself (its first member, without control bytes) when it is a stream's,
// else application/octet-stream.
std::string streamContentType(const std::string& type);
// Whether a browser given the type (or any member of a list, of which a
// browser takes the last) shows it as a page or runs it: text/..., and
// types ending in xml (+xml among them), html or javascript. A stream of
// such a type is never relayed.
bool isPageContentType(const std::string& type);

}  // namespace responseTemplates
