#pragma once
// What an audio file says of its pace: the frame heads of MPEG audio
// (layers I to III, MPEG 1, 2 and 2.5) and of AAC in ADTS frames, or the
// granule positions of Ogg Vorbis and Opus pages. An intro or backup file is
// sent at the stream's bitrate; a stream that has none (a v1 source without
// icy-br) plays its files at their own.

#include <cstddef>
#include <cstdint>

// The bitrates real audio of the formats served has: MPEG audio and AAC go
// no lower than 8 kbit/s, Opus to 6, and 7.1 AAC at 48 kHz at its top rate
// stays below 2.5 Mbit/s. A pace outside says nothing true of the file (a
// header's rate, granule positions and frame lengths are only its word),
// and believed it would send the file as fast as a reader takes it.
constexpr uint32_t lowestAudioBitrate = 6000;
constexpr uint32_t highestAudioBitrate = 4000000;
// The most a stream's declared bitrate (a source's or an upstream's word,
// icy-br among them) is believed where the stream sets no limit: above the
// audio bitrates served, with room for video, and far below a huge claim
// that would pace a relay or a file as fast as the socket goes.
constexpr long long maxTrustedBitrate = 10000000;

// The file's average bytes per second. Ogg: over the pages of its first
// logical stream, whose first page names the rate its granule positions
// count; 0 without two positions that differ. Else over its frames from the
// first one that is followed by another where its head says, to the first
// byte that is no frame head; 0 when no two frames in a row are found. 0
// too for a pace outside the bitrates above.
uint32_t audioBytesPerSecond(const uint8_t* data, size_t size);

// A little-endian 32-bit field, as Ogg pages and APE tags hold them.
inline uint32_t littleEndian32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
