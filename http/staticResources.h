#pragma once
// The fixed resources the front end answers itself: robots text, site icon,
// style sheet, the two setup images and the one-line legacy status text.
// Icon and style sheet carry date heads and answer a conditional request
// with 304.

#include <ctime>

#include "base/uniString.h"
#include "config/servedFiles.h"
#include "server/stats.h"
#include "server/streamInfo.h"

namespace staticResources {

constexpr time_t oneYear = 31536000;
extern const char robotsText[];  // "User-agent:*\r\nDisallow:/"
extern const char notModifiedReply[];

// Whether a conditional request for a resource first served at firstServed
// gets 304: its date parses, is at most a year old and not before the first
// serve.
bool notModified(const uniString::utf8& ifModifiedSince, time_t firstServed, time_t now);

// The robots text: built in when file is empty, else the file through the
// cache; the not-found reply when the file cannot be read.
uniString::utf8 robotsReply(const uniString::utf8& file, servedFileCache& cache, bool gzip);

// The 200 reply of the icon (first-serve time already set): the built-in
// one when file is empty, else the file through the cache.
uniString::utf8 faviconReply(const uniString::utf8& file, const uniString::utf8& mimeType, servedFileCache& cache,
                             time_t firstServed, time_t now, bool gzip);

// The 200 reply of the style sheet: "v2" and "v1" are built in, any other
// value names a file read through the cache (the light style when it cannot
// be read).
uniString::utf8 styleSheetReply(const uniString::utf8& choice, servedFileCache& cache, time_t firstServed,
                                time_t now, bool gzip);

// "/collapse.png" (expand false) or "/expand.png".
uniString::utf8 imageReply(bool expand);

// The legacy status line of a stream.
uniString::utf8 statusLineReply(const streamInfo& info, bool sourceConnected, const stats::figures& figures,
                                size_t listenerLimit, bool gzip);

}  // namespace staticResources
