#pragma once
// What a v2 broadcasting tool (or a v2 relay's upstream server) announced
// about its stream during configuration; handed to streamData::createStreamV2.

#include <cstddef>

#include "base/uniString.h"

struct tsrnStreamConfig {
    uniString::utf8 mimeType;       // empty until announced or implied by the first audio frame
    size_t maxPayloadSize = 16377;  // 256..16377 once negotiated
    int avgBitrate = 0;             // bit/s
    int maxBitrate = 0;             // bit/s
    int desiredBufferSize = 0;      // as sent, no unit converted
    int minimumBufferSize = 0;      // as sent
    uniString::utf8 icyName;
    uniString::utf8 icyGenre;
    uniString::utf8 icyURL;
    int icyPub = 0;

    // Ten "key=value" lines joined by "\n", no final line feed; values copied
    // byte for byte.
    uniString::utf8 toLogString() const;
};
