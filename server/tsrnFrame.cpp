/*
 * Packs payloads into frames, splits and rejoins multi-part messages, and deciphers hexadecimal
 * text with XTEA. Each builder gets its six head bytes from writeHead, and those that append to a
 * vector go through appendFrame, which checks no size: its callers bound the length first.
 * formMultiPartMessage puts a part head before each piece and passes it to formMessage;
 * joinMultiPartMessage walks such frames and undoes this. No state is kept between calls.
 */
#include "server/tsrnFrame.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace {

// The casts keep the low 16 bits of type and length, so a caller must not pass a length above
// 65535. A length of 300 is written as 0x01, 0x2C.
void writeHead(uint8_t* p, unsigned type, unsigned length) {
    p[0] = tsrn::syncByte;
    p[1] = 0x00;
    p[2] = static_cast<uint8_t>(type >> 8);
    p[3] = static_cast<uint8_t>(type);
    p[4] = static_cast<uint8_t>(length >> 8);
    p[5] = static_cast<uint8_t>(length);
}

// The write pointer is taken after the resize, which may move the storage; for the same reason
// payload must not point into out.
void appendFrame(const uint8_t* payload, unsigned length, unsigned type, std::vector<uint8_t>& out) {
    const size_t at = out.size();
    out.resize(at + length + tsrn::frameOverhead);
    uint8_t* p = out.data() + at;
    writeHead(p, type, length);
    if (length) std::copy(payload, payload + length, p + 6);
    p[6 + length] = 0x00;
}

uint32_t hexWord(const char* digits) {
    uint32_t w = 0;
    for (int i = 0; i < 8; ++i) {
        const char c = digits[i];
        uint32_t d = 0;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        w = (w << 4) | d;
    }
    return w;
}

// Runs the rounds backwards: sum starts at 32 times delta, modulo 2^32, and is back at zero after
// the last round. v1 is undone before v0, with sum lowered in between, because each step needs the
// half and the sum its enciphering step used.
void xteaDecipher(uint32_t& v0, uint32_t& v1, const uint32_t k[4]) {
    const uint32_t delta = 0x9E3779B9;
    uint32_t sum = delta * 32;
    for (int i = 0; i < 32; ++i) {
        v1 -= (((v0 << 4) ^ (v0 >> 5)) + v0) ^ (sum + k[(sum >> 11) & 3]);
        sum -= delta;
        v0 -= (((v1 << 4) ^ (v1 >> 5)) + v1) ^ (sum + k[sum & 3]);
    }
}

// The word 0x41420043 gives "AB": the byte after the zero is dropped too.
void appendWordText(uint32_t w, uniString::utf8& out) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        const uint8_t b = static_cast<uint8_t>(w >> shift);
        if (b == 0) return;
        out.push_back(b);
    }
}

}  // namespace

void formMessage(const uint8_t* payload, unsigned length, unsigned type, std::vector<uint8_t>& out) {
    if (length > tsrn::maxPayloadSize)
        throw std::runtime_error("formMessage message payload " + std::to_string(length) + " is too big");
    appendFrame(payload, length, type, out);
}

unsigned tsrnAppendFrame(const uint8_t* payload, unsigned length, unsigned maxPayload, unsigned type,
                         std::vector<uint8_t>& out) {
    if (maxPayload == 0) return length;
    // With length 40000 and maxPayload 20000, n is 16377 and 23623 is returned.
    const unsigned n = std::min({length, maxPayload, tsrn::maxPayloadSize});
    appendFrame(payload, n, type, out);
    return length - n;
}

unsigned tsrnFormFrame(const uint8_t* payload, unsigned length, unsigned maxPayload, unsigned type, uint8_t* buf,
                       unsigned bufSize) {
    // This also keeps bufSize minus the overhead from wrapping around below.
    if (bufSize <= tsrn::frameOverhead || maxPayload == 0) return length;
    // The length field holds 16 bits whatever the buffer.
    const unsigned n = std::min({length, maxPayload, bufSize - tsrn::frameOverhead, 0xFFFFu});
    writeHead(buf, type, n);
    if (n) std::copy(payload, payload + n, buf + 6);
    buf[6 + n] = 0x00;
    return length - n;
}

void formMultiPartMessage(const uint8_t* data, unsigned length, unsigned type, unsigned maxPayload,
                          std::vector<uint8_t>& out, uint16_t messageId) {
    // Returns before the range check, so an empty message never throws.
    if (length == 0) return;
    if (maxPayload <= tsrn::multiPartHeadSize || maxPayload > tsrn::maxPayloadSize)
        throw std::runtime_error("formMultiPartMessage maximum payload " + std::to_string(maxPayload) +
                                 " is out of range");
    const unsigned per = maxPayload - tsrn::multiPartHeadSize;
    // Rounds up: 40000 bytes at maxPayload 16377 leave 16371 per part, hence 3 parts, the last of
    // 7258 bytes.
    const unsigned parts = (length + per - 1) / per;
    // The count is a 16-bit field: more parts could not be put together again.
    if (parts > 0xFFFF)
        throw std::runtime_error("formMultiPartMessage message of " + std::to_string(length) + " bytes is too big");

    // The range check above makes every part fit. ID and count are the same in each part, so the
    // loop rewrites only the index and the data.
    uint8_t payload[tsrn::maxPayloadSize];
    payload[0] = static_cast<uint8_t>(messageId >> 8);
    payload[1] = static_cast<uint8_t>(messageId);
    payload[2] = static_cast<uint8_t>(parts >> 8);
    payload[3] = static_cast<uint8_t>(parts);
    unsigned offset = 0;
    for (unsigned index = 1; offset < length; ++index) {
        const unsigned n = std::min(per, length - offset);
        payload[4] = static_cast<uint8_t>(index >> 8);
        payload[5] = static_cast<uint8_t>(index);
        std::copy(data + offset, data + offset + n, payload + tsrn::multiPartHeadSize);
        formMessage(payload, n + tsrn::multiPartHeadSize, type, out);
        offset += n;
    }
}

uniString::utf8 joinMultiPartMessage(const uint8_t* frames, size_t length) {
    struct part {
        unsigned index;
        const uint8_t* data;
        size_t size;
    };
    // The entries point into frames; bytes are copied only once the order is known.
    std::vector<part> parts;
    size_t at = 0;
    // The subtraction cannot wrap: at only moves past frames that fitted whole.
    while (length - at >= tsrn::frameOverhead) {
        const uint8_t* p = frames + at;
        const size_t payload = tsrnFramePayloadLength(p);
        if (length - at < payload + tsrn::frameOverhead) break;
        // The part index is at bytes 10 and 11, after the frame head, message ID and part count.
        if (payload >= tsrn::multiPartHeadSize)
            parts.push_back({(unsigned(p[10]) << 8) | p[11], p + 6 + tsrn::multiPartHeadSize,
                             payload - tsrn::multiPartHeadSize});
        at += payload + tsrn::frameOverhead;
    }
    std::stable_sort(parts.begin(), parts.end(), [](const part& a, const part& b) { return a.index < b.index; });
    uniString::utf8 out;
    for (const part& p : parts) out.append(p.data, p.size);
    return out;
}

uniString::utf8 xteaDecipherHex(const char* hex, size_t hexLength, const uint8_t* key, size_t keyLength) {
    uint8_t keyBytes[16] = {};
    // Key bytes beyond the sixteenth are ignored.
    std::copy(key, key + std::min<size_t>(keyLength, 16), keyBytes);
    uint32_t k[4];
    for (int i = 0; i < 4; ++i)
        k[i] = (uint32_t(keyBytes[4 * i]) << 24) | (uint32_t(keyBytes[4 * i + 1]) << 16) |
               (uint32_t(keyBytes[4 * i + 2]) << 8) | uint32_t(keyBytes[4 * i + 3]);

    uniString::utf8 out;
    for (size_t at = 0; at < hexLength; at += 16) {
        char group[16];
        // A short last group is filled up with zero digits: 20 digits make two groups, the second
        // holding 4 digits and 12 zeros.
        for (size_t i = 0; i < 16; ++i) group[i] = at + i < hexLength ? hex[at + i] : '0';
        uint32_t v0 = hexWord(group);
        uint32_t v1 = hexWord(group + 8);
        xteaDecipher(v0, v1, k);
        appendWordText(v0, out);
        appendWordText(v1, out);
    }
    return out;
}
