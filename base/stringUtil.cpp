/*
 * Converts, classifies, trims, splits, joins and encodes text, mostly in pairs for std::string and
 * uniString::utf8. Where both forms exist, they share one implementation: a template for trimming,
 * or a round trip through std::string for lower-casing and splitting. The work is done byte by
 * byte, and the case and token rules cover ASCII only, so bytes of multi-byte UTF-8 characters
 * pass through them unchanged. Nothing is kept between calls, and results are returned as new
 * strings.
 */
#include "base/stringUtil.h"

#include <cctype>
#include <cstring>
#include <sstream>

#include "base/unicode.h"

void throwRuntimeError(const std::string& text) { throw std::runtime_error(text); }
void throwRuntimeError(const uniString::utf8& text) { throw std::runtime_error(text.toStdString()); }
void throwTaggedError(const std::string& text) { throw tagged_error(text); }

namespace stringUtil {

std::string tos(int v) { return std::to_string(v); }
std::string tos(unsigned int v) { return std::to_string(v); }
std::string tos(long v) { return std::to_string(v); }
std::string tos(unsigned long v) { return std::to_string(v); }
std::string tos(long long v) { return std::to_string(v); }
std::string tos(unsigned long long v) { return std::to_string(v); }
std::string tos(unsigned short v) { return std::to_string(v); }
std::string tos(bool v) { return v ? "1" : "0"; }
// The stream's default format gives six significant digits and no trailing zeros: 0.5 becomes
// "0.5" and 1234567.0 becomes "1.23457e+06". std::to_string would print six decimals instead.
std::string tos(double v) {
    std::ostringstream o;
    o << v;
    return o.str();
}
uniString::utf8 tosUtf8(int v) { return uniString::utf8(std::to_string(v)); }

std::string tohex(unsigned int v) {
    static const char digits[] = "0123456789abcdef";
    // The loop below runs zero times for 0 and would return an empty text.
    if (v == 0) return "0";
    std::string r;
    while (v) {
        // Digits come out lowest first, so each goes to the front: 0x1a3 builds "3", "a3", "1a3".
        // There is no prefix and no zero padding.
        r.insert(r.begin(), digits[v & 0xF]);
        v >>= 4;
    }
    return r;
}
std::string tohex(unsigned short v) { return tohex(static_cast<unsigned int>(v)); }

std::string eol() { return "\n"; }

bool isSpaceChar(unsigned int c) {
    // Bytes of multi-byte UTF-8 characters have this bit set. Rejecting them before isspace keeps
    // a locale that counts, say, 0xA0 as a space from cutting a character in half.
    if (c & 0x80) return false;
    return std::isspace(static_cast<int>(c & 0xFF)) != 0;
}

bool isTokenChar(unsigned char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    // strchr also finds the terminating zero of its string, so without the first test a zero byte
    // would count as a token character.
    return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

namespace {
// Moves b and e inwards over the bytes pred accepts, then copies what lies between. The cast hands
// pred a value from 0 to 255 even where char is signed. If every byte is accepted, the left loop
// stops at b == e, the right one does not run, and the result is empty.
template <class S>
S stripImpl(const S& text, bytePredicate pred, bool left, bool right) {
    if (text.empty()) return text;
    size_t b = 0, e = text.size();
    if (left)
        while (b < e && pred(static_cast<uint8_t>(text[b]))) ++b;
    if (right)
        while (e > b && pred(static_cast<uint8_t>(text[e - 1]))) --e;
    return text.substr(b, e - b);
}
}  // namespace

uniString::utf8 stripString(const uniString::utf8& text, bytePredicate pred, bool left, bool right) {
    return stripImpl(text, pred, left, right);
}
std::string stripString(const std::string& text, bytePredicate pred, bool left, bool right) {
    return stripImpl(text, pred, left, right);
}
uniString::utf8 stripWhitespace(const uniString::utf8& text) { return stripString(text, isSpaceChar, true, true); }
std::string stripWhitespace(const std::string& text) { return stripString(text, isSpaceChar, true, true); }

uniString::utf8 withoutControlBytes(const uniString::utf8& text) {
    uniString::utf8 out;
    out.reserve(text.size());
    // Bytes from 0x80 up are kept as they are, valid UTF-8 or not; printableText is the one that
    // repairs them.
    for (uint8_t c : text)
        if (c >= 0x20 && c != 0x7F) out.push_back(c);
    return out;
}

uniString::utf8 printableText(const uniString::utf8& text) {
    uniString::utf8 out;
    // Only a starting size: each stray byte grows to two, so the result can be longer than the
    // input.
    out.reserve(text.size());
    const uint8_t* p = text.data();
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        const uint8_t b = p[i];
        if (b < 0x80) {
            if (b >= 0x20 && b != 0x7F) out.push_back(b);
            ++i;
            continue;
        }
        // The length passed is what is left of the text, so a sequence cut off at the end is
        // judged by the bytes really there. A result of 0 must not reach the append branch,
        // because i would then stand still.
        const size_t len = uniString::wellFormedUtf8Length(p + i, n - i);
        if (len) {
            out.append(p + i, len);
            i += len;
            continue;
        }
        // Writes the byte as the two-byte UTF-8 form of the code point with the same number: a
        // lone 0xE9 gives 0xC3 0xA9. Only this one byte is consumed, so the next may still begin a
        // good sequence.
        out.push_back(static_cast<uint8_t>(0xC0 | (b >> 6)));
        out.push_back(static_cast<uint8_t>(0x80 | (b & 0x3F)));
        ++i;
    }
    return out;
}

std::string toLower(const std::string& text) {
    std::string r(text);
    for (char& c : r)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return r;
}
uniString::utf8 toLower(const uniString::utf8& text) { return uniString::utf8(toLower(text.toStdString())); }
uniString::utf8 toUpper(const uniString::utf8& text) {
    std::string r(text.toStdString());
    for (char& c : r)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return uniString::utf8(std::move(r));
}

bool equalsIgnoreCase(const uniString::utf8& a, const uniString::utf8& b) {
    // ASCII case mapping never changes the length, so differing sizes settle the answer before any
    // copy is made.
    return a.size() == b.size() && toLower(a) == toLower(b);
}

std::vector<std::string> tokenize(const std::string& text, char separator) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : text) {
        if (c != separator) {
            cur.push_back(c);
        } else {
            // Empty pieces are dropped: "a,,b," split at ',' gives "a" and "b", and a text of
            // separators alone gives an empty list.
            if (!cur.empty()) out.push_back(cur);
            cur.clear();
        }
    }
    // The last piece has no separator after it, so the loop has not stored it yet.
    if (!cur.empty()) out.push_back(cur);
    return out;
}
std::vector<uniString::utf8> tokenize(const uniString::utf8& text, uint8_t separator) {
    std::vector<uniString::utf8> out;
    for (auto& p : tokenize(text.toStdString(), static_cast<char>(separator))) out.emplace_back(p);
    return out;
}

std::string afterLast(const std::string& text, const std::string& separator) {
    if (separator.empty()) return std::string();
    const size_t p = text.rfind(separator[0]);
    return p == std::string::npos ? std::string() : text.substr(p + 1);
}

// Treats characters as a set, not as a substring, and keeps the character found. Returns an empty
// text when none of them occurs. The loop condition compares before it decrements, so the unsigned
// index ends cleanly after position 0.
uniString::utf8 upToLastOf(const uniString::utf8& text, const uniString::utf8& characters) {
    for (size_t i = text.size(); i-- > 0;)
        if (characters.toStdString().find(static_cast<char>(text[i])) != std::string::npos) return text.substr(0, i + 1);
    return uniString::utf8();
}

// Keeps the trailing slash: "music/a.mp3" gives "music/", while "a.mp3" gives an empty text.
uniString::utf8 directoryOf(const uniString::utf8& path) { return upToLastOf(path, "/"); }

uniString::utf8 textBeforeLast(const uniString::utf8& text, const uniString::utf8& separator) {
    if (separator.empty() || separator.size() > text.size()) return text;
    const size_t p = text.rfind(separator);
    return p == uniString::utf8::npos ? text : text.substr(0, p);
}

uniString::utf8 replaceAll(const uniString::utf8& text, const uniString::utf8& what, const uniString::utf8& with) {
    // An empty what counts as not found; otherwise it could match at every position without from
    // moving on.
    size_t at = what.empty() ? uniString::utf8::npos : text.find(what);
    if (at == uniString::utf8::npos) return text;
    uniString::utf8 out;
    size_t from = 0;
    for (; at != uniString::utf8::npos; at = text.find(what, from)) {
        out += text.substr(from, at - from) + with;
        // Searching resumes in the source text behind the match, so replacements are not searched
        // again: "aaa" with "aa" replaced by "a" gives "aa".
        from = at + what.size();
    }
    return out + text.substr(from);
}

}  // namespace stringUtil

// Collects the input in acc and emits a character for every six bits; bits counts those not yet
// written. At most 4 are left over before a byte is added, so what shifts out of the top of acc
// has already been written. An empty range gives an empty text.
uniString::utf8 base64Encode(const uint8_t* begin, const uint8_t* end) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    for (const uint8_t* p = begin; p != end; ++p) {
        acc = (acc << 8) | *p;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out.push_back(alphabet[(acc >> bits) & 0x3F]);
        }
    }
    // One byte over leaves 2 bits, two bytes over leave 4; they are filled with zero bits to make
    // a last character, and '=' brings the group to four. The single byte 0x4D gives 19 ('T') in
    // the loop, then 1 << 4 = 16 ('Q'), so "TQ==".
    if (bits == 2) {
        out.push_back(alphabet[(acc & 0x3) << 4]);
        out += "==";
    } else if (bits == 4) {
        out.push_back(alphabet[(acc & 0xF) << 2]);
        out += "=";
    }
    return uniString::utf8(std::move(out));
}

uniString::utf8 base64Encode(const uniString::utf8& bytes) { return base64Encode(bytes.begin(), bytes.end()); }
