#pragma once
// The one reader of HTTP body lengths: Content-Length values and chunk-size
// lines. Both refuse anything that could wrap or go negative.

#include <cstdint>
#include <string>

namespace httpLengths {

// Decimal digits only (no sign, no blanks; caller trims), read in 64 bits;
// false on anything else or overflow.
bool parseContentLength(const std::string& text, uint64_t& value);

// A chunk-size line without its CR LF: 1 to 16 hex digits, optionally
// followed by ";" and an extension that is ignored (blanks/tabs before ";"
// allowed); false on anything else.
bool parseChunkSizeLine(const std::string& line, uint64_t& value);

}  // namespace httpLengths
