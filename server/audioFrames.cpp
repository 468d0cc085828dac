#include "server/audioFrames.h"

#include <algorithm>
#include <cstring>

namespace {

// One frame head: its length in bytes and the time it plays.
struct frameHead {
    size_t length = 0;
    uint32_t samples = 0;
    uint32_t sampleRate = 0;
};

// kbit/s by [MPEG 1 or not][layer 1..3][index]; 0: free or bad.
constexpr uint16_t bitrates[2][3][16] = {
    {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},
     {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},
     {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0}},
    {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0}}};
constexpr uint32_t mpegRates[3] = {44100, 48000, 32000};  // MPEG 1; halved for 2, quartered for 2.5
constexpr uint32_t adtsRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                    22050, 16000, 12000, 11025, 8000,  7350};

bool mpegHead(const uint8_t* p, frameHead& h) {
    const unsigned version = (p[1] >> 3) & 3;  // 0: 2.5, 1: reserved, 2: 2, 3: 1
    const unsigned layer = 4 - ((p[1] >> 1) & 3);  // 4: reserved
    const unsigned index = p[2] >> 4;
    const unsigned rateIndex = (p[2] >> 2) & 3;
    if (version == 1 || layer == 4 || rateIndex == 3) return false;
    const bool mpeg1 = version == 3;
    const uint32_t kbps = bitrates[mpeg1 ? 0 : 1][layer - 1][index];
    if (kbps == 0) return false;
    h.sampleRate = mpegRates[rateIndex] >> (mpeg1 ? 0 : version == 2 ? 1 : 2);
    const unsigned padding = (p[2] >> 1) & 1;
    if (layer == 1) {
        h.samples = 384;
        h.length = (12 * kbps * 1000 / h.sampleRate + padding) * 4;
    } else {
        h.samples = layer == 3 && !mpeg1 ? 576 : 1152;
        h.length = h.samples / 8 * kbps * 1000 / h.sampleRate + padding;
    }
    return true;
}

bool adtsHead(const uint8_t* p, size_t left, frameHead& h) {
    if (left < 7) return false;
    const unsigned rateIndex = (p[2] >> 2) & 0x0F;
    if (rateIndex >= 13) return false;
    h.sampleRate = adtsRates[rateIndex];
    h.length = (size_t(p[3] & 3) << 11) | (size_t(p[4]) << 3) | (p[5] >> 5);
    h.samples = 1024 * ((p[6] & 3) + 1u);
    return h.length >= 7;
}

bool headAt(const uint8_t* data, size_t size, size_t at, frameHead& h) {
    if (size - at < 4) return false;
    const uint8_t* p = data + at;
    if (p[0] != 0xFF || (p[1] & 0xE0) != 0xE0) return false;
    // Layer bits 00 are reserved in MPEG audio and mark ADTS.
    const bool adts = (p[1] & 0xF6) == 0xF0;
    if (!(adts ? adtsHead(p, size - at, h) : mpegHead(p, h))) return false;
    return h.length <= size - at;
}


// One Ogg page: its whole length, granule position (negative: none ends on
// it), stream serial number and body.
struct oggPage {
    size_t length = 0;
    int64_t granule = -1;
    uint32_t serial = 0;
    const uint8_t* body = nullptr;
    size_t bodyLength = 0;
};

constexpr size_t oggHeadSize = 27;

bool oggPageAt(const uint8_t* data, size_t size, size_t at, oggPage& p) {
    if (size - at < oggHeadSize || std::memcmp(data + at, "OggS", 4) != 0 || data[at + 4] != 0) return false;
    const uint8_t* h = data + at;
    const size_t segments = h[26];
    if (size - at < oggHeadSize + segments) return false;
    size_t body = 0;
    for (size_t i = 0; i < segments; ++i) body += h[oggHeadSize + i];
    p.length = oggHeadSize + segments + body;
    if (p.length > size - at) return false;
    p.granule = static_cast<int64_t>(uint64_t(littleEndian32(h + 6)) | uint64_t(littleEndian32(h + 10)) << 32);
    p.serial = littleEndian32(h + 14);
    p.body = h + oggHeadSize + segments;
    p.bodyLength = body;
    return true;
}

// The rate granule positions count, from the identification header that
// opens a Vorbis or an Opus stream; 0 for anything else.
uint32_t oggGranuleRate(const uint8_t* packet, size_t length) {
    if (length >= 16 && std::memcmp(packet, "\x01vorbis", 7) == 0) return littleEndian32(packet + 12);
    if (length >= 19 && std::memcmp(packet, "OpusHead", 8) == 0) return 48000;  // whatever the input rate was
    return 0;
}

// Ogg pages carry no rate of their own: the bytes between two granule
// positions of the first logical stream, over the time between them.
uint32_t oggBytesPerSecond(const uint8_t* data, size_t size) {
    for (size_t first = 0; first + oggHeadSize <= size; ++first) {
        oggPage p;
        if (data[first] != 'O' || !oggPageAt(data, size, first, p)) continue;
        const uint32_t rate = oggGranuleRate(p.body, p.bodyLength);
        if (rate == 0) return 0;
        const uint32_t serial = p.serial;
        int64_t start = -1, last = -1;
        uint64_t counted = 0, bytes = 0;
        for (size_t at = first; oggPageAt(data, size, at, p) && p.serial == serial; at += p.length) {
            if (p.granule < 0) {
                counted += p.length;
                continue;
            }
            // Header pages and a position that goes back start the count again.
            if (start < 0 || p.granule <= start) {
                start = p.granule;
                counted = bytes = 0;
                last = -1;
                continue;
            }
            counted += p.length;
            last = p.granule;
            bytes = counted;
        }
        if (last <= start) return 0;
        const double seconds = static_cast<double>(last - start) / rate;
        return static_cast<uint32_t>(std::min(static_cast<double>(bytes) / seconds + 0.5, 4294967295.0));
    }
    return 0;
}

// The pace as the heads give it, believed or not.
uint32_t claimedBytesPerSecond(const uint8_t* data, size_t size) {
    // Ogg first: its pages may hold bytes that look like MPEG frame heads.
    if (const uint32_t ogg = oggBytesPerSecond(data, size)) return ogg;
    for (size_t first = 0; first + 4 <= size; ++first) {
        frameHead h, next;
        // A frame counts only when another follows where its head says: a
        // stray 0xFF in a tag or in the audio is no frame.
        if (!headAt(data, size, first, h) || !headAt(data, size, first + h.length, next)) continue;
        uint64_t bytes = 0;
        double seconds = 0;
        for (size_t at = first; headAt(data, size, at, h); at += h.length) {
            bytes += h.length;
            seconds += static_cast<double>(h.samples) / h.sampleRate;
        }
        return seconds > 0 ? static_cast<uint32_t>(static_cast<double>(bytes) / seconds + 0.5) : 0;
    }
    return 0;
}

}  // namespace

uint32_t audioBytesPerSecond(const uint8_t* data, size_t size) {
    const uint32_t pace = claimedBytesPerSecond(data, size);
    return pace >= lowestAudioBitrate / 8 && pace <= highestAudioBitrate / 8 ? pace : 0;
}
