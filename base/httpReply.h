#pragma once
// The one assembly of a whole reply (head and body) shared by the pages and
// documents the server writes itself.

#include "base/uniString.h"

// head: the status line and head lines, each ended by CR LF. With gzip the
// body is replaced by its gzip form when that is smaller, and
// "Content-Encoding:gzip" is added; "Content-Length" and the blank line end
// the head.
uniString::utf8 completeReply(uniString::utf8 head, uniString::utf8 body, bool gzip);

// The text without CR, LF or any other control byte (below 0x20, and 0x7F):
// for a value of a reply head or one line of a line-based document, where a
// line break would start a line of its own.
uniString::utf8 withoutControlBytes(const uniString::utf8& text);
