#pragma once
// Tessaron 2.1 frames: sync byte 0x5A, 0x00, big-endian message type and
// payload length, the payload, then 0x00. Builders append to byte vectors or
// write into fixed frame buffers; xteaDecipherHex undoes the source log-in's
// enciphered user and password.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/uniString.h"

namespace tsrn {

constexpr uint8_t syncByte = 0x5A;
constexpr unsigned frameOverhead = 7;  // head 6, trailing 0x00
constexpr unsigned maxPayloadSize = 16377;
constexpr unsigned maxFrameSize = maxPayloadSize + frameOverhead;  // 16384
constexpr unsigned multiPartHeadSize = 6;  // message ID, part count, part index

}  // namespace tsrn

enum tsrnMessageType : uint16_t {
    MSG_AUTHENTICATE = 0x1001,
    MSG_BITRATE = 0x1002,
    MSG_BUFFERSIZE = 0x1003,
    MSG_STANDBY = 0x1004,
    MSG_TERMINATE = 0x1005,
    MSG_FLUSH_CACHED_METADATA = 0x1006,
    MSG_LISTENER_AUTHENTICATE = 0x1007,
    MSG_MAX_PAYLOAD_SIZE = 0x1008,
    MSG_CIPHER = 0x1009,
    MSG_MIME_TYPE = 0x1040,
    MSG_FILE_TRANSFER_BEGIN = 0x1050,
    MSG_FILE_TRANSFER_DATA = 0x1051,
    MSG_ICYNAME = 0x1100,
    MSG_ICYGENRE = 0x1101,
    MSG_ICYURL = 0x1102,
    MSG_ICYPUB = 0x1103,
    MSG_METADATA_FIRST = 0x3000,  // cacheable metadata, in parts
    MSG_XML_METADATA = 0x3902,
    MSG_METADATA_LAST = 0x3FFF,
    MSG_ARTWORK_FIRST = 0x4000,  // cacheable artwork, in parts
    MSG_ARTWORK_PLAYING = 0x0100,  // bit: now-playing (else stream) artwork
    MSG_ARTWORK_LAST = 0x4FFF,
    MSG_PASS_THROUGH_FIRST = 0x5000,
    MSG_PASS_THROUGH_LAST = 0x6FFF,
    MSG_MP3_DATA = 0x7000,  // every type from here up is stream data
    MSG_AAC_LC_DATA = 0x8001,
    MSG_AACP_DATA = 0x8003,
    MSG_OGG_DATA = 0x8004,
};

inline bool tsrnIsMetadataType(unsigned t) { return t >= MSG_METADATA_FIRST && t <= MSG_METADATA_LAST; }
inline bool tsrnIsArtworkType(unsigned t) { return t >= MSG_ARTWORK_FIRST && t <= MSG_ARTWORK_LAST; }
inline bool tsrnIsPassThroughType(unsigned t) { return t >= MSG_PASS_THROUGH_FIRST && t <= MSG_PASS_THROUGH_LAST; }
inline bool tsrnIsDataType(unsigned t) { return t >= MSG_MP3_DATA; }

// The fields of a frame head at p (at least 6 bytes).
inline unsigned tsrnFrameType(const uint8_t* p) { return (unsigned(p[2]) << 8) | p[3]; }
inline unsigned tsrnFramePayloadLength(const uint8_t* p) { return (unsigned(p[4]) << 8) | p[5]; }

// Whether the bytes at p, have of them in, can open a frame: the sync byte,
// the zero byte and a payload length no frame exceeds. A head still arriving
// is judged as far as it has come. A reader that finds none skips to the
// next sync byte: a cut head looks like this, whichever field it garbles.
inline bool tsrnCouldBeFrameHead(const uint8_t* p, size_t have) {
    if (have == 0) return true;
    if (p[0] != tsrn::syncByte || (have > 1 && p[1] != 0)) return false;
    return have < 6 || tsrnFramePayloadLength(p) <= tsrn::maxPayloadSize;
}

// Whether the size bytes at p, as long as their head says, end as a frame
// ends: with 0x00. A frame whose length field falls short of or runs past
// its payload, or whose tail is lost, ends otherwise; it is no frame a
// listener may get.
inline bool tsrnFrameEndsWell(const uint8_t* p, size_t size) { return size >= tsrn::frameOverhead && p[size - 1] == 0; }

// Appends one frame; throws "formMessage message payload N is too big" above
// the largest payload, appending nothing.
void formMessage(const uint8_t* payload, unsigned length, unsigned type, std::vector<uint8_t>& out);

// Appends one frame of the first min(length, maxPayload) bytes; returns the
// bytes not yet framed. maxPayload 0 appends nothing. maxPayload is capped at
// the largest payload.
unsigned tsrnAppendFrame(const uint8_t* payload, unsigned length, unsigned maxPayload, unsigned type,
                         std::vector<uint8_t>& out);

// Writes one frame at the start of buf, its payload min(length, maxPayload,
// bufSize - 7) bytes; returns the bytes left over. Nothing is written (and
// length returned) when bufSize <= 7 or maxPayload is 0.
unsigned tsrnFormFrame(const uint8_t* payload, unsigned length, unsigned maxPayload, unsigned type, uint8_t* buf,
                       unsigned bufSize);

// Splits data into frames of at most maxPayload bytes, each payload headed
// by (messageId, part count, part index from 1). Throws std::runtime_error
// when maxPayload is not in 7..16377 or the parts would exceed 65535.
void formMultiPartMessage(const uint8_t* data, unsigned length, unsigned type, unsigned maxPayload,
                          std::vector<uint8_t>& out, uint16_t messageId);

// The message back out of consecutive multi-part frames: their payloads
// without frame and part heads, in part-index order (frames of one index in
// the order given). A frame too short to hold a part head adds nothing; a
// torn frame ends the walk.
uniString::utf8 joinMultiPartMessage(const uint8_t* frames, size_t length);

// XTEA (32 rounds) decipher of hexadecimal text: groups of 16 digits are two
// big-endian words; each deciphered word gives its bytes up to its first
// zero byte. A non-hex digit counts as 0; the key is padded with zero bytes
// to 16 and read as four big-endian words.
uniString::utf8 xteaDecipherHex(const char* hex, size_t hexLength, const uint8_t* key, size_t keyLength);
