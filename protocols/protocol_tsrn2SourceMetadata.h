#pragma once
// Reassembly of the cacheable metadata and artwork that v2 senders send in up
// to 32 parts. A source's parts of one message type are collected in one
// entry whatever their message id; a relay pump keeps one entry per type and
// message id. Parts come in any order; a part count that changes or a part
// that comes twice starts the entry afresh.
//
// Bounded: at most a given number of messages are in progress at once and at
// most a given number of bytes are held over all of them; beyond that the
// entry touched longest ago goes first. No input can make a connection hold
// more.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

class tsrnMetadataAssembler {
public:
    static constexpr unsigned maxParts = 32;
    static constexpr size_t maxEntries = 16;
    static constexpr size_t maxHeldBytes = 4u << 20;

    struct limits {
        size_t entries = maxEntries;
        size_t heldBytes = maxHeldBytes;
        bool keyById = false;  // one entry per type and message id
    };

    tsrnMetadataAssembler() = default;
    explicit tsrnMetadataAssembler(const limits& l) : m_limits(l) {}

    enum class status {
        tooSmall,  // payload shorter than the multi-part head: dropped
        badHead,   // part count or index out of range: dropped
        stored,    // kept, the message is not complete yet
        complete,  // the whole message is in `whole`; the entry is gone
    };

    struct outcome {
        status result = status::stored;
        unsigned id = 0, span = 0, index = 0;  // the multi-part head as sent
        bool spanReset = false;                // the entry restarted for a new part count
        unsigned oldSpan = 0;                  // its part count before (0 for a new entry)
        bool duplicateReset = false;           // the entry restarted for a repeated part
        size_t evicted = 0;                    // entries dropped to stay within the bounds
        std::vector<uint8_t> whole;            // parts 1..span, when complete
    };

    // payload: the frame's whole payload, multi-part head included.
    outcome add(uint16_t type, const uint8_t* payload, size_t length);

    void clear();
    size_t entries() const { return m_entries.size(); }
    size_t heldBytes() const { return m_held; }

private:
    struct fragments {
        unsigned span = 0;
        unsigned received = 0;
        std::array<std::vector<uint8_t>, maxParts> parts;
        std::array<bool, maxParts> have{};
        uint64_t lastTouch = 0;
    };

    void reset(fragments& f);
    size_t evictOldest(uint32_t keep);

    limits m_limits;
    std::map<uint32_t, fragments> m_entries;
    size_t m_held = 0;
    uint64_t m_clock = 0;
};
