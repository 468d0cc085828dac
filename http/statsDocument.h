#pragma once
// The statistics documents, in XML (root DIROVIZIZIVIV) and JSON, written
// from snapshots (statsSnapshot.h). This file holds what the public "/stats"
// and "/statistics" documents share with the administration documents: the
// item writers, one stream's main block and the reply around a document.
//
// Every text goes out through escapeXML or escapeJSONString; element names
// and keys are our own constants.

#include <vector>

#include "base/uniString.h"
#include "http/statsSnapshot.h"

namespace statsDocument {

constexpr const char* xmlContentType = "text/xml";
constexpr const char* jsonContentType = "application/json;charset=utf-8";
extern const char xmlDeclaration[];

// One value: XML <element>value</element>, JSON "element in lower case":value.
struct item {
    const char* element;
    uniString::utf8 value;
    bool number = false;  // a bare JSON number; otherwise a JSON string
};
using items = std::vector<item>;

void appendXML(uniString::utf8& out, const items& list);
// The members separated by commas, without braces.
void appendJSONMembers(uniString::utf8& out, const items& list);
uniString::utf8 jsonObject(const items& list);
// A JSON string: the escaped text between double quotes.
uniString::utf8 jsonString(const uniString::utf8& text);

// Which form of the main block a document carries.
struct blockStyle {
    bool songUrl = true;         // SONGURL / "songurl"
    bool showSource = true;      // STREAMSOURCE and STREAMBACKUP may be shown
    bool version = false;        // VERSION ends the block
    bool bitrateNumber = false;  // "bitrate" a bare JSON number rather than a numeric string
};

// The stream's own limit when it is set and below maxUser, else maxUser.
size_t listenerLimit(size_t streamLimit, size_t maxUser);
// The backup URL when the backup source feeds the stream, else the relay URL
// when it has one, else the source address (with its name in front when one
// was looked up).
uniString::utf8 sourceText(const statsStreamSnapshot& s);
items mainBlock(const statsStreamSnapshot& s, const statsServerSnapshot& server, const blockStyle& style);

// ---- the public documents ----
uniString::utf8 streamXML(const statsStreamSnapshot& s, const statsServerSnapshot& server, bool showSource);
uniString::utf8 streamJSON(const statsStreamSnapshot& s, const statsServerSnapshot& server, bool showSource);
uniString::utf8 allStreamsXML(const statsAllStreamsSnapshot& all, const statsServerSnapshot& server, bool showSource);
uniString::utf8 allStreamsJSON(const statsAllStreamsSnapshot& all, const statsServerSnapshot& server,
                               bool showSource);

// ---- replies ----
// "HTTP/1.1 200 OK" and the Content-Type, open for more head lines (httpReply
// completes it).
uniString::utf8 replyHead(const char* contentType);

}  // namespace statsDocument
