#pragma once
// Pieces of the directory-key page that depend on nothing but their
// arguments.

#include <cstddef>
#include <functional>

#include "base/uniString.h"

// At most max bytes of text, cut before a character that would not fit
// whole (a cut never splits a UTF-8 sequence).
uniString::utf8 cutToBytes(const uniString::utf8& text, size_t max);

// Eight random decimal digits, drawn again while taken() says the ID is in
// use (a stream ID, or one the directory client holds a result under).
uniString::utf8 drawTempId(const std::function<bool(const uniString::utf8&)>& taken);
