#pragma once
// Wide text types and the conversions between UTF-8, UTF-16 and code points.
//
// A decoder that throws leaves its target unchanged: the result is built aside
// and swapped in only once the whole input has been read.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/uniString.h"

namespace uniString {

class badUnicodeData : public std::runtime_error {
public:
    explicit badUnicodeData(const std::string& what) : std::runtime_error(what) {}
};

// UTF-16 code units. The byte-order flag of the operations below: true keeps
// each unit as it is (little-endian in memory here), false stores it with its
// two bytes exchanged.
class utf16 : public std::vector<uint16_t> {
public:
    using std::vector<uint16_t>::vector;

    void appendUnit(uint16_t unit, bool unchangedOrder);
    utf16 escapeXML() const;
};

// Unicode code points.
class utf32 : public std::vector<uint32_t> {
public:
    using std::vector<uint32_t>::vector;
    utf32() = default;
    explicit utf32(const utf8& text, bool lenient = false) { assignUtf8(text, lenient); }
    explicit utf32(const std::string& text, bool lenient = false) { assignUtf8(text, lenient); }

    void assignUtf8(const uint8_t* bytes, size_t length, bool lenient = false);
    void assignUtf8(const char* nulTerminated, bool lenient = false);
    void assignUtf8(const utf8& text, bool lenient = false);
    void assignUtf8(const std::string& text, bool lenient = false);

    // unchangedOrder is the order unless the first unit is a byte-order
    // mark, which then sets it and is dropped. A U+FEFF further on is kept;
    // a U+FFFE anywhere else is a bad code.
    void assignUtf16(const uint16_t* units, size_t count, bool unchangedOrder, bool lenient = false);
    void assignUtf16(const uint16_t* nulTerminated, bool unchangedOrder, bool lenient = false);
    // Units read from raw bytes, two per unit, in memory order.
    void assignUtf16(const uint8_t* bytes, size_t unitCount, bool unchangedOrder, bool lenient = false);
    void assignUtf16(const utf16& units, bool unchangedOrder, bool lenient = false);

    // Every well-formed UTF-8 sequence as its code point, every byte that
    // fails the check as the Latin-1 character it would be. Never throws.
    void assignUtf8OrLatin1(const uint8_t* bytes, size_t length);
    void assignUtf8OrLatin1(const utf8& text) { assignUtf8OrLatin1(text.data(), text.size()); }

    void assignLatin1(const uint8_t* bytes, size_t length);
    void assignLatin1(const char* nulTerminated);
    void assignLatin1(const std::string& text);
    void appendLatin1(const char* nulTerminated);

    // Filtered: see encodeUtf8. byteOrderMark puts U+FEFF first.
    void toUtf8(utf8& out, bool byteOrderMark = false) const;
    void toUtf8(std::string& out, bool byteOrderMark = false) const;
    utf8 toUtf8(bool byteOrderMark = false) const;

    // Throws badUnicodeData for a value that is no Unicode scalar value (a
    // surrogate, or above U+10FFFF), which UTF-16 cannot carry.
    void toUtf16(utf16& out, bool byteOrderMark = false, bool unchangedOrder = true) const;
    utf16 toUtf16(bool byteOrderMark = false, bool unchangedOrder = true) const;

    utf32 substr(size_t pos, size_t n = static_cast<size_t>(-1)) const;
    utf32 escapeXML() const;
};

// The longest head of text of at most maxBytes that does not end inside a
// UTF-8 sequence (bytes that are not UTF-8 are cut where the limit falls).
utf8 cutAtCharBoundary(const utf8& text, size_t maxBytes);

// Appends one code point as UTF-8. Control characters other than tab, line
// feed and carriage return are dropped, U+0080..U+009F become '?', U+FFFE and
// U+FFFF are dropped, so the output is safe to put into headers and XML;
// surrogates and values above U+10FFFF are dropped too, so it is UTF-8.
void encodeUtf8(uint32_t codePoint, utf8& out);
void encodeUtf8(uint32_t codePoint, std::string& out);

// Length of the well-formed UTF-8 sequence of two to four bytes at p (shortest
// form, no surrogates, nothing past U+10FFFF), or 0. The one rule every
// conversion uses to tell UTF-8 from Latin-1.
size_t wellFormedUtf8Length(const uint8_t* p, size_t left);

}  // namespace uniString
