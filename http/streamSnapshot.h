#pragma once
// A private copy of a stream's description for a page writer, taken under
// the registry's lock; the writer formats it without holding any lock. A
// stream that does not exist leaves the copy empty.

#include <cstddef>

#include "server/streamData.h"
#include "server/streamInfo.h"

struct streamSnapshot {
    streamInfo info;
    streamData::extraInfo extra;
    explicit streamSnapshot(size_t streamId) { streamData::getStreamInfo(streamId, info, extra); }
};
