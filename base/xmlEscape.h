#pragma once
// XML escaping of text inserted into pages, statistics and directory requests.
// The utf8, utf16 and utf32 members of the same name (uniString.h, unicode.h)
// give the same result for their own widths.

#include <string>

#include "base/uniString.h"

// Always well-formed XML 1.0 text: '<', '>', '&', '\'' and '"' become
// entities; well-formed UTF-8 is kept; a byte that is not part of well-formed
// UTF-8 is read as Latin-1 and written as its UTF-8 form; bytes below 0x20
// other than tab, line feed and carriage return, and U+FFFE and U+FFFF, are
// dropped.
uniString::utf8 escapeXML(const uniString::utf8& text);

// The five entities as escapeXML, and besides control bytes other than NUL, tab, line feed and
// carriage return, and every byte from 0x80 up, become "&#N;" references.
std::string escapeXMLNumeric(const uniString::utf8& text);
