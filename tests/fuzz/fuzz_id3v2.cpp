// ID3v2 frame bodies as a tagger wrote them: a field format (the first byte
// its length, then that many code bytes) and the body. The fields decoded
// go into every record kind and out as XML, which must be well-formed.
#include <memory>

#include "base/xmlNode.h"
#include "fuzzInput.h"
#include "metadata/id3v2.h"

using namespace ID3V2;

namespace {

// Every rendering is well-formed XML, whatever bytes the tag held.
void checkWellFormed(const utf8& xml) {
    try {
        const std::unique_ptr<xmlNode> root(xmlNode::parse("<tag>" + xml + "</tag>"));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "a rendering that does not parse (%s): %s\n", e.what(), xml.c_str());
        std::abort();
    }
}

template <class T, class... Extra>
void fillAndRender(const fieldList& fields, Extra... extra) {
    fuzzInput::asConnectionWould([&] {
        T record;
        fromStringList(fields, record, extra...);
        checkWellFormed(toXML("TEST", record));
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const char codes[] = "esulcby+ ";
    fuzzInput::reader in(data, size);
    std::string format;
    for (size_t n = in.byte() % 8; n > 0; --n) format.push_back(codes[in.byte() % (sizeof codes - 1)]);
    const std::string body = in.rest();

    fieldList fields;
    bool decoded = false;
    fuzzInput::asConnectionWould([&] {
        fields = decodeFields(reinterpret_cast<const uint8_t*>(body.data()), body.size(), format);
        decoded = true;
    });
    if (!decoded) return 0;

    fillAndRender<text_t>(fields);
    fillAndRender<textList_t>(fields);
    fillAndRender<userText_t>(fields);
    fillAndRender<numberTotal_t>(fields);
    fillAndRender<genreList_t>(fields);
    fillAndRender<comment_t>(fields, false);
    fillAndRender<comment_t>(fields, true);
    fillAndRender<popularimeter_t>(fields, true);
    fillAndRender<picture_t>(fields);
    fillAndRender<object_t>(fields);
    fuzzInput::asConnectionWould([&] {
        timestamp_t t;
        fromStringList(fields, t);
        checkWellFormed(toXML("TDRC", t));
        (void)timestampText(t);
    });
    return 0;
}
