#pragma once
// Outside text (a peer's line, a header, a URL it sent) on its way into a log
// line: control bytes are shown as \xNN, so no peer can end a line early or
// forge one, and no more than maxLoggedOutsideText bytes of it are kept (cut
// at a character boundary), so no peer can make one line as long as it likes.

#include <cstddef>
#include <cstdint>

#include "base/uniString.h"

uniString::utf8 logSafe(const uint8_t* bytes, size_t length);
uniString::utf8 logSafe(const uniString::utf8& text);

// The same, but line feeds and tabs are kept and nothing is cut: for the
// multi-line debug dumps of a request or reply, whose lines the dump itself
// lays out.
uniString::utf8 logSafeLines(const uint8_t* bytes, size_t length);
uniString::utf8 logSafeLines(const uniString::utf8& text);
