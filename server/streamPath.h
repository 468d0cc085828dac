#pragma once
// Which stream a request path addresses: a configured stream path, or the
// built-in form /stream/N/.

#include <cstddef>
#include <utility>
#include <vector>

#include "base/uniString.h"

// (stream ID, configured path) in ascending ID order; an empty path means
// the stream configures none.
using streamPathList = std::vector<std::pair<size_t, uniString::utf8>>;

// "/" and paths that name no configured stream give 1; "/stream/N/" gives N,
// read after the first "/stream/" wherever it stands. A number that is
// empty, holds anything but digits or is absurdly large reads as 0.
// missingSlash is only ever set: to true for "/stream/N" without the slash.
size_t getStreamIdFromPath(const uniString::utf8& path, bool& missingSlash, const streamPathList& streams);
// The same over the configured streams of gOptions.
size_t getStreamIdFromPath(const uniString::utf8& path, bool& missingSlash);

// The stream a request path really names, 0 when it names none. The look-up
// above answers 1 for any path it does not know; only a path of the stream
// form or stream 1's own configured path names stream 1 here.
size_t streamNamedByPath(const uniString::utf8& path, bool& missingSlash);
