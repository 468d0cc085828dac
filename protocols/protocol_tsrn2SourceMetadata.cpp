/*
 * Joins numbered message parts into one payload, holding them in a map until as many distinct
 * parts as the span have arrived. add() checks the head, finds or makes the entry, restarts it on
 * a contradiction, makes room and stores the part. m_held must equal the summed size of all stored
 * parts, so an entry goes through reset() before it is erased, while clear() zeroes the total
 * itself.
 */
#include "protocols/protocol_tsrn2SourceMetadata.h"

#include "server/tsrnFrame.h"

namespace {

unsigned be16(const uint8_t* p) { return (unsigned(p[0]) << 8) | p[1]; }

}  // namespace

// Leaves span and lastTouch alone, so add() can still report the old span afterwards.
void tsrnMetadataAssembler::reset(fragments& f) {
    for (unsigned i = 0; i < maxParts; ++i) {
        m_held -= f.parts[i].size();
        f.parts[i].clear();
        f.have[i] = false;
    }
    f.received = 0;
}

// Never picks keep, so add()'s reference to that entry stays valid. The 0 returned when no other
// entry is left ends add()'s loops.
size_t tsrnMetadataAssembler::evictOldest(uint32_t keep) {
    auto oldest = m_entries.end();
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it)
        if (it->first != keep && (oldest == m_entries.end() || it->second.lastTouch < oldest->second.lastTouch))
            oldest = it;
    if (oldest == m_entries.end()) return 0;
    reset(oldest->second);
    m_entries.erase(oldest);
    return 1;
}

tsrnMetadataAssembler::outcome tsrnMetadataAssembler::add(uint16_t type, const uint8_t* payload, size_t length) {
    outcome o;
    if (length < tsrn::multiPartHeadSize) {
        o.result = status::tooSmall;
        return o;
    }
    o.id = be16(payload);
    o.span = be16(payload + 2);
    o.index = be16(payload + 4);
    if (o.span < 1 || o.span > maxParts || o.index < 1 || o.index > maxParts || o.index > o.span) {
        o.result = status::badHead;
        return o;
    }

    const uint32_t key = m_limits.keyById ? (uint32_t(type) << 16) | o.id : type;
    auto it = m_entries.find(key);
    if (it == m_entries.end()) {
        while (m_entries.size() >= m_limits.entries && evictOldest(key)) ++o.evicted;
        it = m_entries.emplace(key, fragments()).first;
    }
    fragments& f = it->second;
    f.lastTouch = ++m_clock;

    // A new entry has span 0, so its first part comes through here too.
    if (f.span != o.span) {
        reset(f);
        o.spanReset = true;
        o.oldSpan = f.span;
        f.span = o.span;
    }
    const unsigned slot = o.index - 1;
    if (f.have[slot]) {
        reset(f);
        o.duplicateReset = true;
    }

    const size_t bytes = length - tsrn::multiPartHeadSize;
    while (m_held + bytes > m_limits.heldBytes && evictOldest(key)) ++o.evicted;
    // Only this entry is left and it still does not fit: start it afresh
    // with the part just received.
    if (m_held + bytes > m_limits.heldBytes) reset(f);

    f.have[slot] = true;
    f.parts[slot].assign(payload + tsrn::multiPartHeadSize, payload + length);
    m_held += bytes;
    ++f.received;

    // Repeats restart the entry, so received counts distinct slots and reaching span means none is
    // missing.
    if (f.received != f.span) return o;
    o.result = status::complete;
    size_t total = 0;
    for (unsigned i = 0; i < f.span; ++i) total += f.parts[i].size();
    o.whole.reserve(total);
    for (unsigned i = 0; i < f.span; ++i) o.whole.insert(o.whole.end(), f.parts[i].begin(), f.parts[i].end());
    reset(f);
    m_entries.erase(it);
    return o;
}

void tsrnMetadataAssembler::clear() {
    m_entries.clear();
    m_held = 0;
}
