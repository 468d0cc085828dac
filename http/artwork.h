#pragma once
// A stream's artwork as an HTTP reply: the public "/streamart" and
// "/playingart" and the administration interface's artwork mode share it.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/uniString.h"

namespace artwork {

struct image {
    std::vector<uint8_t> bytes;
    int kind = 0;  // 0 JPEG, 1 PNG, 2 BMP, 3 GIF
};

// The stream image, or the now-playing image with playing set; bytes and
// kind come from one hold of the stream's lock, so they always belong
// together. Empty for a stream that does not exist.
image copy(size_t streamId, bool playing);

// The type of a kind; a kind we do not know is sent as plain bytes.
const char* contentType(int kind);

// "200 OK" with the bytes, never compressed. A reply with image bytes says
// nosniff: a source's bytes never run as a page of this server.
uniString::utf8 reply(const image& art);

}  // namespace artwork
