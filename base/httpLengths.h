#pragma once
// The one reader of HTTP body lengths (Content-Length values and chunk-size
// lines), shared by every HTTP client and server in the program, so no size a
// peer sends can wrap, go negative or be read two ways.

#include <cstdint>
#include <string>

namespace httpLengths {

// Decimal digits only (no sign, no blanks: the caller trims), read in 64
// bits; false on anything else and on overflow.
bool parseContentLength(const std::string& text, uint64_t& value);

// A chunk-size line without its CR LF: 1 to 16 hexadecimal digits, then
// optionally blanks or tabs and ";" with an extension that is ignored; false
// on anything else (empty, a sign, 17 digits or more, junk).
bool parseChunkSizeLine(const std::string& line, uint64_t& value);

}  // namespace httpLengths
