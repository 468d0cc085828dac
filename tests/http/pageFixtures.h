#pragma once
// Texts a hostile source can send, for the page and document tests.

#include <memory>
#include <string>

#include "base/unicode.h"
#include "base/xmlNode.h"

namespace pageFixtures {

inline const char* const hostileTexts[] = {
    "<script>window.__x=1</script>",
    "&'\"",
    "a\x01" "b",
    "line\r\nInjected: 1",
    "latin \xFF byte",
    "javascript:window.__x=1//http://a",
    "x//irc://a",
    "back\\slash/\"quote\"",
};

// Names as a source may spell them, and as every playlist and page shows
// them (no markup in them, so escaping changes nothing).
struct nameSpelling {
    const char* what;
    const char* name;
    const char* shown;
};
inline const nameSpelling nameSpellings[] = {
    {"a byte that is no UTF-8 reads as Latin-1", "caf\xE9 \xFF", "caf\xC3\xA9 \xC3\xBF"},
    {"a cut UTF-8 sequence reads as Latin-1", "a\xC3", "a\xC3\x83"},
    {"DEL is dropped", "a\x7F" "b", "ab"},
    {"well-formed UTF-8 stays", "\xE2\x82\xAC \xF0\x9F\x98\x80", "\xE2\x82\xAC \xF0\x9F\x98\x80"},
};

// True when every byte belongs to well-formed UTF-8.
inline bool validUtf8(const std::string& text) {
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    for (size_t i = 0; i < text.size();) {
        const size_t n = p[i] < 0x80 ? 1 : uniString::wellFormedUtf8Length(p + i, text.size() - i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

// True when expat reads the document as well-formed XML.
inline bool wellFormedXml(const std::string& doc) {
    try {
        std::unique_ptr<xmlNode> root(xmlNode::parse(doc));
        return root != nullptr;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace pageFixtures
