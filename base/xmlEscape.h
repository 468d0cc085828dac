#pragma once
// XML escaping of text inserted into pages, statistics and directory requests.
// The utf8, utf16 and utf32 members of the same name (uniString.h, unicode.h)
// give the same result for their own widths.

#include <string>

#include "base/uniString.h"

// '<', '>', '&', '\'' and '"' become entities; every other byte is copied.
uniString::utf8 escapeXML(const uniString::utf8& text);

// As escapeXML, and besides control bytes other than NUL, tab, line feed and
// carriage return, and every byte from 0x80 up, become "&#N;" references.
std::string escapeXMLNumeric(const uniString::utf8& text);
