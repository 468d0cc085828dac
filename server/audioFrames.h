#pragma once
// What the frame heads of an audio file say of its pace: MPEG audio (layers
// I to III, MPEG 1, 2 and 2.5) and AAC in ADTS frames. An intro or backup
// file is sent at the stream's bitrate; a stream that has none (a v1 source
// without icy-br) plays its files at their own.

#include <cstddef>
#include <cstdint>

// The file's average bytes per second over its frames from the first one
// that is followed by another where its head says, to the first byte that
// is no frame head; 0 when no two frames in a row are found.
uint32_t audioBytesPerSecond(const uint8_t* data, size_t size);
