// AMF values as a peer sends them: the first byte picks AMF0 or AMF3, the
// rest is decoded as a whole encoding. What decodes is written out again;
// that form must decode and write out to the same bytes.
#include "fuzzInput.h"
#include "metadata/amf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const int version = data[0] & 1 ? 3 : 0;
    AMFEncoding decoded(version);
    bool ok = false;
    fuzzInput::asConnectionWould([&] {
        decoded.deserialize(data + 1, size - 1, "[fuzz] ");
        ok = true;
    });
    if (!ok) return 0;
    (void)decoded.toString();

    std::vector<uint8_t> first;
    bool written = false;
    // Not every decodable value has a written form (undefined, for one).
    fuzzInput::asConnectionWould([&] {
        decoded.serialize(first, "[fuzz] ");
        written = true;
    });
    if (!written) return 0;
    AMFEncoding again(version);
    std::vector<uint8_t> second;
    again.deserialize(first.data(), first.size(), "[fuzz] ");
    again.serialize(second, "[fuzz] ");
    if (first != second) std::abort();
    return 0;
}
