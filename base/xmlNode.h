#pragma once
// An XML document as a tree of elements, built by one pass of expat.
// Elements are found by slash-separated paths ("/yp/resp/status/statuscode");
// attributes are read as text or numbers.

#include <cstddef>
#include <list>
#include <ostream>
#include <string>
#include <utility>

#include "base/uniString.h"

class xmlNode {
public:
    // Documents nested deeper than this are refused as a parse error, so
    // neither parsing nor the recursive writer can exhaust the stack.
    static constexpr int maxDepth = 256;

    using attributeList = std::list<std::pair<std::string, std::string>>;

    std::string name;
    attributeList attributes;     // as written in the start tag, in order
    std::string text;             // all character data directly inside, pieces joined
    xmlNode* parent = nullptr;    // null for the root
    std::list<xmlNode*> children; // owned
    bool preserveSpace = false;   // text is not trimmed (xml:space="preserve" or CDATA)

    explicit xmlNode(std::string nodeName = std::string()) : name(std::move(nodeName)) {}
    ~xmlNode();
    xmlNode(const xmlNode&) = delete;
    xmlNode& operator=(const xmlNode&) = delete;

    // The root of a new tree, owned by the caller. Throws std::runtime_error
    // "[XML] <reason> at line <n>" on malformed input; nothing stays allocated.
    static xmlNode* parse(const char* buffer, size_t length);
    static xmlNode* parse(const uniString::utf8& document);
    static xmlNode* parse(const std::string& document);

    // Lookups never throw. A leading "/" starts at the root, whose name must
    // match the first piece; "." and ".." are steps; empty pieces are dropped.
    static xmlNode* findNode(const xmlNode* start, const std::string& path);
    // Every child named by the path's last piece under the node the rest names.
    static std::list<xmlNode*> findNodes(const xmlNode* start, const std::string& path);
    // An element that is present but empty gives "", a missing one def.
    static uniString::utf8 findNodeText(const xmlNode* start, const std::string& path, const uniString::utf8& def);

    attributeList::iterator findAttribute(const std::string& attrName);
    attributeList::const_iterator findAttribute(const std::string& attrName) const;
    std::string attribute(const std::string& attrName, const std::string& def) const;
    // These throw std::runtime_error when the attribute is absent, and the
    // numeric ones also when its value is not a number of that type.
    std::string attribute(const std::string& attrName) const;
    void getAttribute(const std::string& attrName, double& out) const;
    void getAttribute(const std::string& attrName, int& out) const;
    void getAttribute(const std::string& attrName, std::string& out) const;

    void appendChild(xmlNode* child);
    void insertChild(std::list<xmlNode*>::iterator position, xmlNode* child);
    // The child leaves the tree without being destroyed; returns the next position.
    std::list<xmlNode*>::iterator detachChild(std::list<xmlNode*>::iterator position);
    bool removeChild(xmlNode* child);
    void removeChild(std::list<xmlNode*>::iterator position);

    // Byte for byte, nothing escaped: for logs and debugging, not for output
    // that must be well-formed.
    static void write(std::ostream& os, const xmlNode& node, int depth);

private:
    friend struct xmlParseState;
    static void onStartElement(void* parser, const char* elementName, const char** attrs);
    static void onEndElement(void* parser, const char* elementName);
    static void onCharacterData(void* parser, const char* data, int length);
    static void onStartCdata(void* parser);
};

std::ostream& operator<<(std::ostream& os, const xmlNode& node);
