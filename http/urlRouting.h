#pragma once
// The routing table of the front door's page paths, as far as others ask it.

#include <cstddef>
#include <string>

#include "base/uniString.h"

namespace urlRouting {

// The row that takes a request, named by its first path; null when no row
// does, and the request goes on to the setup folders and the stream section.
const char* rowFor(const uniString::utf8& path, int portFlags, const std::string& method);

// Whether the hide setting of a stream (0: the server's) hides a statistics
// page (statisticsPage) or a content page from a client without a password.
bool hidesPage(size_t hideId, bool statisticsPage);

// Whether the stream has a hide setting of its own (set and not empty).
bool hasOwnHideSetting(size_t streamId);

// The hide setting that judges a page about one stream: the stream's, when
// the request named it or the stream it fell to has a setting of its own;
// else the server's (0), as for any request that names no stream.
size_t hideIdFor(size_t streamId, bool named);

}  // namespace urlRouting
