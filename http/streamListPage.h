#pragma once
// The list of streams that have a source ("/index.html" and "/home" when no
// stream is named) and a stream's recently played page ("/played.html").

#include <cstddef>
#include <ctime>
#include <vector>

#include "base/uniString.h"
#include "http/publicPageFrame.h"
#include "server/streamInfo.h"

namespace streamListPage {

struct row {
    size_t streamId = 0;
    uniString::utf8 contentType;
    int bitrate = 0;   // kbit/s
    bool listen = false;  // this client passes the admission check
};

// The short name of a content type, else the type itself, escaped.
uniString::utf8 contentTypeLabel(const uniString::utf8& contentType);

uniString::utf8 listBody(const std::vector<row>& rows);

// The history as local times of day and titles, newest first.
uniString::utf8 recentlyPlayedBody(const streamInfo& info, const publicPages::navigation& nav);

// "%02d:%02d:%02d" of the local time.
uniString::utf8 localTimeOfDay(time_t when);

}  // namespace streamListPage
