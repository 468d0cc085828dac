// Titles and URLs as sources send them, and title patterns: a pattern line,
// a title line and a URL line through the pattern matcher and every
// conversion between the v1 title text and the v2 metadata document.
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
    (void)makeXmlMetadata(title, url, "%N");
    (void)normalizeTitle(title);
    (void)latin1ToUtf8(title);
    (void)stripExtension(title);
    (void)songUrlWithScheme(url);
    fuzzInput::asConnectionWould([&] {
        (void)xmlToV1Metadata(doc);
        (void)xmlToTitle(doc);
    });
    fuzzInput::asConnectionWould([&] {
        const uniString::utf32 points(title, true);
        (void)points.toUtf8();
        (void)points.toUtf16();
        (void)points.escapeXML();
    });
    fuzzInput::asConnectionWould([&] { (void)uniString::utf32(title).toUtf16(); });
    return 0;
}
