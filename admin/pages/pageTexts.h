#pragma once
// Pieces the stream page and the server summary both write.

#include <cstddef>

#include "base/uniString.h"

// Addresses left to us: the directory's station pages (a name is appended),
// the documentation of directory errors, the forum thread on directory keys.
extern const char* const stationDirectoryPage;
extern const char* const directoryErrorsPage;
extern const char* const authhashForumThread;

// A stream's name, printable and escaped; a link to its directory page when
// listed.
uniString::utf8 stationNameText(const uniString::utf8& name, bool listed);

// The directory error code as a link to the documentation of the codes.
uniString::utf8 directoryErrorLink(int code);

// The stream uptime script: counts on in the cell "up2" from seconds.
uniString::utf8 streamUptimeScript(long seconds);

// Why a public stream is not listed (stream page, Server Status row).
uniString::utf8 streamDirectoryText(const uniString::utf8& authhash, int ypStatus, int ypCode);

// The link around the listen icon.
uniString::utf8 listenIcon(size_t sid);

// The stream's own limit when set and below maxUser, else maxUser.
size_t listenerLimit(int streamLimit, size_t maxUser);

// A "view" link to the song's page: http(s) kept, anything else made http.
uniString::utf8 songUrlLink(const uniString::utf8& url);

// IRC text: a link only for a text that begins "irc://", else plain text.
uniString::utf8 ircText(const uniString::utf8& irc);
