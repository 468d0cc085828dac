#pragma once
// A stream's intro or backup audio, held twice: raw bytes for v1 listeners
// and the same bytes cut into Tessaron frames for v2 listeners. The contents
// are immutable once published and shared by every listener that plays them
// (a listener keeps the shared_ptr it got; a later setData or load does not
// disturb it).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/uniString.h"

// Where the audio lies once tags are removed: ID3v2 in front, ID3v1,
// Lyrics3 v2 and APE at the end. Every step is bounds-checked; a tag that
// claims more bytes than there are is not trusted beyond the data.
struct audioRange {
    size_t begin;
    size_t end;
    size_t size() const { return end - begin; }
};
audioRange stripAudioTags(const uint8_t* data, size_t size);

class specialFile {
public:
    using buffer = std::shared_ptr<const std::vector<uint8_t>>;
    struct contents {
        buffer rawData;  // never null
        buffer frames;   // never null
        // The audio's own pace by its frame heads (0: not known, or none
        // real audio has), for a stream that has no bitrate to send it at.
        uint32_t bytesPerSecond = 0;
    };

    explicit specialFile(std::string kind);  // "intro" or "backup"
    specialFile(const specialFile&) = delete;
    specialFile& operator=(const specialFile&) = delete;

    const std::string& kind() const { return m_kind; }

    // Replace the contents from a file: "%d" in the name becomes the bitrate
    // (kbit/s); the file may hold at most maxspecialfilesize bytes. Failures
    // log one ERROR line and leave the holder empty; an empty name is no
    // failure and logs nothing.
    void load(const uniString::utf8& fileName, int bitrate, int maxPayloadSize, int dataType,
              const uniString::utf8& logPrefix);
    // Replace the contents with bytes as they are (a v2 source's upload).
    void setData(const std::vector<uint8_t>& bytes, int maxPayloadSize, int dataType);

    contents get() const;
    buffer rawData() const { return get().rawData; }
    buffer frames() const { return get().frames; }
    bool empty() const { return get().rawData->empty(); }

    // The two halves of load(), so a stream can read its files before it
    // takes the registry lock and publish them afterwards.
    static contents read(const std::string& kind, const uniString::utf8& fileName, int bitrate, int maxPayloadSize,
                         int dataType, const uniString::utf8& logPrefix, uint64_t maxFileSize);
    static contents build(const uint8_t* bytes, size_t length, int maxPayloadSize, int dataType);
    void publish(contents c);

private:
    const std::string m_kind;
    mutable std::mutex m_lock;  // guards m_contents (the pointers, not the data)
    contents m_contents;
};
