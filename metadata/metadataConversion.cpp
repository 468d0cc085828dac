#include "metadata/metadataConversion.h"

#include <exception>

#include "base/stringUtil.h"
#include "base/unicode.h"
#include "base/xmlNode.h"
#include "metadata/filenameMetadata.h"

using uniString::utf8;

namespace {

const char* const xmlDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>";
const char* const metadataRoot = "/metadata/";

// One element per extracted field, in identifier order.
utf8 fieldElements(const utf8& title, const utf8& pattern) {
    filenameMetadata fm;
    fm.setPattern(pattern);
    fm.parse(title);
    utf8 out;
    for (const auto& [id, value] : fm.getTokens()) out += "<" + id + ">" + value.escapeXML() + "</" + id + ">";
    return out;
}

// A title that is not UTF-8 is taken to be Latin-1.
utf8 asLatin1(const utf8& title) { return latin1ToUtf8(utf8(title.toANSI(true))); }

// Control bytes have no place in XML, not even as references.
bool keptControl(uint8_t b) { return b >= 0x20 || b == '\t' || b == '\n' || b == '\r'; }

// Sources send URLs as they like; the document must stay well-formed XML:
// bytes that are not UTF-8 are read as Latin-1, control characters dropped.
utf8 xmlSafe(const utf8& text) {
    uniString::utf32 points;
    points.assignUtf8OrLatin1(text);
    return points.toUtf8();
}

}  // namespace

metadataDocument::metadataDocument(const utf8& xml) : m_root(xmlNode::parse(xml)) {}
metadataDocument::~metadataDocument() = default;

utf8 metadataDocument::value(const std::string& name, const utf8& def) const {
    return xmlNode::findNodeText(m_root.get(), metadataRoot + name, def);
}

utf8 metadataDocument::title() const {
    const utf8 artist = value("TPE1", "");
    const utf8 song = value("TIT2", "");
    if (!artist.empty() && !song.empty()) return artist + " - " + song;
    return artist.empty() ? song : artist;
}

utf8 metadataDocument::v1Text() const {
    const utf8 url = value("URL", "");
    return makeV1TitleText(title(), url.empty() ? url : songUrlWithScheme(url));
}

namespace {

const char fieldEnd[] = "';";

// Players end a field at the first "';", so a value carrying those two bytes
// would end its field early and could forge the next one ("';StreamUrl=..").
// A blank between them is the least a reader notices and ends nothing.
utf8 withoutFieldEnds(const utf8& value) { return stringUtil::replaceAll(value, fieldEnd, "' ;"); }

}  // namespace

utf8 makeV1TitleText(const utf8& title, const utf8& url) {
    static const char head[] = "StreamTitle='";
    utf8 urlPart = url.empty() ? utf8() : "StreamUrl='" + withoutFieldEnds(url) + fieldEnd;
    const size_t frame = sizeof head - 1 + sizeof fieldEnd - 1;
    if (frame + urlPart.size() > maxV1TitleText) urlPart.clear();
    // A title cut after its quote still ends at the closing "';" alone.
    return head + uniString::cutAtCharBoundary(withoutFieldEnds(title), maxV1TitleText - frame - urlPart.size()) +
           fieldEnd + urlPart;
}

utf8 storedTitle(const utf8& title) { return uniString::cutAtCharBoundary(title, maxV1TitleText); }

std::vector<utf8> metadataDocument::extensionTitles(const std::vector<utf8>& defaults, bool nextOnly) const {
    const auto nodes = xmlNode::findNodes(m_root.get(), std::string(metadataRoot) + "extension/title");
    if (nodes.empty()) return defaults;
    std::vector<utf8> out;
    for (const xmlNode* node : nodes) {
        const int seq = utf8(node->attribute("seq", "")).toInt();
        if (seq <= 1) {
            if (nextOnly) break;
            continue;
        }
        if (nextOnly && seq != 2) break;
        out.push_back(utf8(node->text));
        if (nextOnly) break;
    }
    return out;
}

utf8 makeXmlMetadata(const utf8& title, const utf8& url, const utf8& pattern) {
    utf8 out = utf8(xmlDeclaration) + "<metadata>";
    try {
        out += fieldElements(title, pattern);
    } catch (...) {
        try {
            out += fieldElements(asLatin1(title), pattern);
        } catch (...) {
            // Treat the title as a file name: the extension goes before the
            // path parts, so a dotted directory name cannot eat the name.
            utf8 bare = stripExtension(title);
            for (const char* sep : {"/", "\\", ":"}) bare = textAfterLastOf(bare, sep);
            out += "<TIT2>" + xmlSafe(bare).escapeXML() + "</TIT2>";
        }
    }
    if (!url.empty()) out += "<URL>" + xmlSafe(songUrlWithScheme(url)).escapeXML() + "</URL>";
    out += "</metadata>";
    return out;
}

namespace {

// The last token of a "%N" parse; throws when the title does not parse.
utf8 normalizedBy(const utf8& title) {
    filenameMetadata fm;
    fm.setPattern("%N");
    fm.parse(title);
    const auto& tokens = fm.getTokens();
    return tokens.empty() ? utf8() : tokens.rbegin()->second;
}

}  // namespace

utf8 normalizeTitle(const utf8& title) {
    try {
        return normalizedBy(title);
    } catch (...) {
    }
    try {
        return normalizedBy(asLatin1(title));
    } catch (...) {
    }
    return title;
}

utf8 getXmlMetadataValue(const std::string& name, const utf8& xml, const utf8& def) {
    return metadataDocument(xml).value(name, def);
}

utf8 xmlToV1Metadata(const utf8& xml) { return metadataDocument(xml).v1Text(); }

utf8 xmlToTitle(const utf8& xml) { return metadataDocument(xml).title(); }

std::vector<utf8> xmlExtensionTitles(const utf8& xml, const std::vector<utf8>& defaults, bool nextOnly) {
    return metadataDocument(xml).extensionTitles(defaults, nextOnly);
}

utf8 songUrlWithScheme(const utf8& url) {
    const utf8 lower = stringUtil::toLower(url.substr(0, 8));
    if (lower.startsWith("http://") || lower.startsWith("https://")) return url;
    return "http://" + url;
}

utf8 textAfterLastOf(const utf8& text, const char* set) {
    const size_t at = text.find_last_of(set);
    if (at == utf8::npos) return text;
    return text.substr(at + 1);
}

utf8 latin1ToUtf8(const utf8& text) {
    utf8 out;
    out.reserve(text.size() * 2);
    for (uint8_t b : text) {
        if (b >= 0x80) {
            out.push_back(b < 0xC0 ? 0xC2 : 0xC3);
            out.push_back(static_cast<uint8_t>(0x80 | (b & 0x3F)));
        } else if (keptControl(b)) {
            out.push_back(b);
        }
    }
    return out;
}

utf8 stripExtension(const utf8& text) { return stringUtil::textBeforeLast(text, "."); }
