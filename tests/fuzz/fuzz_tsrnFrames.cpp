// What a v2 source sends once it is connected: a byte stream of frames,
// scanned for sync as the source connection does, the metadata and artwork
// parts reassembled, a finished metadata document read as the stream reads
// it, and the text fields of log-in and configuration frames read as the
// connection reads them. Then the input itself is sent as one multi-part
// message and must come back whole.
#include <algorithm>
#include <cstring>

#include "fuzzInput.h"
#include "metadata/metadataConversion.h"
#include "protocols/protocol_tsrn2Source.h"
#include "protocols/protocol_tsrn2SourceMetadata.h"
#include "server/tsrnFrame.h"

using uniString::utf8;

namespace {

void readDocument(const std::vector<uint8_t>& whole) {
    fuzzInput::asConnectionWould([&] {
        const metadataDocument d(utf8(whole.data(), whole.size()));
        (void)d.value("TENC", "");
        (void)d.value("extension/soon", "");
        const std::vector<utf8> next = d.extensionTitles({}, false);
        (void)d.extensionTitles(next, true);
        (void)d.v1Text();
        (void)normalizeTitle(d.title());
    });
}

void readFields(unsigned type, const uint8_t* payload, size_t length) {
    const void* nul = std::memchr(payload, 0, length);
    const utf8 text(payload, nul ? static_cast<const uint8_t*>(nul) : payload + length);
    (void)protocol_tsrn2Source::forLog(text);
    const size_t colon = text.find(':');
    (void)protocol_tsrn2Source::readNumber(text.substr(0, colon));
    if (colon != utf8::npos) (void)protocol_tsrn2Source::readNumber(text.substr(colon + 1));
    if (type == MSG_MIME_TYPE) (void)protocol_tsrn2Source::normaliseMimeType(text);
    if (type == MSG_AUTHENTICATE && colon != utf8::npos) {
        // version:sid:user:password, user and password in groups of 16 hex digits
        const size_t c2 = text.find(':', colon + 1);
        const size_t c3 = c2 == utf8::npos ? c2 : text.find(':', c2 + 1);
        if (c3 != utf8::npos) {
            const uint8_t key[] = {'k', 'e', 'y'};
            (void)xteaDecipherHex(text.c_str() + c2 + 1, c3 - c2 - 1, key, sizeof key);
            (void)xteaDecipherHex(text.c_str() + c3 + 1, text.size() - c3 - 1, key, sizeof key);
        }
    }
}

void scanStream(const uint8_t* data, size_t size) {
    tsrnMetadataAssembler assembler;
    size_t at = 0;
    while (at + tsrn::frameOverhead <= size) {
        const uint8_t* p = data + at;
        if (p[0] != tsrn::syncByte || p[1] != 0) {
            ++at;
            continue;
        }
        const unsigned length = tsrnFramePayloadLength(p);
        if (length > tsrn::maxPayloadSize || at + length + tsrn::frameOverhead > size) {
            ++at;
            continue;
        }
        const unsigned type = tsrnFrameType(p);
        const uint8_t* payload = p + 6;
        if (tsrnIsMetadataType(type) || tsrnIsArtworkType(type)) {
            tsrnMetadataAssembler::outcome o = assembler.add(static_cast<uint16_t>(type), payload, length);
            if (assembler.entries() > tsrnMetadataAssembler::maxEntries ||
                assembler.heldBytes() > tsrnMetadataAssembler::maxHeldBytes)
                std::abort();
            if (o.result == tsrnMetadataAssembler::status::complete) {
                if (o.whole.size() > tsrnMetadataAssembler::maxParts * tsrn::maxPayloadSize) std::abort();
                if (type == MSG_XML_METADATA) readDocument(o.whole);
                if (tsrnIsArtworkType(type)) (void)protocol_tsrn2Source::artworkMimeType(type);
            }
        } else if (!tsrnIsDataType(type)) {
            readFields(type, payload, length);
        } else {
            (void)protocol_tsrn2Source::impliedMimeType(type);
        }
        at += length + tsrn::frameOverhead;
    }
}

// The whole input as one message in at most 32 parts, fed back in reverse
// order (the assembler takes parts in any order): it must come back as sent.
void roundTrip(const uint8_t* data, size_t size) {
    if (size == 0) return;
    const size_t perPart = std::max<size_t>(1 + data[0] % 64, (size + tsrnMetadataAssembler::maxParts - 1) /
                                                                   tsrnMetadataAssembler::maxParts);
    if (perPart + tsrn::multiPartHeadSize > tsrn::maxPayloadSize) return;
    std::vector<uint8_t> frames;
    formMultiPartMessage(data, static_cast<unsigned>(size), MSG_XML_METADATA,
                         static_cast<unsigned>(perPart + tsrn::multiPartHeadSize), frames, 7);
    std::vector<std::pair<size_t, unsigned>> parts;  // offset, payload length
    for (size_t at = 0; at < frames.size();) {
        if (at + tsrn::frameOverhead > frames.size()) std::abort();
        const unsigned length = tsrnFramePayloadLength(frames.data() + at);
        if (frames[at] != tsrn::syncByte || frames[at + 6 + length] != 0) std::abort();
        parts.emplace_back(at + 6, length);
        at += length + tsrn::frameOverhead;
    }
    tsrnMetadataAssembler assembler;
    for (size_t i = parts.size(); i-- > 0;) {
        const auto o = assembler.add(MSG_XML_METADATA, frames.data() + parts[i].first, parts[i].second);
        const bool last = i == 0;
        if (last != (o.result == tsrnMetadataAssembler::status::complete)) std::abort();
        if (last && (o.whole.size() != size || !std::equal(o.whole.begin(), o.whole.end(), data))) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    scanStream(data, size);
    roundTrip(data, size);
    return 0;
}
