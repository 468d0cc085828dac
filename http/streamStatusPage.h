#pragma once
// The public status page of one stream ("/index.html?sid=N").

#include <cstddef>

#include "base/uniString.h"
#include "http/publicPageFrame.h"
#include "server/stats.h"
#include "server/streamData.h"
#include "server/streamInfo.h"

namespace streamStatusPage {

// Everything the page shows, copied before it is formatted.
struct input {
    publicPages::navigation nav;
    stats::figures figures;
    streamInfo info;
    streamData::extraInfo extra;
    uniString::utf8 movedUrl;  // the stream's moved address, "" for none
    size_t serverMaxUser = 32;
};

uniString::utf8 body(const input& in);

}  // namespace streamStatusPage
