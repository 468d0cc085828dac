#pragma once
// The five playlists that name a stream's URL for players ("/listen.pls",
// "/listen.m3u", "/listen.asx", "/listen.qtl", "/listen.xspf").

#include <cstddef>
#include <vector>

#include "base/uniString.h"

namespace playlists {

enum class format { pls, m3u, asx, qtl, xspf };

struct input {
    uniString::utf8 host;  // where the client reaches the server
    int port = 8000;       // the public port
    uniString::utf8 path;  // the stream's listen path, with its leading "/"
    size_t streamId = 1;
    uniString::utf8 name;
    uniString::utf8 infoUrl;      // the stream's web address
    uniString::utf8 contentType;
    // The directory's backup server and its list; the list counts only
    // when the server is named.
    uniString::utf8 backupServer;
    std::vector<uniString::utf8> backupServers;
};

// The status line and Content-Type of a format, each line ended by CR LF.
const char* head(format f);
uniString::utf8 body(format f, const input& in);

// A Host header value (without its port) that may stand in a URL: letters,
// digits, '.', '-', '_', or a bracketed IPv6 literal.
bool isPlainHost(const uniString::utf8& host);

}  // namespace playlists
