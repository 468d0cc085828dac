#include "server/ringBuffer.h"

#include <cassert>
#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "server/signalPipe.h"

#if defined(__SANITIZE_THREAD__)
// A reader's copy may overlap a writer by design; validate() throws such
// bytes away. Tell ThreadSanitizer so, for exactly that copy.
extern "C" void AnnotateIgnoreReadsBegin(const char* file, int line);
extern "C" void AnnotateIgnoreReadsEnd(const char* file, int line);
#define MV_RACY_READ_BEGIN() AnnotateIgnoreReadsBegin(__FILE__, __LINE__)
#define MV_RACY_READ_END() AnnotateIgnoreReadsEnd(__FILE__, __LINE__)
#else
#define MV_RACY_READ_BEGIN() ((void)0)
#define MV_RACY_READ_END() ((void)0)
#endif

void ringBuffer::allocate(uint32_t size) {
    if (size < 2 || (size & (size - 1)) != 0) throw std::invalid_argument("ring size must be a power of two");
    m_data.reset(new uint8_t[size]);
    m_size = size;
    m_mask = size - 1;
}

void ringBuffer::restartAt(uint32_t position) {
    m_writePos.store(position);
    m_writeEnd.store(position);
}

ringSizing computeRingSize(const ringSizeOptions& options, int bitrate, int maxPayloadSize) {
    ringSizing r{false, options.fixedSize, 0};
    if (bitrate < 0) bitrate = 0;
    if (options.bufferType == 1 && bitrate != 0) {
        r.fromTime = true;
        const double bytes = options.adaptiveSeconds * bitrate * 1024.0 * 0.125;
        // Negative or absurd settings must not wrap the integer conversion.
        r.requested = bytes <= 0.0 ? 0 : (bytes >= 1e18 ? uint64_t(1e18) : static_cast<uint64_t>(bytes));
    }
    const uint64_t limit = std::min<uint64_t>(options.hardLimit, largestRingSize);
    r.requested = std::min(r.requested, limit);
    uint64_t floor = minimumRingSize;
    if (maxPayloadSize > 0) floor = std::max<uint64_t>(floor, 4 * (static_cast<uint64_t>(maxPayloadSize) + 7));
    const uint64_t want = std::max(r.requested, floor);
    uint64_t s = 2;
    while (s < want && s < largestRingSize) s <<= 1;
    r.size = static_cast<uint32_t>(s);
    return r;
}

void ringBuffer::recordSyncPoint() {
    // Called with m_writerLock held, so the write position cannot move.
    std::lock_guard<std::mutex> g(m_lock);
    const uint32_t w = m_writePos.load(std::memory_order_relaxed);
    m_syncPoints.push_back(w);
    // Drop the points that left the one-ring window [w - size, w]; the one
    // just appended is always inside, so the loop stops.
    while (static_cast<uint32_t>(w - m_syncPoints.front()) > m_size) m_syncPoints.pop_front();
}

void ringBuffer::copyIn(const uint8_t* bytes, size_t length) {
    while (length > 0) {
        const uint32_t w = m_writePos.load(std::memory_order_relaxed);
        const uint32_t offset = w & m_mask;
        const uint32_t chunk = static_cast<uint32_t>(std::min<size_t>(length, m_size - offset));
        // Announce the stretch we overwrite before touching it (seqlock
        // order): a reader whose copy saw any of the new bytes sees this end.
        m_writeEnd.store(w + chunk, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        std::memcpy(m_data.get() + offset, bytes, chunk);
        m_writePos.store(w + chunk, std::memory_order_release);
        bytes += chunk;
        length -= chunk;
    }
}

void ringBuffer::write(const void* bytes, size_t length, bool syncPoint) {
    const piece p{static_cast<const uint8_t*>(bytes), length};
    writePieces(&p, 1, syncPoint);
}

void ringBuffer::writePieces(const piece* pieces, size_t count, bool syncPoint) {
    if (m_size == 0) return;
    std::lock_guard<std::mutex> g(m_writerLock);
    if (syncPoint) recordSyncPoint();
    for (size_t i = 0; i < count; ++i) copyIn(pieces[i].data, pieces[i].length);
}

void ringBuffer::wakeWaiters() {
    // Pairs with the fence in signalPipe::clear(): either we see the flag a
    // clearing reader raised, or that reader sees the bytes just written.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    const uint32_t w = m_writePos.load(std::memory_order_acquire);
    if (!m_rearmed.exchange(false)) {
        if (!m_hurryArmed.load(std::memory_order_relaxed)) return;
        if (static_cast<int32_t>(w - m_hurryAt.load(std::memory_order_relaxed)) < 0) return;
    }
    std::lock_guard<std::mutex> g(m_waiterLock);
    // One group per network thread (and the odd pipe with a descriptor of
    // its own): a write costs a few raises, however many listen.
    const uint32_t share = m_size / hurryShare;
    bool armed = false;
    uint32_t at = 0;
    for (signalPipe* p : m_waiters) {
        p->signal();
        // A pipe of its own is woken at once; a group waits for its tick.
        if (!p->isGroup()) continue;
        const uint32_t since = p->wokenAt();
        // Signed: a take may have noted a later position than the w read here.
        if (static_cast<int32_t>(w - since) > static_cast<int32_t>(share)) {
            // Its members woke at since or later: the next share would lap
            // the ones that caught up then.
            p->hurry();
            continue;
        }
        const uint32_t due = since + share + 1;
        if (!armed || static_cast<int32_t>(due - at) < 0) at = due;
        armed = true;
    }
    // A take raises m_rearmed, and the next write looks again.
    m_hurryAt.store(at, std::memory_order_relaxed);
    m_hurryArmed.store(armed, std::memory_order_relaxed);
}

uint32_t ringBuffer::startPosition() const {
    std::lock_guard<std::mutex> g(m_lock);
    const uint32_t w = m_writePos.load(std::memory_order_acquire);
    // Points that fell out of the ring since the last trim would lap the
    // reader at once; they are not offered.
    size_t first = 0;
    while (first < m_syncPoints.size() && static_cast<uint32_t>(w - m_syncPoints[first]) > m_size) ++first;
    const uint64_t n = m_syncPoints.size() - first;
    if (n == 0) return 0;
    const uint32_t oldest = m_syncPoints[first];
    const uint32_t newest = m_syncPoints.back();
    const uint32_t span = newest - oldest;
    if (span == 0) return newest;
    // q estimates how many sync points cover a quarter of the ring.
    const uint64_t q = (n + 1) * static_cast<uint64_t>(m_size / 4) / span;
    if (q > n) return oldest;
    if (q == 0) return newest;
    return m_syncPoints[first + (n - q)];
}

void ringBuffer::waitForData(signalPipe* pipe, uint32_t readPos) {
    {
        std::lock_guard<std::mutex> g(m_waiterLock);
        signalPipe* waiter = pipe;
        if (signalPipe* group = makeGroupOf(pipe)) {
            group->addMember(pipe);
            waiter = group;
        }
        const auto at = std::lower_bound(m_waiters.begin(), m_waiters.end(), waiter);
        if (at == m_waiters.end() || *at != waiter) {
            m_waiters.insert(at, waiter);
            if (waiter->isGroup()) waiter->countFromNow();
        }
        waiter->watchRearm(&m_rearmed);
    }
    m_rearmed.store(true);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (m_writePos.load() == readPos) return;
    // Data (or a lap) is already there: wake at once and do not stay listed.
    {
        std::lock_guard<std::mutex> g(m_waiterLock);
        eraseWaiter(pipe);
    }
    pipe->signal();
}

void ringBuffer::removeWaiter(signalPipe* pipe) {
    std::lock_guard<std::mutex> g(m_waiterLock);
    eraseWaiter(pipe);
}

signalPipe* ringBuffer::groupOf(const signalPipe* pipe) const {
    if (!pipe->line()) return nullptr;
    for (auto& g : m_groups)
        if (g->line() == pipe->line()) return g.get();
    return nullptr;
}

signalPipe* ringBuffer::makeGroupOf(const signalPipe* pipe) {
    if (signalPipe* g = groupOf(pipe)) return g;
    if (!pipe->line()) return nullptr;
    m_groups.push_back(signalPipe::makeGroup(pipe->line(), &m_writePos));
    return m_groups.back().get();
}

void ringBuffer::eraseWaiter(signalPipe* pipe) {
    signalPipe* waiter = pipe;
    if (signalPipe* group = groupOf(pipe)) {
        // An empty group stays out of the list: nothing to wake, and its
        // line may go with its thread.
        if (!group->removeMember(pipe) || group->memberCount() > 0) return;
        waiter = group;
    }
    const auto at = std::lower_bound(m_waiters.begin(), m_waiters.end(), waiter);
    if (at != m_waiters.end() && *at == waiter) m_waiters.erase(at);
    waiter->unwatchRearm(&m_rearmed);
}

ringBuffer::readStatus ringBuffer::readable(uint32_t readPos, size_t maxLength, piece out[2], size_t& pieceCount) const {
    pieceCount = 0;
    if (m_size == 0) return readStatus::empty;
    const uint32_t w = m_writePos.load(std::memory_order_acquire);
    const uint32_t available = w - readPos;
    if (available > m_size) return readStatus::lapped;
    if (available == 0 || maxLength == 0) return readStatus::empty;
    size_t length = std::min<size_t>(available, maxLength);
    const uint32_t offset = readPos & m_mask;
    const size_t first = std::min<size_t>(length, m_size - offset);
    out[pieceCount++] = piece{m_data.get() + offset, first};
    if (length > first) out[pieceCount++] = piece{m_data.get(), length - first};
    return readStatus::data;
}

bool ringBuffer::validate(uint32_t readPos) const {
    // Pairs with the release fence in copyIn(): if the bytes we just used
    // include any from a copy in progress, we see that copy's end here.
    std::atomic_thread_fence(std::memory_order_acquire);
    const uint32_t end = m_writeEnd.load(std::memory_order_relaxed);
    return static_cast<uint32_t>(end - readPos) <= m_size;
}

ringBuffer::readStatus ringBuffer::copyOut(uint32_t readPos, void* dest, size_t maxLength, size_t& copied) const {
    copied = 0;
    piece pieces[2];
    size_t count = 0;
    const readStatus s = readable(readPos, maxLength, pieces, count);
    if (s != readStatus::data) return s;
    uint8_t* d = static_cast<uint8_t*>(dest);
    size_t total = 0;
    MV_RACY_READ_BEGIN();
    for (size_t i = 0; i < count; ++i) {
        std::memcpy(d + total, pieces[i].data, pieces[i].length);
        total += pieces[i].length;
    }
    MV_RACY_READ_END();
    if (!validate(readPos)) return readStatus::lapped;
    copied = total;
    return readStatus::data;
}

std::vector<uint32_t> ringBuffer::syncPoints() const {
    std::lock_guard<std::mutex> g(m_lock);
    return std::vector<uint32_t>(m_syncPoints.begin(), m_syncPoints.end());
}

size_t ringBuffer::waiterCount() const {
    std::lock_guard<std::mutex> g(m_waiterLock);
    size_t n = 0;
    for (const signalPipe* w : m_waiters) n += w->isGroup() ? w->memberCount() : 1;
    return n;
}

bool ringBuffer::isWaiting(signalPipe* pipe) const {
    std::lock_guard<std::mutex> g(m_waiterLock);
    if (const signalPipe* group = groupOf(pipe)) return group->hasMember(pipe);
    return std::binary_search(m_waiters.begin(), m_waiters.end(), pipe);
}
