#pragma once
// Song metadata in its two forms: the v1 title text
// ("StreamTitle='...';StreamUrl='...';") and the v2 XML metadata document
// ("<metadata><TIT2>...</TIT2>...<URL>...</URL></metadata>").
//
// The XML readers throw std::runtime_error with the parser's "[XML] " text
// when the document does not parse; what a bad document means is up to the
// caller. The writers never throw.

#include <memory>
#include <string>
#include <vector>

#include "base/uniString.h"

class xmlNode;

// A v2 metadata document parsed once, for callers that read several values
// of the same document.
class metadataDocument {
public:
    // Throws std::runtime_error when the text is not well-formed XML.
    explicit metadataDocument(const uniString::utf8& xml);
    ~metadataDocument();
    metadataDocument(const metadataDocument&) = delete;
    metadataDocument& operator=(const metadataDocument&) = delete;

    // The text of "/metadata/" + name, or def when there is no such element.
    uniString::utf8 value(const std::string& name, const uniString::utf8& def) const;
    // Artist, " - " and title, either alone when the other is empty.
    uniString::utf8 title() const;
    // "StreamTitle='<title>';" and, when the document has a URL,
    // "StreamUrl='<url>';".
    uniString::utf8 v1Text() const;
    // The texts of the "extension/title" elements with a seq above 1, in
    // document order; defaults when the document has none at all. nextOnly
    // looks at the first element alone and gives its text when its seq is 2.
    std::vector<uniString::utf8> extensionTitles(const std::vector<uniString::utf8>& defaults, bool nextOnly) const;

private:
    std::unique_ptr<xmlNode> m_root;
};

// The most a v1 metadata block carries (255 * 16 bytes, one of them the
// closing zero byte), and so the most of a title that is kept anywhere.
constexpr size_t maxV1TitleText = 4079;

// "StreamTitle='<title>';" and, with a URL, "StreamUrl='<url>';", at most
// maxV1TitleText bytes: the title is cut (at a character boundary) to make
// room, and a URL too long to fit with any of it is left out. Every "';"
// inside the title or the URL becomes "' ;", so neither can end its field.
uniString::utf8 makeV1TitleText(const uniString::utf8& title, const uniString::utf8& url);
// The title itself as it may be kept: at most maxV1TitleText bytes.
uniString::utf8 storedTitle(const uniString::utf8& title);

// The XML metadata document of a v1 title: the fields the pattern extracts
// (see filenameMetadata), then the URL. Falls back to the title read as
// Latin-1, then to the title reduced to a bare file name.
uniString::utf8 makeXmlMetadata(const uniString::utf8& title, const uniString::utf8& url,
                                const uniString::utf8& pattern);

// The title as the pattern "%N" extracts it (trimmed); unchanged when even
// the Latin-1 reading does not parse.
uniString::utf8 normalizeTitle(const uniString::utf8& title);

// One-shot forms of the metadataDocument readers.
uniString::utf8 getXmlMetadataValue(const std::string& name, const uniString::utf8& xml, const uniString::utf8& def);
uniString::utf8 xmlToV1Metadata(const uniString::utf8& xml);
uniString::utf8 xmlToTitle(const uniString::utf8& xml);
std::vector<uniString::utf8> xmlExtensionTitles(const uniString::utf8& xml,
                                                const std::vector<uniString::utf8>& defaults, bool nextOnly);

// A song URL as it goes out: "http://" in front unless it already begins
// with "http://" or "https://".
uniString::utf8 songUrlWithScheme(const uniString::utf8& url);

// The part after the last byte that is in the set; the whole text when none is.
uniString::utf8 textAfterLastOf(const uniString::utf8& text, const char* set);

// Each byte read as Latin-1 and written as UTF-8; control bytes other than
// tab, line feed and carriage return are dropped.
uniString::utf8 latin1ToUtf8(const uniString::utf8& text);

// The text without its last "." and what follows.
uniString::utf8 stripExtension(const uniString::utf8& text);
