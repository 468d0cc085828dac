// Titles and URLs as sources send them, and title patterns: a pattern line,
// a title line and a URL line through the pattern matcher and every
// conversion between the v1 title text and the v2 metadata document. Every
// document made must parse, and a plain title and URL must come back out.
#include "base/stringUtil.h"
#include "base/unicode.h"
#include "fuzzInput.h"
#include "metadata/filenameMetadata.h"
#include "metadata/metadataConversion.h"

using uniString::utf8;

namespace {

std::string withoutLineEnd(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

// Shortest-form UTF-8 of scalar values, no control bytes: text that must
// come back out of the metadata document exactly as it went in.
bool plainUtf8(const utf8& t) {
    for (size_t i = 0; i < t.size();) {
        const uint8_t b = t[i];
        if (b < 0x20 || b == 0x7F) return false;
        if (b < 0x80) {
            ++i;
            continue;
        }
        const size_t n = b >= 0xF8 ? 0 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
        if (n == 0 || i + n > t.size()) return false;
        uint32_t cp = b & (0x7F >> n);
        for (size_t k = 1; k < n; ++k) {
            if ((t[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (t[i + k] & 0x3F);
        }
        const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<std::string> lines = fuzzInput::lines(data, size);
    const utf8 pattern(lines.size() > 0 ? withoutLineEnd(lines[0]) : std::string());
    const utf8 title(lines.size() > 1 ? withoutLineEnd(lines[1]) : std::string());
    const utf8 url(lines.size() > 2 ? withoutLineEnd(lines[2]) : std::string());

    fuzzInput::asConnectionWould([&] {
        filenameMetadata fm;
        fm.setPattern(pattern);
        fm.parse(title);
        for (const auto& [id, value] : fm.getTokens()) (void)value.escapeXML();
    });

    const utf8 doc = makeXmlMetadata(title, url, pattern.empty() ? utf8("%N") : pattern);
    // Whatever a source sends, a v2 listener is given a document that parses.
    for (const utf8& d : {doc, makeXmlMetadata(title, url, "%N")}) {
        try {
            const metadataDocument parsed(d);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "a metadata document that does not parse (%s): %s\n", e.what(), d.c_str());
            std::abort();
        }
    }
    (void)makeXmlMetadata(title, url, "%N");
    (void)normalizeTitle(title);
    (void)latin1ToUtf8(title);
    (void)stripExtension(title);
    (void)songUrlWithScheme(url);
    fuzzInput::asConnectionWould([&] {
        (void)xmlToV1Metadata(doc);
        (void)xmlToTitle(doc);
    });
    // A plain title and URL survive the trip through the document a v2
    // listener gets (white space at the ends aside).
    if (plainUtf8(title) && plainUtf8(url)) {
        const utf8 plainDoc = makeXmlMetadata(title, url, "%N");
        const metadataDocument d(plainDoc);
        const utf8 expectedUrl = url.empty() ? utf8() : stringUtil::stripWhitespace(songUrlWithScheme(url));
        if (!(d.title() == normalizeTitle(title)) || !(d.value("URL", "") == expectedUrl)) {
            std::fprintf(stderr, "title or URL changed on the way through the document: %s\n", plainDoc.c_str());
            std::abort();
        }
    }
    fuzzInput::asConnectionWould([&] {
        const uniString::utf32 points(title, true);
        (void)points.toUtf8();
        (void)points.toUtf16();
        (void)points.escapeXML();
    });
    fuzzInput::asConnectionWould([&] { (void)uniString::utf32(title).toUtf16(); });
    return 0;
}
