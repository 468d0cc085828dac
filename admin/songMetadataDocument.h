#pragma once
// The metadata document a v2 source sent, as the statistics documents show
// it. It is parsed and written back, never copied through: whatever a source
// sends, the statistics document stays well-formed and carries no markup of
// the source's own making.

#include <memory>
#include <string>

#include "base/uniString.h"
#include "base/xmlNode.h"

namespace songMetadataDocument {

struct parsed {
    std::unique_ptr<xmlNode> root;
    const xmlNode* metadata = nullptr;  // the first metadata element, null when there is none
    std::string error;                  // why the document did not parse
};

parsed parse(const uniString::utf8& document);

// The children of the metadata element as XML elements, every text and
// attribute value escaped; empty for a null element.
uniString::utf8 toXML(const xmlNode* metadata);

// The members of one JSON object, "{}" for a null element. A child without
// children of its own gives "lower-cased name":"text"; one with children
// gives an array of one-member objects, one per child, each keyed by the
// child's lower-cased name followed by its seq attribute and valued by the
// same rule again, however deep the document goes.
uniString::utf8 toJSON(const xmlNode* metadata);

}  // namespace songMetadataDocument
