#pragma once
// What a stream's source says about its music, stamped with the ring write
// position it belongs to, so that every reader is given what is in force at
// its own position.
//
// Positions wrap at 2^32: of two positions the one further behind the write
// position W, (W - p) mod 2^32, is the earlier. Every store keeps the stamps
// of the last ring's worth of data plus the one in force when that stretch
// began; older stamps go only when a newer one arrives, so a stream whose
// title never changes keeps its one stamp however much audio passes.

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "base/uniString.h"

// The position a reader passes to ask for the newest stamp.
constexpr uint32_t newestStampPosition = 0xFFFFFFFFu;

// What a reader learnt from a look-up: the store's generation then, and
// where the next stamp after the position it asked about stood.
struct stampMark {
    uint64_t generation = ~uint64_t(0);  // none yet
    uint32_t from = 0;                   // the position asked about
    uint32_t next = 0;
    bool hasNext = false;
};

template <class Data>
class stampStore {
public:
    struct stamp {
        uint32_t position;
        Data data;
    };

    // A source that sends titles or images without audio between them would
    // otherwise pile up stamps until a ring of audio passed them.
    static constexpr size_t maxStamps = 64;

    // Appends (writePos, data) and trims: every stamp before the one in force
    // at writePos - ringSize goes. A stamp at the same position is replaced,
    // since no reader can ever see it, and past maxStamps the oldest go.
    void add(uint32_t writePos, uint32_t ringSize, Data data) {
        std::lock_guard<std::mutex> hold(m_lock);
        m_generation.fetch_add(1, std::memory_order_release);
        age(writePos, ringSize);
        if (!m_stamps.empty() && m_stamps.back().position == writePos) {
            m_stamps.back().data = std::move(data);
            return;
        }
        m_stamps.push_back({writePos, std::move(data)});
        size_t firstWithin = 0;
        while (writePos - m_stamps[firstWithin].position > ringSize) ++firstWithin;
        if (firstWithin > 1) m_stamps.erase(m_stamps.begin(), m_stamps.begin() + (firstWithin - 1));
        while (m_stamps.size() > maxStamps) m_stamps.pop_front();
    }

    // The data of the newest stamp at or before position (newestStampPosition:
    // the newest of all); false when every stamp lies after it.
    bool lookup(uint32_t writePos, uint32_t ringSize, uint32_t position, Data& out) {
        stampMark unused;
        return lookup(writePos, ringSize, position, out, unused);
    }

    // lookup() for a position, noting in mark where its answer stops holding.
    bool lookup(uint32_t writePos, uint32_t ringSize, uint32_t position, Data& out, stampMark& mark) {
        std::lock_guard<std::mutex> hold(m_lock);
        mark.generation = m_generation.load(std::memory_order_relaxed);
        mark.from = position;
        mark.hasNext = false;
        if (m_stamps.empty()) return false;
        if (position == newestStampPosition) {
            // The newest changes with every stamp: no mark holds it.
            mark.generation = ~uint64_t(0);
            out = m_stamps.back().data;
            return true;
        }
        age(writePos, ringSize);
        const uint32_t behind = writePos - position;
        for (auto it = m_stamps.rbegin(); it != m_stamps.rend(); ++it) {
            if (writePos - it->position >= behind) {
                out = it->data;
                return true;
            }
            mark.next = it->position;
            mark.hasNext = true;
        }
        return false;
    }

    // True while what lookup() answered when it filled mark still holds at
    // position: no stamp came or went, and position lies between the one it
    // asked about and the next stamp. Takes no lock.
    bool sameAs(const stampMark& mark, uint32_t position) const {
        if (mark.generation != m_generation.load(std::memory_order_acquire)) return false;
        if (static_cast<int32_t>(position - mark.from) < 0) return false;
        return !mark.hasNext || static_cast<int32_t>(position - mark.next) < 0;
    }

    void clear() {
        std::lock_guard<std::mutex> hold(m_lock);
        m_generation.fetch_add(1, std::memory_order_release);
        m_stamps.clear();
    }

    std::vector<uint32_t> positions() const {
        std::lock_guard<std::mutex> hold(m_lock);
        std::vector<uint32_t> out;
        for (const auto& s : m_stamps) out.push_back(s.position);
        return out;
    }

private:
    // A stamp more than a ring behind is in force for every reader that has
    // not been lapped, whatever its exact position. Pulling it up to just past
    // a ring behind keeps it from wrapping round 2^32 and reading as new when
    // the title does not change for days of audio.
    void age(uint32_t writePos, uint32_t ringSize) {
        const uint32_t oldest = writePos - ringSize - 1;
        for (auto& s : m_stamps) {
            if (writePos - s.position <= ringSize) break;
            s.position = oldest;
        }
    }

    mutable std::mutex m_lock;
    std::deque<stamp> m_stamps;  // oldest first
    std::atomic<uint64_t> m_generation{0};  // bumped by add() and clear()
};

// The v1 form of a stamp: the text v1 listeners insert, and for metadata from
// a v2 document its extension text, which the directory update sends.
struct v1MetadataStamp {
    uniString::utf8 v1Text;
    uniString::utf8 extensionText;
};

using frameBytes = std::vector<uint8_t>;

// Artwork frames of one image kind: the stamps for listeners that start, and
// the latest frames as the source sent them.
class artworkStore {
public:
    void set(uint32_t writePos, uint32_t ringSize, const frameBytes& frames) {
        {
            std::lock_guard<std::mutex> hold(m_lock);
            m_latest = frames;
        }
        m_cache.add(writePos, ringSize, frames);
    }
    bool lookup(uint32_t writePos, uint32_t ringSize, uint32_t position, frameBytes& out) {
        return m_cache.lookup(writePos, ringSize, position, out);
    }
    frameBytes latest() const {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_latest;
    }
    void clear() {
        m_cache.clear();
        std::lock_guard<std::mutex> hold(m_lock);
        m_latest.clear();
    }
    std::vector<uint32_t> positions() const { return m_cache.positions(); }

private:
    stampStore<frameBytes> m_cache;
    mutable std::mutex m_lock;
    frameBytes m_latest;
};

// Every stamped store of one stream.
struct streamMetadata {
    stampStore<v1MetadataStamp> v1Metadata;
    stampStore<frameBytes> v2Metadata;
    artworkStore streamArtwork;
    artworkStore playingArtwork;

    void clear() {
        v1Metadata.clear();
        v2Metadata.clear();
        streamArtwork.clear();
        playingArtwork.clear();
    }
};
