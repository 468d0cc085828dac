#pragma once
// Outside text (a peer's line, a header, a URL it sent) on its way into a log
// line: control bytes are shown as \xNN, so no peer can end a line early or
// forge one.

#include <cstddef>
#include <cstdint>

#include "base/uniString.h"

uniString::utf8 logSafe(const uint8_t* bytes, size_t length);
uniString::utf8 logSafe(const uniString::utf8& text);

// The same, but line feeds and tabs are kept: for the multi-line debug dumps
// of a request or reply, whose lines the dump itself lays out.
uniString::utf8 logSafeLines(const uint8_t* bytes, size_t length);
uniString::utf8 logSafeLines(const uniString::utf8& text);
