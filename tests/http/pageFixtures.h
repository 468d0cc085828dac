#pragma once
// Texts a hostile source can send, for the page and document tests.

#include <memory>
#include <string>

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
