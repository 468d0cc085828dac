#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

#include "base/xmlNode.h"

namespace {

using tree = std::unique_ptr<xmlNode>;

tree parse(const std::string& doc) { return tree(xmlNode::parse(doc)); }

std::string parseError(const std::string& doc) {
    try {
        delete xmlNode::parse(doc);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(no error)";
}

const char* ypReply =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<yp version=\"2\">\n"
    "  <resp type=\"add\">\n"
    "    <id>17</id>\n"
    "    <status><statuscode>200</statuscode><statustext></statustext></status>\n"
    "    <backupservers>\n"
    "      <server>a.example</server>\n"
    "      <server port=\"8000\">b.example</server>\n"
    "      <other/>\n"
    "      <server>c &amp; d</server>\n"
    "    </backupservers>\n"
    "  </resp>\n"
    "</yp>\n";

}  // namespace

TEST(XmlTree, DirectoryReplyPathsAndTexts) {
    tree t = parse(ypReply);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->name, "yp");
    EXPECT_EQ(t->attribute("version"), "2");
    EXPECT_EQ(xmlNode::findNodeText(t.get(), "/yp/resp/id", "none"), "17");
    EXPECT_EQ(xmlNode::findNodeText(t.get(), "/yp/resp/status/statuscode", ""), "200");
    // Present but empty gives "", missing gives the default.
    EXPECT_EQ(xmlNode::findNodeText(t.get(), "/yp/resp/status/statustext", "dflt"), "");
    EXPECT_EQ(xmlNode::findNodeText(t.get(), "/yp/resp/error/message", "dflt"), "dflt");
    EXPECT_EQ(xmlNode::findNodeText(nullptr, "/yp", "dflt"), "dflt");

    // An absolute path works from any node of the tree; a wrong root name finds nothing.
    xmlNode* id = xmlNode::findNode(t.get(), "/yp/resp/id");
    ASSERT_TRUE(id);
    xmlNode* deep = xmlNode::findNode(t.get(), "resp/backupservers/server");
    EXPECT_EQ(xmlNode::findNode(deep, "/yp/resp/id"), id);
    EXPECT_EQ(xmlNode::findNode(t.get(), "/response/resp/id"), nullptr);

    auto servers = xmlNode::findNodes(t.get(), "/yp/resp/backupservers/server");
    ASSERT_EQ(servers.size(), 3u);
    auto it = servers.begin();
    EXPECT_EQ((*it++)->text, "a.example");
    EXPECT_EQ((*it)->attribute("port", "80"), "8000");
    EXPECT_EQ((*it++)->text, "b.example");
    EXPECT_EQ((*it)->text, "c & d");
    EXPECT_EQ((*it)->attribute("port", "80"), "80");
}

TEST(XmlTree, PathStepsTable) {
    tree t = parse("<yp><resp><id>1</id></resp><resp><id>2</id></resp></yp>");
    xmlNode* first = xmlNode::findNode(t.get(), "resp/id");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->text, "1");
    struct Case {
        const char* path;
        xmlNode* want;
    } cases[] = {
        {"resp/../resp/id", first},
        {"resp//id", first},
        {"./resp/./id", first},
        {" resp / id ", first},
        {"/", t.get()},
        {"/yp", t.get()},
        {"..", nullptr},
        {"", nullptr},
        {"resp/nothing", nullptr},
        {"/ yp/resp", nullptr},  // the root name is compared untrimmed
    };
    for (const auto& c : cases) EXPECT_EQ(xmlNode::findNode(t.get(), c.path), c.want) << c.path;

    struct ListCase {
        const char* path;
        size_t count;
    } lists[] = {
        {"resp", 2}, {"/yp/resp", 2}, {"resp/id", 1}, {"resp/..", 0}, {" resp / id ", 0}, {"/", 0}, {"", 0},
        {"resp/", 2},
    };
    for (const auto& c : lists) EXPECT_EQ(xmlNode::findNodes(t.get(), c.path).size(), c.count) << c.path;
    EXPECT_TRUE(xmlNode::findNodes(nullptr, "resp").empty());
}

TEST(XmlTree, TextJoiningTrimmingAndPreservedSpace) {
    tree t = parse("<a> x <b/> y </a>");
    EXPECT_EQ(t->text, "x  y");
    ASSERT_EQ(t->children.size(), 1u);
    EXPECT_EQ(t->children.front()->text, "");

    t = parse("<a xml:space=\"preserve\"> x <b> in </b><c xml:space=\"default\"> out </c></a>");
    EXPECT_EQ(t->text, " x ");
    EXPECT_EQ(xmlNode::findNodeText(t.get(), "b", ""), " in ");
    EXPECT_EQ(xmlNode::findNodeText(t.get(), "c", ""), "out");

    // A CDATA section keeps its element's white space and that of elements opened after it.
    t = parse("<m><t> <![CDATA[ <raw> ]]> <u> kept </u></t><v> trimmed </v></m>");
    EXPECT_EQ(xmlNode::findNodeText(t.get(), "t", ""), "  <raw>  ");
    EXPECT_EQ(xmlNode::findNodeText(t.get(), "t/u", ""), " kept ");
    EXPECT_EQ(xmlNode::findNodeText(t.get(), "v", ""), "trimmed");

    // Non-ASCII bytes are never white space; entities arrive decoded.
    t = parse("<a>\xC2\xA0&#x41;&lt;\xC2\xA0</a>");
    EXPECT_EQ(t->text, "\xC2\xA0" "A<\xC2\xA0");
}

TEST(XmlTree, ParseErrorsTable) {
    struct Case {
        const char* name;
        std::string doc;
        std::string error;
    } cases[] = {
        {"empty document", "", "[XML] no element found at line 1"},
        {"unclosed root on line 3", "<a>\n<b></b>\n", "[XML] no element found at line 3"},
        {"mismatched tag", "<a>\n\n<b></c></a>", "[XML] mismatched tag at line 3"},
        {"junk after root", "<a/>\n<b/>", "[XML] junk after document element at line 2"},
        {"bad entity", "<a>&nope;</a>", "[XML] undefined entity at line 1"},
        {"duplicate attribute", "<n a=\"1\" a=\"2\"/>", "[XML] duplicate attribute at line 1"},
    };
    for (const auto& c : cases) EXPECT_EQ(parseError(c.doc), c.error) << c.name;
    EXPECT_EQ(parseError(std::string("<a>\0</a>", 8)).rfind("[XML] ", 0), 0u);
}

TEST(XmlTree, DeepNestingRefusedNotOverflowed) {
    auto nested = [](int depth) {
        std::string doc;
        for (int i = 0; i < depth; ++i) doc += "<e>";
        doc += "x";
        for (int i = 0; i < depth; ++i) doc += "</e>";
        return doc;
    };
    tree ok = parse(nested(xmlNode::maxDepth));
    ASSERT_TRUE(ok);
    std::string path;
    for (int i = 1; i < xmlNode::maxDepth; ++i) path += "e/";
    EXPECT_EQ(xmlNode::findNodeText(ok.get(), path, "?"), "x");

    EXPECT_EQ(parseError(nested(xmlNode::maxDepth + 1)), "[XML] elements nested deeper than 256 levels at line 1");
    // Far deeper than any stack would hold if the tree were built recursively.
    EXPECT_EQ(parseError("<r>\n" + nested(200000)).rfind("[XML] elements nested deeper than 256 levels at line 2", 0),
              0u);
}

TEST(XmlTree, AttributeGetters) {
    tree t = parse("<n i=\" 42 \" d=\"2.5\" s=\"txt\" bad=\"12abc\" huge=\"99999999999\" e=\"\"/>");
    EXPECT_EQ(t->attribute("s", "x"), "txt");
    EXPECT_EQ(t->attribute("missing", "x"), "x");
    int i = 0;
    double d = 0;
    std::string s;
    t->getAttribute("i", i);
    EXPECT_EQ(i, 42);
    t->getAttribute("d", d);
    EXPECT_DOUBLE_EQ(d, 2.5);
    t->getAttribute("s", s);
    EXPECT_EQ(s, "txt");
    struct Case {
        const char* attr;
        const char* error;
    } cases[] = {
        {"missing", "attribute missing in node n not found."},
        {"s", "attribute s in node n is not a number."},
        {"bad", "attribute bad in node n is not a number."},
        {"huge", "attribute huge in node n is not a number."},
        {"e", "attribute e in node n is not a number."},
    };
    for (const auto& c : cases) {
        i = 7;
        try {
            t->getAttribute(c.attr, i);
            ADD_FAILURE() << c.attr;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
        EXPECT_EQ(i, 7) << "a failed read leaves the output alone";
    }
    EXPECT_THROW(t->getAttribute("s", d), std::runtime_error);
    EXPECT_THROW(t->attribute("missing"), std::runtime_error);
    EXPECT_NE(t->findAttribute("d"), t->attributes.end());
    EXPECT_EQ(t->findAttribute("D"), t->attributes.end());
}

TEST(XmlTree, EditingAndWriting) {
    tree t = parse("<a>x<b>y</b></a>");
    std::ostringstream os;
    os << *t;
    EXPECT_EQ(os.str(), "\n<a>x\n\t<b>y</b>\n</a>\n");

    auto* c = new xmlNode("c");
    c->attributes.emplace_back("k", "v");
    t->insertChild(t->children.begin(), c);
    EXPECT_EQ(c->parent, t.get());
    xmlNode* b = xmlNode::findNode(t.get(), "b");
    os.str("");
    os << *t;
    EXPECT_EQ(os.str(), "\n<a>x\n\t<c k=\"v\"></c>\n\t<b>y</b>\n</a>\n");

    // Parsed values hold the characters their entities stood for; written
    // back they are entities again, so the output parses to the same tree.
    tree q = parse("<q a=\"x&quot;y&lt;\">1 &lt; 2 &amp;&amp; 3 &gt; 2</q>");
    os.str("");
    os << *q;
    EXPECT_EQ(os.str(), "\n<q a=\"x&quot;y&lt;\">1 &lt; 2 &amp;&amp; 3 &gt; 2</q>\n");
    tree back = parse(os.str());
    EXPECT_EQ(back->attribute("a"), "x\"y<");
    EXPECT_EQ(back->text, "1 < 2 && 3 > 2");

    auto next = t->detachChild(t->children.begin());
    EXPECT_EQ(*next, b);
    EXPECT_EQ(c->parent, nullptr);
    std::unique_ptr<xmlNode> own(c);
    EXPECT_FALSE(t->removeChild(c));
    EXPECT_TRUE(t->removeChild(b));
    EXPECT_TRUE(t->children.empty());
    t->appendChild(own.release());
    EXPECT_EQ(xmlNode::findNode(t.get(), "c/.."), t.get());
    t->removeChild(t->children.begin());
    EXPECT_TRUE(t->children.empty());
}

TEST(XmlTree, NamespacePrefixKeptAndUtf8Input) {
    tree t(xmlNode::parse(uniString::utf8("<m:metadata xmlns:m=\"u\"><m:TIT2>caf\xC3\xA9</m:TIT2></m:metadata>")));
    EXPECT_EQ(t->name, "m:metadata");
    EXPECT_EQ(xmlNode::findNodeText(t.get(), "/m:metadata/m:TIT2", ""), "caf\xC3\xA9");
    EXPECT_EQ(t->attribute("xmlns:m", ""), "u");
}
