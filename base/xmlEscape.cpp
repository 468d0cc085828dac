/*
 * Replaces the characters XML gives a meaning of its own, from one five-entry table that is
 * widened once per code unit size. The UTF-8 member also walks the byte sequences and converts or
 * drops what XML cannot carry, while the wider versions look up one unit at a time. The numeric
 * variant works on single bytes and yields plain ASCII. None recognises text that is already
 * escaped, so "&amp;" becomes "&amp;amp;" on a second pass and a caller must escape exactly once.
 */
#include "base/xmlEscape.h"

#include <map>

#include "base/unicode.h"

namespace {

// Function-local statics: they exist before any other static initialiser can
// ask for them, whatever the link order.
const std::map<char, std::string>& gXmlEntities() {
    static const std::map<char, std::string> m{
        {'<', "&lt;"}, {'>', "&gt;"}, {'&', "&amp;"}, {'\'', "&apos;"}, {'"', "&quot;"}};
    return m;
}

// The keys are ASCII, so the cast keeps their value in each unit width, and the iterator pair
// copies an entity character by character into units of the target type.
template <class Unit, class Text>
std::map<Unit, Text> widened() {
    std::map<Unit, Text> m;
    for (const auto& [c, entity] : gXmlEntities()) m.emplace(static_cast<Unit>(c), Text(entity.begin(), entity.end()));
    return m;
}

const std::map<unsigned char, uniString::utf8>& gXmlEntitiesUtf8() {
    static const auto m = widened<unsigned char, uniString::utf8>();
    return m;
}
const std::map<uint16_t, uniString::utf16>& gXmlEntitiesUtf16() {
    static const auto m = widened<uint16_t, uniString::utf16>();
    return m;
}
const std::map<uint32_t, uniString::utf32>& gXmlEntitiesUtf32() {
    static const auto m = widened<uint32_t, uniString::utf32>();
    return m;
}

// A surrogate half never equals one of the ASCII keys, so UTF-16 pairs pass through intact.
template <class Text, class Map>
Text escapeWith(const Text& in, const Map& entities) {
    Text out;
    out.reserve(in.size());
    for (auto unit : in) {
        const auto it = entities.find(unit);
        if (it == entities.end())
            out.push_back(unit);
        else
            out.insert(out.end(), it->second.begin(), it->second.end());
    }
    return out;
}

}  // namespace

uniString::utf8 escapeXML(const uniString::utf8& text) { return text.escapeXML(); }

// Works by byte, not by character: the two UTF-8 bytes C3 A9 come out as "&#195;&#169;".
std::string escapeXMLNumeric(const uniString::utf8& text) {
    const auto& entities = gXmlEntities();
    std::string out;
    out.reserve(text.size());
    for (uint8_t b : text) {
        const bool control = (b >= 0x01 && b <= 0x08) || b == 0x0B || b == 0x0C || (b >= 0x0E && b <= 0x1F);
        if (control || b >= 0x80) {
            out += "&#" + std::to_string(b) + ";";
            continue;
        }
        const auto it = entities.find(static_cast<char>(b));
        if (it == entities.end())
            out.push_back(static_cast<char>(b));
        else
            out += it->second;
    }
    return out;
}

namespace uniString {

utf8 utf8::escapeXML() const {
    utf8 out;
    out.reserve(size());
    const auto& entities = gXmlEntitiesUtf8();
    const uint8_t* p = data();
    const size_t n = size();
    for (size_t i = 0; i < n;) {
        const uint8_t b = p[i];
        if (b < 0x80) {
            ++i;
            // XML 1.0 cannot carry these, not even as references.
            if (b < 0x20 && b != 0x09 && b != 0x0A && b != 0x0D) continue;
            const auto it = entities.find(b);
            if (it == entities.end())
                out.push_back(b);
            else
                out.append(it->second);
            continue;
        }
        const size_t len = wellFormedUtf8Length(p + i, n - i);
        if (len == 0) {
            // Not UTF-8: a Latin-1 text, as the JSON escaping reads it.
            out.push_back(static_cast<uint8_t>(0xC0 | (b >> 6)));
            // Byte E9 gives C3 A9: its top two bits go into the first byte, its low six into the
            // second. One byte is consumed, so what follows is tested afresh.
            out.push_back(static_cast<uint8_t>(0x80 | (b & 0x3F)));
            ++i;
            continue;
        }
        // U+FFFE and U+FFFF (EF BF BE, EF BF BF) are no XML characters either.
        const bool nonCharacter = len == 3 && b == 0xEF && p[i + 1] == 0xBF && (p[i + 2] == 0xBE || p[i + 2] == 0xBF);
        if (!nonCharacter) out.append(p + i, len);
        // A dropped character is stepped over whole, or its trailing bytes would be read as
        // Latin-1.
        i += len;
    }
    return out;
}

utf16 utf16::escapeXML() const { return escapeWith(*this, gXmlEntitiesUtf16()); }
utf32 utf32::escapeXML() const { return escapeWith(*this, gXmlEntitiesUtf32()); }

}  // namespace uniString
