#pragma once
// One ring of a stream: a power-of-two byte array addressed by an ever-growing
// 32-bit write position, the positions at which a reader may join (sync
// points) and the listeners sleeping until the next write.
//
// Writers never wait for readers. A reader keeps its own absolute read
// position; it may be overtaken by the writer, and then it starts again from
// startPosition(). Every position comparison is done as an unsigned
// difference (writePos - readPos), so it holds across the 2^32 wrap.
//
// Memory protocol: the write position is published with release after the
// bytes are in the array; just before copying, a writer announces the end of
// the stretch it is about to overwrite (writeEnd). A reader that copied or
// sent bytes from readPos on keeps them only when validate(readPos) still
// holds afterwards: writeEnd - readPos <= size. A reader being lapped
// therefore never counts overwritten bytes; it resynchronises instead.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

class signalPipe;

// The options that decide a stream's ring size, as configured.
struct ringSizeOptions {
    int bufferType = 1;              // 1 sizes by time, anything else fixed
    uint64_t fixedSize = 1048576;    // bytes
    double adaptiveSeconds = 5.0;    // seconds of audio when sizing by time
    uint64_t hardLimit = 16777216;   // upper limit of the requested size
};

struct ringSizing {
    bool fromTime;       // the size was computed from the bitrate
    uint64_t requested;  // after the hard limit
    uint32_t size;       // what both rings get: a power of two
};

// A ring must hold at least this much whatever is configured, so that a
// listener starting a quarter of a ring behind still has whole frames
// (four frames of the largest payload) ahead of it.
constexpr uint32_t minimumRingSize = 65536;
// Larger limits would ask for more than the largest 32-bit power of two.
constexpr uint64_t largestRingSize = 2147483648u;

// bitrate in kbit/s (negative counts as 0), maxPayloadSize in bytes.
ringSizing computeRingSize(const ringSizeOptions& options, int bitrate, int maxPayloadSize);

class ringBuffer {
public:
    struct piece {
        const uint8_t* data;
        size_t length;
    };

    enum class readStatus { data, empty, lapped };

    ringBuffer() = default;
    ringBuffer(const ringBuffer&) = delete;
    ringBuffer& operator=(const ringBuffer&) = delete;

    // Once, before any write. size must be a power of two of at least 2.
    void allocate(uint32_t size);
    // Only before the first write: the stream's first byte gets this position.
    // Tests use it to reach the 2^32 wrap without writing 4 GiB.
    void restartAt(uint32_t position);

    uint32_t size() const { return m_size; }
    uint32_t mask() const { return m_mask; }
    const uint8_t* data() const { return m_data.get(); }
    // Everything before this position has been written.
    uint32_t writePos() const { return m_writePos.load(std::memory_order_acquire); }

    // Writers. Any number of threads may call these; whole writes are
    // serialised, so the pieces of one write stay together (a frame head, its
    // payload and its tail). With syncPoint the write starts at a position a
    // reader may join at; a zero-length write still records it.
    void write(const void* bytes, size_t length, bool syncPoint);
    void writePieces(const piece* pieces, size_t count, bool syncPoint);
    // Wake every registered waiter (after a write that moved bytes). Costs
    // nothing while every waiter is still signalled from an earlier write.
    // A network thread gathers its woken listeners for a tick; once a group
    // of them may have more than size() / hurryShare bytes unsent, its
    // thread is hurried, so that no tick costs a listener that keeps up a
    // single byte, however small the ring against the stream's rate.
    void wakeWaiters();
    static constexpr uint32_t hurryShare = 4;

    // Readers.
    uint32_t startPosition() const;
    // Register the pipe, then look for data after readPos: when there is some
    // (or the reader has been lapped) the pipe is signalled at once and not
    // kept. Registering first means no write can slip between the look and
    // the registration unnoticed.
    void waitForData(signalPipe* pipe, uint32_t readPos);
    void removeWaiter(signalPipe* pipe);

    // Up to maxLength readable bytes from readPos on, as at most two pieces
    // of the array (to its end, then from its start). Send them, then call
    // validate(readPos) before counting them.
    readStatus readable(uint32_t readPos, size_t maxLength, piece out[2], size_t& pieceCount) const;
    // True while nothing from readPos on has been (or is being) overwritten.
    bool validate(uint32_t readPos) const;
    // readable() + copy + validate(): copied receives the bytes that count.
    readStatus copyOut(uint32_t readPos, void* dest, size_t maxLength, size_t& copied) const;

    // For tests and statistics.
    std::vector<uint32_t> syncPoints() const;
    size_t waiterCount() const;
    bool isWaiting(signalPipe* pipe) const;

private:
    void recordSyncPoint();
    void copyIn(const uint8_t* bytes, size_t length);
    // m_waiterLock held for these.
    void eraseWaiter(signalPipe* pipe);
    // The group of the pipes sharing pipe's line (nullptr: none yet, or a
    // pipe with a descriptor of its own); makeGroupOf() makes it on first use.
    signalPipe* groupOf(const signalPipe* pipe) const;
    signalPipe* makeGroupOf(const signalPipe* pipe);

    std::unique_ptr<uint8_t[]> m_data;
    uint32_t m_size = 0;
    uint32_t m_mask = 0;
    std::atomic<uint32_t> m_writePos{0};
    std::atomic<uint32_t> m_writeEnd{0};  // writePos, or the end of the copy in progress

    std::mutex m_writerLock;  // one write at a time; readers never take it

    mutable std::mutex m_lock;  // guards m_syncPoints
    std::deque<uint32_t> m_syncPoints;  // oldest first

    mutable std::mutex m_waiterLock;  // taken after m_lock is released, never inside it
    // Not owned; sorted, so a write walks an array rather than a tree. Pipes
    // sharing a network thread's line are not listed themselves: their group
    // for that line is, while it has members.
    std::vector<signalPipe*> m_waiters;
    // Raised whenever a waiter may have a clear flag (it registered, or it
    // cleared its pipe); while it is down every waiter is signalled already
    // and a write need not visit them, however small and frequent the writes.
    std::atomic<bool> m_rearmed{false};
    // While some raised group is not hurried yet: the write position at
    // which the first of them has to be (set under m_waiterLock, read by
    // every write without it).
    std::atomic<bool> m_hurryArmed{false};
    std::atomic<uint32_t> m_hurryAt{0};
    // One group per line, kept once made. Last: a group may still re-arm the
    // flag above while it goes.
    std::vector<std::unique_ptr<signalPipe>> m_groups;
};
