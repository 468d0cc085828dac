#pragma once
// The routing table of the front door's page paths, as far as others ask it.

#include <string>

#include "base/uniString.h"

namespace urlRouting {

// The row that takes a request, named by its first path; null when no row
// does, and the request goes on to the setup folders and the stream section.
const char* rowFor(const uniString::utf8& path, int portFlags, const std::string& method);

}  // namespace urlRouting
