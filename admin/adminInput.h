#pragma once
// Checks and cleaning of what an administration request brings in, before
// anything is stored, broadcast or logged.

#include "base/uniString.h"

namespace adminInput {

// A dotted quad of decimal octets 0-255, or a host name of letters, digits,
// '-' and '.' of at most 253 bytes. Anything else (a blank and more text,
// ';', CR, LF) is refused.
bool isAddressOrHostName(const uniString::utf8& text);

// Plain decimal 0-255.
bool isMask(const uniString::utf8& text);

// A title, URL or DJ text from the request: well-formed UTF-8 is kept whole,
// a byte that is not UTF-8 is read as Latin-1, CR, LF and tab become a
// blank, other bytes below 0x20 and 0x7F are dropped.
uniString::utf8 cleanTitleText(const uniString::utf8& text);

}  // namespace adminInput
