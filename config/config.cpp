/*
 * Turns option text into typed values and back, and gives each key of the option table its six
 * operations, reached by key text through the map the constructor fills. An assignment parses its
 * text and edits a draft of the snapshot through modify(): outside a writeScope that draft is
 * published at once, inside one the thread's edits gather until the outermost scope ends. The
 * assign and clear operations take no lock themselves, so the caller holds the mutex; two writers
 * copying the same snapshot would lose one of the edits. The fallback readers take one view() and
 * go from a stream's own value to the global one.
 */
#include "config/config.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/stringUtil.h"

using uniString::utf8;

// Built during static initialisation, whose order across source files is not fixed, so
// constructors of globals elsewhere cannot rely on its option map.
config gOptions;

namespace {

// strtol in base 10: leading blanks, optional sign, digits up to the first
// non-digit, 0 without digits.
long parseLong(const utf8& text) { return std::strtol(text.c_str(), nullptr, 10); }

template <class T>
T parseAs(const utf8& text);

// Out-of-range numbers stop at the nearest limit instead of wrapping: "4000000000" gives
// 2147483647.
template <>
int32_t parseAs<int32_t>(const utf8& text) {
    const long v = parseLong(text);
    if (v < INT32_MIN) return INT32_MIN;
    if (v > INT32_MAX) return INT32_MAX;
    return static_cast<int32_t>(v);
}

// Negative numbers keep their 32-bit pattern ('-1' is 4294967295); the
// positive range reaches 4294967295 so that every value written back reads
// back unchanged.
template <>
uint32_t parseAs<uint32_t>(const utf8& text) {
    long v = parseLong(text);
    if (v < INT32_MIN) v = INT32_MIN;
    if (v > static_cast<long>(UINT32_MAX)) v = static_cast<long>(UINT32_MAX);
    // Conversion to unsigned works modulo 2^32, so -2 becomes 4294967294.
    return static_cast<uint32_t>(static_cast<int64_t>(v));
}

template <>
double parseAs<double>(const utf8& text) {
    return std::strtod(text.c_str(), nullptr);
}

// Only a number other than 0 is true: "2" gives true, while a word such as "yes" has no digits,
// parses as 0 and gives false.
template <>
bool parseAs<bool>(const utf8& text) {
    return parseLong(text) != 0;
}

template <>
utf8 parseAs<utf8>(const utf8& text) {
    return text;
}

// The overload decides the text form, so callers convert the value to the key's table type first.
// A bool is written as "1" or "0", which parseAs<bool> reads back.
utf8 formatAs(int32_t v) { return utf8(stringUtil::tos(static_cast<int>(v))); }
utf8 formatAs(uint32_t v) { return utf8(stringUtil::tos(static_cast<unsigned int>(v))); }
utf8 formatAs(double v) { return utf8(stringUtil::tos(v)); }
utf8 formatAs(bool v) { return utf8(v ? "1" : "0"); }
utf8 formatAs(const utf8& v) { return v; }

// A global key uses element 0 alone; an empty vector means it was never assigned or was cleared,
// and readers then supply the default.
template <class T>
void assignGlobal(std::vector<T>& v, const utf8& text, const T& def) {
    if (v.empty()) v.push_back(def);
    v[0] = parseAs<T>(text);
}

// Slots below subIndex that did not exist are filled with the default, and only subIndex is
// recorded in streams. Assigning stream 3 to an empty vector gives size 4 with defaults in 0 to 2,
// and the map tells these fillers from a value really set.
template <class T>
void assignStream(std::vector<T>& v, std::map<size_t, bool>& streams, size_t subIndex, const utf8& text,
                  const T& def) {
    // Grows only; resizing unconditionally would cut off the values of higher streams.
    if (v.size() <= subIndex) v.resize(subIndex + 1, def);
    v[subIndex] = parseAs<T>(text);
    streams[subIndex] = true;
}

// Stands in every map entry as the change callback, so the pointer is never null.
void noChange() {}

std::atomic<config::legacyPortQuery> gLegacyPortQuery{nullptr};

}  // namespace

// ---- the six operations, generated per key ----

#define MV_CFG_DEFINE_G(key, type, def, flags)                                                         \
    void config::key##_assign(size_t, const utf8& text) {                                              \
        modify([&](optionStore& s) { assignGlobal<type>(s.key, text, type(def)); });                  \
    }                                                                                                  \
    utf8 config::key##_getString(size_t) const {                                                       \
        const auto s = view();                                                                         \
        return s->key.empty() ? formatAs(type(def)) : formatAs(type(s->key[0]));                       \
    }                                                                                                  \
    size_t config::key##_count() const { return 1; }                                                   \
    bool config::key##_multi() const { return false; }                                                 \
    utf8 config::key##_defaultString() const { return formatAs(type(def)); }                           \
    void config::key##_clear() {                                                                       \
        modify([](optionStore& s) { s.key.clear(); });                                                 \
    }

// The count of a stream key is its vector size, not the number of streams set: with only stream 3
// assigned it is 4. Clearing empties the vector and the set-marks in one edit, so no snapshot has
// one without the other.
#define MV_CFG_DEFINE_S(key, type, def, flags)                                                         \
    void config::key##_assign(size_t subIndex, const utf8& text) {                                     \
        modify([&](optionStore& s) { assignStream<type>(s.key, s.key##_streams, subIndex, text, type(def)); }); \
    }                                                                                                  \
    utf8 config::key##_getString(size_t subIndex) const {                                              \
        const auto s = view();                                                                         \
        return subIndex < s->key.size() ? formatAs(type(s->key[subIndex])) : formatAs(type(def));      \
    }                                                                                                  \
    size_t config::key##_count() const { return view()->key.size(); }                                  \
    bool config::key##_multi() const { return true; }                                                  \
    utf8 config::key##_defaultString() const { return formatAs(type(def)); }                           \
    void config::key##_clear() {                                                                       \
        modify([](optionStore& s) {                                                                    \
            s.key.clear();                                                                             \
            s.key##_streams.clear();                                                                   \
        });                                                                                            \
    }

MV_CONFIG_GLOBAL_OPTIONS(MV_CFG_DEFINE_G)
MV_CONFIG_STREAM_OPTIONS(MV_CFG_DEFINE_S)
#undef MV_CFG_DEFINE_G
#undef MV_CFG_DEFINE_S

// ---- object ----

config::config() : m_published(std::make_shared<const optionStore>()) { buildOptionMap(); }

config::~config() = default;

void config::buildOptionMap() {
#define MV_CFG_ENTRY(key, type, def, flags)                                                            \
    m_optionMap.emplace(utf8(#key),                                                                    \
                        optMapEntry{&config::key##_assign, &config::key##_getString, &config::key##_count, \
                                    &config::key##_multi, &config::key##_defaultString, &config::key##_clear, \
                                    &noChange, ((flags) & OPT_DEFERRED) != 0, ((flags) & OPT_INDEXED) ? 2 : 0, \
                                    ((flags) & OPT_FILENAME) != 0, ((flags) & OPT_YESNO) != 0});
// An alias gets a copy of its target's entry, so both names act on the same storage. at() throws
// when the target is absent, which is why the aliases are expanded after both option tables.
#define MV_CFG_ALIAS(alias, target) m_optionMap.emplace(utf8(#alias), m_optionMap.at(utf8(#target)));
    MV_CONFIG_GLOBAL_OPTIONS(MV_CFG_ENTRY)
    MV_CONFIG_STREAM_OPTIONS(MV_CFG_ENTRY)
    MV_CONFIG_ALIASES(MV_CFG_ALIAS)
#undef MV_CFG_ENTRY
#undef MV_CFG_ALIAS
}

// Relaxed order is enough, since only this thread ever stores its own id. The draft is made before
// ownership is recorded: if the copy throws, no destructor runs, and the thread would otherwise
// stay owner without a draft.
config::writeScope::writeScope(config& c) : m_c(c) {
    m_outer = c.m_txnOwner.load(std::memory_order_relaxed) != std::this_thread::get_id();
    if (m_outer) {
        c.m_draft = std::make_shared<optionStore>(*c.published());
        c.m_txnOwner.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }
}

// A nested scope leaves the draft to the outer one. Ownership is given up once the draft is moved
// out, because view() on this thread would otherwise return the emptied pointer.
config::writeScope::~writeScope() {
    if (!m_outer) return;
    std::shared_ptr<const optionStore> done = std::move(m_c.m_draft);
    m_c.m_draft.reset();
    m_c.m_txnOwner.store(std::thread::id(), std::memory_order_relaxed);
    m_c.publish(std::move(done));
}

void config::clearAll() {
    lockGuard g(m_lock);
    // Declared after the lock, so it is destroyed first and publishes while the mutex is still
    // held. It also makes the loop below edit one draft instead of copying and publishing the
    // whole store for each key.
    writeScope w(*this);
    // An alias clears its target's storage a second time, with no further effect. The configFile
    // field has no map entry and keeps its value.
    for (auto& [key, e] : m_optionMap) (this->*e.clear)();
    m_deferred.clear();
    m_overrides.clear();
}

// The messages are not part of the snapshot, so they are copied under the mutex.
std::vector<utf8> config::deferredMessages() const {
    lockGuard g(m_lock);
    return m_deferred;
}

std::map<utf8, utf8> config::overrides() const {
    lockGuard g(m_lock);
    return m_overrides;
}

// ---- fallback readers ----

int config::getStreamSongHistory(size_t streamId) const {
    const auto s = view();
    // The set-mark decides, not the vector size, as a slot may be mere filler. A stream's own 0
    // counts here: with songhistory 20 and stream 3 set to 0, stream 3 gets 0 and an unset stream
    // 4 gets 20.
    if (s->streamsonghistory_streams.count(streamId))
        return streamId < s->streamsonghistory.size() ? s->streamsonghistory[streamId] : 10;
    return s->songhistory.empty() ? 10 : s->songhistory[0];
}

// Here a stream's own 0 means "use the global value": with autodumptime 45 and stream 2 set to 0,
// the result is 45. A global 0 is returned as it is.
int config::getStreamAutoDumpTime(size_t streamId) const {
    if (streamId == 0) streamId = 1;
    const auto s = view();
    if (s->streamautodumptime_streams.count(streamId)) {
        const int v = streamId < s->streamautodumptime.size() ? s->streamautodumptime[streamId] : 30;
        if (v != 0) return v;
    }
    return s->autodumptime.empty() ? 30 : s->autodumptime[0];
}

// The stream's value replaces the global one even when higher: 320000 for the stream with
// maxbitrate 128000 gives 320000.
int config::getStreamMaxBitrate(size_t streamId) const {
    const auto s = view();
    if (s->streammaxbitrate_streams.count(streamId) && streamId < s->streammaxbitrate.size() &&
        s->streammaxbitrate[streamId] != 0)
        return s->streammaxbitrate[streamId];
    return s->maxbitrate.empty() ? 0 : s->maxbitrate[0];
}

// ---- per-stream helpers of the live reload ----

void config::assignTextAt(std::vector<utf8>& v, size_t index, const utf8& value, const utf8& defaultText) {
    // With two elements and index 3, slot 2 receives defaultText and slot 3 the value.
    if (v.size() <= index) v.resize(index + 1, defaultText);
    v[index] = value;
}

namespace {
// The stream keeps counting as having set the key, with an empty value.
void resetText(std::vector<utf8>& v, std::map<size_t, bool>& streams, size_t streamId) {
    config::assignTextAt(v, streamId, utf8(), utf8());
    // The _set accessors test whether the entry exists, not its bool, so false still counts as
    // set; erasing the entry would change that.
    streams[streamId] = false;
}
}  // namespace

// Like the other resets, it joins the draft of a transaction open on this thread, or else
// publishes a snapshot of its own.
void config::streambanfile_reset(size_t streamId) {
    modify([&](optionStore& s) { resetText(s.streambanfile, s.streambanfile_streams, streamId); });
}
void config::streamripfile_reset(size_t streamId) {
    modify([&](optionStore& s) { resetText(s.streamripfile, s.streamripfile_streams, streamId); });
}
void config::streamw3clog_reset(size_t streamId) {
    modify([&](optionStore& s) { resetText(s.streamw3clog, s.streamw3clog_streams, streamId); });
}
// Unlike the resets, this marks the stream's entry true, even for empty text.
void config::streambackupurl_put(size_t streamId, const utf8& text) { streambackupurl_assign(streamId, text); }

void config::setLegacySourcePortQuery(legacyPortQuery q) { gLegacyPortQuery.store(q); }

int config::legacySourcePortInEffect() {
    // Loaded once, so the null test and the call use the same pointer even if another thread
    // registers a query in between.
    const legacyPortQuery q = gLegacyPortQuery.load();
    return q ? q() : -1;
}
