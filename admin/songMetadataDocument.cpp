/*
 * Turns a song metadata document into the fragments the statistics documents embed. The parse step
 * builds a node tree and finds the first element named metadata in it; the two writers then walk
 * that element's children and build fresh text from the nodes. The metadata pointer leads into the
 * tree that root owns, so the parsed value must be kept for as long as the pointer is used. Both
 * writers take null, so an empty document, a failed parse and a missing element need no special
 * handling before them.
 */
#include "admin/songMetadataDocument.h"

#include <exception>

#include "base/stringUtil.h"
#include "base/xmlEscape.h"
#include "http/statsDocument.h"

using uniString::utf8;

namespace songMetadataDocument {

namespace {

// Depth first, so the element found is the one whose start tag comes first.
const xmlNode* firstNamed(const xmlNode* node, const char* name) {
    if (node->name == name) return node;
    for (const xmlNode* child : node->children)
        if (const xmlNode* found = firstNamed(child, name)) return found;
    return nullptr;
}

bool isNamespaceDeclaration(const std::string& attribute) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test:
    // "xmlns:a" passes, "a:xmlns:" does not.
    return attribute == "xmlns" || attribute.rfind("xmlns:", 0) == 0;
}

// The namespace declarations in force at node, nearest first, so that a
// prefixed element keeps its meaning once taken out of its document.
xmlNode::attributeList declarationsInForce(const xmlNode* node) {
    xmlNode::attributeList out;
    for (; node; node = node->parent)
        for (const auto& attribute : node->attributes) {
            if (!isNamespaceDeclaration(attribute.first)) continue;
            bool shadowed = false;
            // The walk goes outwards, so a name already held came from a nearer element and hides
            // this one.
            for (const auto& have : out) shadowed = shadowed || have.first == attribute.first;
            if (!shadowed) out.push_back(attribute);
        }
    return out;
}

void appendAttribute(utf8& out, const std::string& name, const std::string& value) {
    out += " " + name + "=\"" + escapeXML(value) + "\"";
}

// Recursion is bounded by xmlNode::maxDepth: deeper documents do not parse.
void appendElement(utf8& out, const xmlNode& node, const xmlNode::attributeList& inherited) {
    out += "<" + node.name;
    for (const auto& [name, value] : node.attributes) appendAttribute(out, name, value);
    // An element's own declaration wins over an inherited one; writing both would repeat an
    // attribute, which XML forbids.
    for (const auto& [name, value] : inherited)
        if (node.findAttribute(name) == node.attributes.end()) appendAttribute(out, name, value);
    out += ">";
    out += escapeXML(node.text);
    // Descendants get an empty list, since the outermost element already carries the inherited
    // declarations for them.
    for (const xmlNode* child : node.children) appendElement(out, *child, {});
    out += "</" + node.name + ">";
}

utf8 jsonKey(const std::string& name, const std::string& suffix) {
    return statsDocument::jsonString(stringUtil::toLower(name) + suffix);
}

utf8 jsonValue(const xmlNode& node) {
    if (node.children.empty()) return statsDocument::jsonString(node.text);
    utf8 out = "[";
    bool first = true;
    for (const xmlNode* child : node.children) {
        if (!first) out += ",";
        first = false;
        // One object per child keeps repeated names apart: two Artist children with seq 1 and 2
        // give [{"artist1":"A"},{"artist2":"B"}].
        out += "{" + jsonKey(child->name, child->attribute("seq", "")) + ":" + jsonValue(*child) + "}";
    }
    out += "]";
    return out;
}

}  // namespace

parsed parse(const utf8& document) {
    parsed p;
    if (document.empty()) return p;
    try {
        p.root.reset(xmlNode::parse(document));
    } catch (const std::exception& e) {
        // Here root and metadata stay null. An empty document gives the same nulls, but with no
        // error text.
        p.error = e.what();
        return p;
    }
    if (p.root) p.metadata = firstNamed(p.root.get(), "metadata");
    return p;
}

utf8 toXML(const xmlNode* metadata) {
    utf8 out;
    if (!metadata) return out;
    const xmlNode::attributeList inherited = declarationsInForce(metadata);
    for (const xmlNode* child : metadata->children) appendElement(out, *child, inherited);
    return out;
}

utf8 toJSON(const xmlNode* metadata) {
    utf8 out = "{";
    if (metadata) {
        bool first = true;
        for (const xmlNode* child : metadata->children) {
            if (!first) out += ",";
            first = false;
            out += jsonKey(child->name, "") + ":" + jsonValue(*child);
        }
    }
    out += "}";
    return out;
}

}  // namespace songMetadataDocument
