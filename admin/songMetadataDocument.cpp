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

// Recursion is bounded by xmlNode::maxDepth: deeper documents do not parse.
void appendElement(utf8& out, const xmlNode& node) {
    out += "<" + node.name;
    for (const auto& [name, value] : node.attributes) out += " " + name + "=\"" + escapeXML(value) + "\"";
    out += ">";
    out += escapeXML(node.text);
    for (const xmlNode* child : node.children) appendElement(out, *child);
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
        p.error = e.what();
        return p;
    }
    if (p.root) p.metadata = firstNamed(p.root.get(), "metadata");
    return p;
}

utf8 toXML(const xmlNode* metadata) {
    utf8 out;
    if (!metadata) return out;
    for (const xmlNode* child : metadata->children) appendElement(out, *child);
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
