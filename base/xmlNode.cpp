/*
 * Turns expat's callbacks into a tree of elements, then searches, edits and prints that tree.
 * While parsing, a state record on the stack of parse tracks the innermost open element: start
 * tags add a child below it and descend, character data collects in it, end tags trim its text and
 * climb back. The root owns everything beneath it, so deleting the root frees the tree, on a
 * failed parse as well. Searches return pointers into the tree, which stay valid only while the
 * node found is not removed.
 */
#include "base/xmlNode.h"

#include <expat.h>

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "base/stringUtil.h"
#include "base/xmlEscape.h"

// What the parser's user data points at while a document is read.
struct xmlParseState {
    // The innermost open element. Null before the first start tag, and left on the root after its
    // end tag so that parse can still reach the tree.
    xmlNode* current = nullptr;
    int depth = 0;
    bool tooDeep = false;
    int tooDeepLine = 0;

    static xmlParseState& of(void* parser) {
        return *static_cast<xmlParseState*>(XML_GetUserData(static_cast<XML_Parser>(parser)));
    }
};

// Does not unlink the node from its parent. A node that sits in a tree must go through
// removeChild, or through detachChild first, or the parent keeps a dangling pointer.
xmlNode::~xmlNode() {
    // Iterative, so that however a tree was built its destruction needs no
    // stack in proportion to its depth.
    std::vector<xmlNode*> pending(children.begin(), children.end());
    children.clear();
    while (!pending.empty()) {
        xmlNode* n = pending.back();
        pending.pop_back();
        pending.insert(pending.end(), n->children.begin(), n->children.end());
        // Emptied before the delete, so the nested destructor finds no children and returns
        // without recursing.
        n->children.clear();
        delete n;
    }
}

void xmlNode::onStartElement(void* parser, const char* elementName, const char** attrs) {
    xmlParseState& st = xmlParseState::of(parser);
    if (st.tooDeep) return;
    // depth counts the elements already open, so 256 nested ones pass and the start tag of the
    // 257th is refused.
    if (st.depth >= maxDepth) {
        st.tooDeep = true;
        st.tooDeepLine = static_cast<int>(XML_GetCurrentLineNumber(static_cast<XML_Parser>(parser)));
        // XML_FALSE makes the stop final, and XML_Parse then reports an error. Expat may still
        // deliver a few callbacks after it, hence the tooDeep test at the head of each handler.
        XML_StopParser(static_cast<XML_Parser>(parser), XML_FALSE);
        return;
    }
    auto* node = new xmlNode(elementName);
    if (st.current) {
        node->preserveSpace = st.current->preserveSpace;
        st.current->appendChild(node);
    }
    // The count covers names and values, so two attributes give 4. Expat puts attributes defaulted
    // by a DTD after the specified ones, and the bound leaves them out.
    const int specified = XML_GetSpecifiedAttributeCount(static_cast<XML_Parser>(parser));
    for (int i = 0; i + 1 < specified; i += 2) {
        node->attributes.emplace_back(attrs[i], attrs[i + 1]);
        // A value other than "preserve" switches off what was inherited from the parent.
        if (node->attributes.back().first == "xml:space") node->preserveSpace = node->attributes.back().second == "preserve";
    }
    st.current = node;
    ++st.depth;
}

void xmlNode::onEndElement(void* parser, const char*) {
    xmlParseState& st = xmlParseState::of(parser);
    if (st.tooDeep || !st.current) return;
    xmlNode* n = st.current;
    // Trimming waits for the end tag because expat may deliver one text in several pieces;
    // trimming "a " and "b" separately would join them as "ab".
    if (!n->preserveSpace) n->text = stringUtil::stripString(n->text, stringUtil::isSpaceChar, true, true);
    --st.depth;
    if (n->parent) st.current = n->parent;
}

void xmlNode::onCharacterData(void* parser, const char* data, int length) {
    xmlParseState& st = xmlParseState::of(parser);
    if (st.tooDeep || !st.current) return;
    st.current->text.append(data, static_cast<size_t>(length));
}

void xmlNode::onStartCdata(void* parser) {
    xmlParseState& st = xmlParseState::of(parser);
    if (st.tooDeep || !st.current) return;
    // Holds for the element's whole text, not just the CDATA part, and children started later
    // inherit it.
    st.current->preserveSpace = true;
}

xmlNode* xmlNode::parse(const char* buffer, size_t length) {
    XML_Parser parser = XML_ParserCreate(nullptr);
    if (!parser) throwRuntimeError(std::string("[XML] Could not create parser"));
    xmlParseState st;
    // Handlers receive the parser instead of the user data, since they need it to stop, count
    // attributes and read line numbers; xmlParseState::of gets back to the state.
    XML_UseParserAsHandlerArg(parser);
    XML_SetElementHandler(parser, &xmlNode::onStartElement, &xmlNode::onEndElement);
    XML_SetCharacterDataHandler(parser, &xmlNode::onCharacterData);
    XML_SetUserData(parser, &st);
    XML_SetStartCdataSectionHandler(parser, &xmlNode::onStartCdata);

    // XML_Parse takes an int length; larger inputs go in pieces.
    constexpr size_t maxPiece = 1u << 30;
    bool ok = true;
    size_t done = 0;
    // Runs at least once, so an empty input still reaches expat as a final piece and is reported
    // as an error. An input of 2.5 GiB takes three calls, with only the third marked last.
    do {
        const size_t n = length - done < maxPiece ? length - done : maxPiece;
        const bool last = done + n == length;
        ok = XML_Parse(parser, buffer ? buffer + done : "", static_cast<int>(n), last ? 1 : 0) == XML_STATUS_OK;
        done += n;
    } while (ok && done < length);

    xmlNode* root = st.current;
    while (root && root->parent) root = root->parent;
    if (ok && !st.tooDeep) {
        XML_ParserFree(parser);
        return root;
    }
    // The message is built before XML_ParserFree, as the error code and line are read from the
    // parser. A depth stop has its own text because expat would only report an aborted parse.
    std::string error;
    if (st.tooDeep)
        error = "[XML] elements nested deeper than " + stringUtil::tos(maxDepth) + " levels at line " +
                stringUtil::tos(st.tooDeepLine);
    else
        error = std::string("[XML] ") + XML_ErrorString(XML_GetErrorCode(parser)) + " at line " +
                stringUtil::tos(static_cast<unsigned long>(XML_GetCurrentLineNumber(parser)));
    delete root;
    XML_ParserFree(parser);
    throwRuntimeError(error);
}

xmlNode* xmlNode::parse(const uniString::utf8& document) {
    return parse(reinterpret_cast<const char*>(document.data()), document.size());
}
xmlNode* xmlNode::parse(const std::string& document) { return parse(document.data(), document.size()); }

namespace {

// Walks the path pieces from start; null when a step leads nowhere.
xmlNode* walk(xmlNode* node, const std::vector<std::string>& pieces, size_t count) {
    for (size_t i = 0; i < count && node; ++i) {
        const std::string step = stringUtil::stripString(pieces[i], stringUtil::isSpaceChar, true, true);
        if (step.empty() || step == ".") continue;
        if (step == "..") {
            // Above the root this becomes null, which ends the loop and makes the search fail.
            node = node->parent;
            continue;
        }
        xmlNode* next = nullptr;
        // The first child of that name is taken for good. With two "a" children of which only the
        // second holds "b", the path "a/b" finds nothing.
        for (xmlNode* c : node->children)
            if (c->name == step) {
                next = c;
                break;
            }
        node = next;
    }
    return node;
}

// Resolves the leading "/" and the root name; false when the path names nothing.
bool startOfPath(const xmlNode*& start, const std::string& path, std::vector<std::string>& pieces) {
    if (path.empty() || !start) return false;
    pieces = stringUtil::tokenize(path, '/');
    if (path[0] == '/') {
        while (start->parent) start = start->parent;
        // For a root named "yp", "/yp/resp" leaves just "resp" to walk, and "/" alone leaves no
        // pieces and so means the root itself.
        if (!pieces.empty()) {
            if (pieces.front() != start->name) return false;
            pieces.erase(pieces.begin());
        }
    }
    return true;
}

}  // namespace

xmlNode* xmlNode::findNode(const xmlNode* start, const std::string& path) {
    std::vector<std::string> pieces;
    if (!startOfPath(start, path, pieces)) return nullptr;
    return walk(const_cast<xmlNode*>(start), pieces, pieces.size());
}

std::list<xmlNode*> xmlNode::findNodes(const xmlNode* start, const std::string& path) {
    std::list<xmlNode*> out;
    std::vector<std::string> pieces;
    if (!startOfPath(start, path, pieces) || pieces.empty()) return out;
    const std::string& last = pieces.back();
    // Walks all but the last piece, which is then matched against every child instead of just the
    // first.
    const xmlNode* node = walk(const_cast<xmlNode*>(start), pieces, pieces.size() - 1);
    if (!node || last.empty()) return out;
    for (xmlNode* c : node->children)
        if (c->name == last) out.push_back(c);
    return out;
}

uniString::utf8 xmlNode::findNodeText(const xmlNode* start, const std::string& path, const uniString::utf8& def) {
    const xmlNode* n = findNode(start, path);
    return n ? uniString::utf8(n->text) : def;
}

xmlNode::attributeList::iterator xmlNode::findAttribute(const std::string& attrName) {
    for (auto it = attributes.begin(); it != attributes.end(); ++it)
        if (it->first == attrName) return it;
    return attributes.end();
}
xmlNode::attributeList::const_iterator xmlNode::findAttribute(const std::string& attrName) const {
    for (auto it = attributes.begin(); it != attributes.end(); ++it)
        if (it->first == attrName) return it;
    return attributes.end();
}

std::string xmlNode::attribute(const std::string& attrName, const std::string& def) const {
    const auto it = findAttribute(attrName);
    return it == attributes.end() ? def : it->second;
}

std::string xmlNode::attribute(const std::string& attrName) const {
    const auto it = findAttribute(attrName);
    if (it == attributes.end()) throwRuntimeError("attribute " + attrName + " in node " + name + " not found.");
    return it->second;
}

namespace {

// A number and nothing else but surrounding white space.
bool wholeNumber(const std::string& value, const char* end) {
    // strtod and strtol leave end at the start when they convert nothing, as for an empty value.
    // With "12abc" end stops at "a" and the loop refuses it, while "12 " passes.
    if (end == value.c_str()) return false;
    for (; *end; ++end)
        if (!stringUtil::isSpaceChar(static_cast<unsigned char>(*end))) return false;
    return true;
}

}  // namespace

void xmlNode::getAttribute(const std::string& attrName, double& out) const {
    const std::string v = attribute(attrName);
    char* end = nullptr;
    // Cleared first because the conversion sets errno only on a range error and would leave an
    // older ERANGE standing.
    errno = 0;
    const double d = std::strtod(v.c_str(), &end);
    if (!wholeNumber(v, end) || errno == ERANGE)
        throwRuntimeError("attribute " + attrName + " in node " + name + " is not a number.");
    out = d;
}

void xmlNode::getAttribute(const std::string& attrName, int& out) const {
    const std::string v = attribute(attrName);
    char* end = nullptr;
    errno = 0;
    const long l = std::strtol(v.c_str(), &end, 10);
    // Where long has 64 bits, 3000000000 converts without ERANGE, so the int limits are tested
    // too. out is untouched when this throws.
    if (!wholeNumber(v, end) || errno == ERANGE || l > INT_MAX || l < INT_MIN)
        throwRuntimeError("attribute " + attrName + " in node " + name + " is not a number.");
    out = static_cast<int>(l);
}

void xmlNode::getAttribute(const std::string& attrName, std::string& out) const { out = attribute(attrName); }

// Takes ownership. The child must not be null or still belong to another parent, or both would
// delete it.
void xmlNode::appendChild(xmlNode* child) {
    child->parent = this;
    children.push_back(child);
}

void xmlNode::insertChild(std::list<xmlNode*>::iterator position, xmlNode* child) {
    child->parent = this;
    children.insert(position, child);
}

// The position must not be end(). Ownership of the child passes to the caller.
std::list<xmlNode*>::iterator xmlNode::detachChild(std::list<xmlNode*>::iterator position) {
    if (*position) (*position)->parent = nullptr;
    return children.erase(position);
}

bool xmlNode::removeChild(xmlNode* child) {
    for (auto it = children.begin(); it != children.end(); ++it)
        if (*it == child) {
            removeChild(it);
            return true;
        }
    return false;
}

void xmlNode::removeChild(std::list<xmlNode*>::iterator position) {
    // Read before the erase, which invalidates the iterator.
    xmlNode* child = *position;
    children.erase(position);
    delete child;
}

// Each element starts on a new line, one tab per level, with its own text ahead of its children.
// An "a" holding an empty "b" prints as <a>, then an indented <b></b>, then </a> on its own line.
void xmlNode::write(std::ostream& os, const xmlNode& node, int depth) {
    os << std::endl << std::string(static_cast<size_t>(depth), '\t');
    os << "<" << node.name;
    // Values and text come from parsed documents, that is from outside: a
    // quote or "<" written raw would make the output no longer XML.
    for (const auto& [k, v] : node.attributes) os << " " << k << "=\"" << escapeXML(uniString::utf8(v)) << "\"";
    os << ">" << escapeXML(uniString::utf8(node.text));
    if (!node.children.empty()) {
        for (const xmlNode* c : node.children) write(os, *c, depth + 1);
        os << std::endl << std::string(static_cast<size_t>(depth), '\t');
    }
    os << "</" << node.name << ">";
}

std::ostream& operator<<(std::ostream& os, const xmlNode& node) {
    xmlNode::write(os, node, 0);
    return os << std::endl;
}
