// XML documents from outside (directory replies, v2 metadata): parsed into a
// tree, searched by path, attributes read, written back out.
#include <memory>
#include <sstream>

#include "base/xmlNode.h"
#include "fuzzInput.h"

// Parses the fuzzer's bytes as an XML document and uses the tree as a caller would: text looked up
// by path, nodes searched, attributes read as text, int and double, and the tree written out
// again.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzInput::asConnectionWould([&] {
        const std::unique_ptr<xmlNode> root(xmlNode::parse(reinterpret_cast<const char*>(data), size));
        for (const char* path : {"/metadata/TIT2", "/yp/resp/status/statuscode", "a/b/../b/./c", "..", "//x//"})
            (void)xmlNode::findNodeText(root.get(), path, "none");
        // front() of an empty list is undefined, so a childless root is searched for a child named
        // x instead.
        const std::string firstChild = root->children.empty() ? std::string("x") : root->children.front()->name;
        for (const xmlNode* node : xmlNode::findNodes(root.get(), "/" + root->name + "/" + firstChild)) {
            (void)node->attribute("seq", "");
            for (const auto& attr : node->attributes) {
                int i = 0;
                double d = 0;
                fuzzInput::asConnectionWould([&] { node->getAttribute(attr.first, i); });
                fuzzInput::asConnectionWould([&] { node->getAttribute(attr.first, d); });
            }
        }
        std::ostringstream out;
        out << *root;
    });
    return 0;
}
