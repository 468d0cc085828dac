/*
 * Converts text between UTF-8, UTF-16, Latin-1 and vectors of code points. readSequence judges a
 * single UTF-8 sequence, and the throwing decoder, the Latin-1 fallback and wellFormedUtf8Length
 * all go by its verdict, so a change there moves them together. decodeUtf16 does the same work for
 * the UTF-16 overloads, which differ in how they find the length and fetch a unit. On the way out,
 * encodeUtf8Impl filters unwanted code points silently, whereas toUtf16 throws for values it
 * cannot express.
 */
#include "base/unicode.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/stringUtil.h"

namespace uniString {

namespace {

constexpr uint32_t byteOrderMark = 0xFEFF;

// The position counts what the caller counts: bytes for UTF-8, 16-bit units for UTF-16.
[[noreturn]] void badCode(const char* kind, unsigned value, size_t position) {
    throw badUnicodeData(std::string("Bad ") + kind + " code (" + stringUtil::tohex(value) + ") at position " +
                         stringUtil::tohex(static_cast<unsigned>(position)));
}

bool isScalarValue(uint32_t cp) { return cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF); }

// One sequence as the strict check reads it: only the shortest form of a
// scalar value is UTF-8 (no C0 AF for "/", no encoded surrogates, nothing
// past U+10FFFF).
struct sequence {
    size_t length = 0;    // 0: not UTF-8
    uint32_t value = 0;   // when truncated: the bits gathered so far
    size_t badAt = 0;     // offset of the byte that fails, when not truncated
    bool truncated = false;  // the text ends inside a sequence that was fine so far
};

// Needs left to be at least 1, because the lead byte is read unchecked. There are three outcomes:
// a length above 0, truncated set, or neither, in which case badAt names the offending byte.
sequence readSequence(const uint8_t* p, size_t left) {
    sequence s;
    const uint8_t lead = p[0];
    if (lead < 0x80) {
        s.length = 1;
        s.value = lead;
        return s;
    }
    int more = 0;
    // C0 and C1 could only start overlong forms of ASCII, and F5 upward would pass U+10FFFF. Those
    // and stray continuation bytes fall through to the return with badAt 0, the lead itself.
    if (lead >= 0xC2 && lead <= 0xDF) more = 1;
    else if (lead >= 0xE0 && lead <= 0xEF) more = 2;
    else if (lead >= 0xF0 && lead <= 0xF4) more = 3;
    else return s;
    // The mask keeps the lead's value bits: 0x1F, 0x0F or 0x07 for one, two or three further
    // bytes. E2 82 AC starts with 2, becomes 0x82 after the second byte and 0x20AC after the
    // third.
    uint32_t value = lead & (0x3Fu >> more);
    for (int k = 1; k <= more; ++k) {
        // Tested before p[k] is read, so nothing past left is touched.
        if (static_cast<size_t>(k) >= left) {
            s.truncated = true;
            s.value = value;
            return s;
        }
        if ((p[k] & 0xC0) != 0x80) {
            s.badAt = static_cast<size_t>(k);
            return s;
        }
        value = (value << 6) | (p[k] & 0x3F);
    }
    // Smallest value that needs this many continuation bytes. E0 80 AF decodes to 0x2F, below
    // 0x800, and is refused; badAt stays 0, so the lead byte is reported.
    static const uint32_t shortest[] = {0, 0x80, 0x800, 0x10000};
    if (value < shortest[more] || !isScalarValue(value)) return s;
    s.length = static_cast<size_t>(more) + 1;
    s.value = value;
    return s;
}

// The one decoder behind assignUtf8 and validate; out may be null.
void decodeUtf8(const uint8_t* in, size_t length, bool lenient, std::vector<uint32_t>* out) {
    size_t i = 0;
    while (i < length) {
        const sequence s = readSequence(in + i, length - i);
        if (s.truncated) {
            // lenient forgives only an input that ends too early; a wrong byte inside the text
            // throws in both modes.
            if (!lenient) throw badUnicodeData("Bad UTF-8 data. Ending sequence is incomplete");
            if (out && s.value != byteOrderMark) out->push_back(s.value);
            return;
        }
        if (s.length == 0) badCode("UTF-8", in[i + s.badAt], i + s.badAt);
        // U+FEFF is left out wherever it stands, not just at the start, unlike in decodeUtf16.
        if (out && s.value != byteOrderMark) out->push_back(s.value);
        i += s.length;
    }
}

}  // namespace

size_t wellFormedUtf8Length(const uint8_t* p, size_t left) {
    if (left == 0) return 0;
    const size_t n = readSequence(p, left).length;
    // An ASCII byte reads as length 1 and so gives 0 here, as does a sequence that left cuts
    // short.
    return n >= 2 ? n : 0;
}

namespace {

inline uint16_t swapped(uint16_t u) { return static_cast<uint16_t>((u << 8) | (u >> 8)); }

// unitAt(i) returns the unit as stored and is called only with i below count, so an empty input
// may come with a null pointer.
template <class UnitAt>
void decodeUtf16(size_t count, UnitAt unitAt, bool unchangedOrder, bool lenient, std::vector<uint32_t>& out) {
    bool unchanged = unchangedOrder;
    // Only a mark that opens the text tells its byte order. Further on, a
    // U+FEFF is the character itself and a U+FFFE is no character at all:
    // taken as marks they would swap the order of the rest of the text.
    size_t i = 0;
    if (count > 0 && (unitAt(0) == byteOrderMark || unitAt(0) == swapped(byteOrderMark))) {
        // The mark overrules the caller's flag: read as 0xFEFF the units are in order, read as
        // 0xFFFE each one must be swapped.
        unchanged = unitAt(0) == byteOrderMark;
        i = 1;
    }
    for (; i < count; ++i) {
        const uint16_t stored = unitAt(i);
        const uint16_t u = unchanged ? stored : swapped(stored);
        if (u == 0xFFFE) badCode("UTF-16", u, i);
        if (u < 0xD800 || u > 0xDFFF) {
            out.push_back(u);
            continue;
        }
        // A low surrogate may only follow a high one, and that case is consumed further down.
        if (u >= 0xDC00) badCode("UTF-16", u, i);
        if (i + 1 >= count) {
            if (!lenient) throw badUnicodeData("Bad UTF-16 data. Ending sequence is incomplete");
            // In lenient mode the lone high surrogate at the end is dropped and what was decoded
            // before it is kept.
            return;
        }
        ++i;
        const uint16_t second = unchanged ? unitAt(i) : swapped(unitAt(i));
        if (second < 0xDC00 || second > 0xDFFF) badCode("UTF-16", second, i);
        // Each half carries ten bits. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        out.push_back(0x10000u + ((static_cast<uint32_t>(u) & 0x3FF) << 10) + (second & 0x3FFu));
    }
}

template <class Out>
void encodeUtf8Impl(uint32_t cp, Out& out) {
    if (cp < 0x20) {
        if (cp == 0x09 || cp == 0x0A || cp == 0x0D) out.push_back(static_cast<uint8_t>(cp));
        return;
    }
    if (cp < 0x80) {
        out.push_back(static_cast<uint8_t>(cp));
        return;
    }
    if (cp <= 0x9F) {
        out.push_back('?');
        return;
    }
    if (cp == 0xFFFE || cp == 0xFFFF || !isScalarValue(cp)) return;
    // Continuation bytes from the low bits up until what is left fits under
    // the lead byte's prefix; seven bytes (lead 0xFE) above 0x7FFFFFFF.
    uint8_t tail[7];
    int n = 0;
    uint32_t rest = cp;
    uint32_t leadRoom = 0x1F;  // value bits a lead byte can hold with n continuation bytes
    uint8_t prefix = 0xC0;
    // Each round that leaves too much for the lead byte halves its room and lengthens its prefix.
    // For U+20AC the first round stores AC and leaves 0x82, above 0x1F, so the prefix becomes E0;
    // the second stores 82 and leaves 2, which fits. The bytes go out as E2 82 AC.
    do {
        tail[n++] = static_cast<uint8_t>(0x80 | (rest & 0x3F));
        rest >>= 6;
        if (rest <= leadRoom) break;
        leadRoom >>= 1;
        prefix = static_cast<uint8_t>(0x80 | (prefix >> 1));
    } while (n < 6);
    out.push_back(static_cast<uint8_t>(prefix | rest));
    while (n > 0) out.push_back(tail[--n]);
}

}  // namespace

// With the flag false, 0x20AC is stored as 0xAC20.
void utf16::appendUnit(uint16_t unit, bool unchangedOrder) { push_back(unchangedOrder ? unit : swapped(unit)); }

void utf32::assignUtf8(const uint8_t* bytes, size_t length, bool lenient) {
    std::vector<uint32_t> result;
    result.reserve(length);
    decodeUtf8(bytes, length, lenient, &result);
    static_cast<std::vector<uint32_t>&>(*this).swap(result);
}
// A null pointer is read as empty text, so the target ends up empty.
void utf32::assignUtf8(const char* s, bool lenient) {
    assignUtf8(reinterpret_cast<const uint8_t*>(s ? s : ""), s ? std::strlen(s) : 0, lenient);
}
void utf32::assignUtf8(const utf8& text, bool lenient) { assignUtf8(text.data(), text.size(), lenient); }
void utf32::assignUtf8(const std::string& text, bool lenient) {
    assignUtf8(reinterpret_cast<const uint8_t*>(text.data()), text.size(), lenient);
}

// Runs the same decoder without storing anything, so it accepts exactly what assignUtf8 accepts.
void utf8::validate(bool lenient) const { decodeUtf8(data(), size(), lenient, nullptr); }

void utf32::assignUtf16(const uint16_t* units, size_t count, bool unchangedOrder, bool lenient) {
    std::vector<uint32_t> result;
    result.reserve(count);
    decodeUtf16(count, [units](size_t i) { return units[i]; }, unchangedOrder, lenient, result);
    static_cast<std::vector<uint32_t>&>(*this).swap(result);
}
// Stops at the first zero unit; null gives an empty result.
void utf32::assignUtf16(const uint16_t* units, bool unchangedOrder, bool lenient) {
    size_t n = 0;
    if (units)
        while (units[n]) ++n;
    assignUtf16(units, n, unchangedOrder, lenient);
}
// unitCount counts units, so twice as many bytes must be readable.
void utf32::assignUtf16(const uint8_t* bytes, size_t unitCount, bool unchangedOrder, bool lenient) {
    std::vector<uint32_t> result;
    result.reserve(unitCount);
    // memcpy: the bytes need not be aligned for 16-bit reads.
    decodeUtf16(
        unitCount,
        [bytes](size_t i) {
            uint16_t u;
            std::memcpy(&u, bytes + 2 * i, 2);
            return u;
        },
        unchangedOrder, lenient, result);
    static_cast<std::vector<uint32_t>&>(*this).swap(result);
}
void utf32::assignUtf16(const utf16& units, bool unchangedOrder, bool lenient) {
    assignUtf16(units.data(), units.size(), unchangedOrder, lenient);
}

void utf32::assignUtf8OrLatin1(const uint8_t* bytes, size_t length) {
    std::vector<uint32_t> result;
    result.reserve(length);
    for (size_t i = 0; i < length;) {
        const sequence s = readSequence(bytes + i, length - i);
        if (s.length == 0) {
            // Advances by one byte only, so the next byte gets its own chance to start a sequence.
            // C3 A9 becomes U+00E9, and so does a lone E9.
            result.push_back(bytes[i++]);
            continue;
        }
        if (s.value != byteOrderMark) result.push_back(s.value);
        i += s.length;
    }
    static_cast<std::vector<uint32_t>&>(*this).swap(result);
}

// Latin-1 values equal the first 256 code points, so widening each byte is the whole conversion
// and no input can fail.
void utf32::assignLatin1(const uint8_t* bytes, size_t length) { assign(bytes, bytes + length); }
void utf32::assignLatin1(const char* s) {
    clear();
    appendLatin1(s);
}
void utf32::assignLatin1(const std::string& text) {
    assignLatin1(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}
void utf32::appendLatin1(const char* s) {
    if (!s) return;
    for (; *s; ++s) push_back(static_cast<uint8_t>(*s));
}

utf8 cutAtCharBoundary(const utf8& text, size_t maxBytes) {
    if (text.size() <= maxBytes) return text;
    // text[cut] is the first byte left out; while it is a continuation byte the cut lies inside a
    // sequence. For 61 E2 82 AC and a limit of 3 the cut moves from 3 to 1, leaving just 61.
    size_t cut = maxBytes;
    // A sequence has at most three continuation bytes.
    for (int back = 0; back < 3 && cut > 0 && (text[cut] & 0xC0) == 0x80; ++back) --cut;
    // Still on a continuation byte after stepping back: this is not UTF-8, so the limit itself
    // applies.
    if ((text[cut] & 0xC0) == 0x80) cut = maxBytes;
    return text.substr(0, cut);
}

void encodeUtf8(uint32_t codePoint, utf8& out) { encodeUtf8Impl(codePoint, out); }
void encodeUtf8(uint32_t codePoint, std::string& out) { encodeUtf8Impl(codePoint, out); }

void utf32::toUtf8(utf8& out, bool bom) const {
    out.clear();
    out.reserve(size());
    // Written as the bytes EF BB BF.
    if (bom) encodeUtf8(byteOrderMark, out);
    for (uint32_t cp : *this) encodeUtf8(cp, out);
}
void utf32::toUtf8(std::string& out, bool bom) const {
    out.clear();
    out.reserve(size());
    if (bom) encodeUtf8(byteOrderMark, out);
    for (uint32_t cp : *this) encodeUtf8(cp, out);
}
utf8 utf32::toUtf8(bool bom) const {
    utf8 out;
    toUtf8(out, bom);
    return out;
}

void utf32::toUtf16(utf16& out, bool bom, bool unchangedOrder) const {
    // Built aside, so out keeps its old content when a code point is refused below.
    utf16 result;
    result.reserve(size() + (bom ? 1 : 0));
    if (bom) result.appendUnit(0xFEFF, unchangedOrder);
    for (uint32_t cp : *this) {
        if (!isScalarValue(cp))
            throw badUnicodeData("Bad code point (" + stringUtil::tohex(cp) + ") for UTF-16");
        if (cp <= 0xFFFF) {
            result.appendUnit(static_cast<uint16_t>(cp), unchangedOrder);
        } else {
            // Splits the offset above 0x10000 into two halves of ten bits: U+1F600 gives 0xF600,
            // hence D83D and DE00.
            const uint32_t v = cp - 0x10000;
            result.appendUnit(static_cast<uint16_t>(0xD800 + ((v >> 10) & 0x3FF)), unchangedOrder);
            result.appendUnit(static_cast<uint16_t>(0xDC00 + (v & 0x3FF)), unchangedOrder);
        }
    }
    out.swap(result);
}
utf16 utf32::toUtf16(bool bom, bool unchangedOrder) const {
    utf16 out;
    toUtf16(out, bom, unchangedOrder);
    return out;
}

utf32 utf32::substr(size_t pos, size_t n) const {
    // A start past the end yields an empty result, where utf8::substr would throw.
    if (pos >= size()) return utf32();
    const size_t len = std::min(n, size() - pos);
    return utf32(begin() + static_cast<std::ptrdiff_t>(pos), begin() + static_cast<std::ptrdiff_t>(pos + len));
}

// Valid text gives one output byte per code point, so the two bytes C3 A9 become a single '?' or,
// with latin1, E9. The fallback for other text works byte by byte.
std::string utf8::toANSI(bool latin1) const {
    std::string out;
    try {
        utf32 cps;
        cps.assignUtf8(*this);
        out.reserve(cps.size());
        for (uint32_t cp : cps) out.push_back(latin1 || cp < 0x80 ? static_cast<char>(cp & 0xFF) : '?');
        return out;
    } catch (...) {
        // Not UTF-8: the raw bytes under the same rule.
        out = toStdString();
        if (!latin1)
            for (char& c : out)
                if (static_cast<uint8_t>(c) >= 0x80) c = '?';
        return out;
    }
}

int utf8::toInt() const {
    errno = 0;
    // Parsing stops at the first byte that is no digit, so "12abc" gives 12. strtol limits huge
    // numbers to the range of long, and the tests below narrow that to int.
    const long v = std::strtol(c_str(), nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

}  // namespace uniString
