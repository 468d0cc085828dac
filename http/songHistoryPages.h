#pragma once
// The song history and the coming songs as XML and JSON documents, and the
// current or next title as text: whole replies built from a copy of the
// stream's description.

#include "base/uniString.h"
#include "server/streamInfo.h"

namespace songHistoryPages {

extern const char xmlHead[];
extern const char jsonHead[];
extern const char textHead[];

// listEntries: the client may see the history (authorized, or admitted to
// the stream); otherwise the list is empty.
uniString::utf8 playedXML(const streamInfo& info, bool listEntries);
// A callback that is not usable is ignored (jsonpWrap).
uniString::utf8 playedJSON(const streamInfo& info, bool listEntries, const uniString::utf8& callback);

// The coming songs are listed only while the stream has a source.
uniString::utf8 nextSongsXML(const streamInfo& info, bool sourceConnected);
uniString::utf8 nextSongsJSON(const streamInfo& info, bool sourceConnected, const uniString::utf8& callback);

// The whole reply for "/currentsong" (which 0) or "/nextsong" (which 1): the
// title as stored, or a head alone while the stream has no source.
uniString::utf8 currentSongReply(const streamInfo& info, bool sourceConnected, int which, bool gzip);

}  // namespace songHistoryPages
