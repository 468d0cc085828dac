/*
 * Keeps the registry of live streams and moves each source's bytes into two rings, one raw for v1
 * and one framed for v2. A source enters through attach, which reuses the stream under its ID,
 * takes it over from a backup source or builds a new one, and hands back a counted reference with
 * a writer token. Writes carry that token and are refused once a later source holds the stream.
 * Listeners borrow a stream with accessStream and return it with streamClientLost, sources with
 * streamSourceLost; the last return normally frees it. A stream that is shut down leaves the ID
 * index but lives on until its holders let go.
 */
#include "server/streamData.h"

#include <algorithm>
#include <functional>
#include <cstdlib>
#include <climits>

#include "base/logger.h"
#include "base/mediaType.h"
#include "base/serviceUtil.h"
#include "base/stringUtil.h"
#include "config/config.h"
#include "server/directoryLink.h"
#include "server/tsrnFrame.h"

// Everything a source attach carries, whichever protocol it speaks.
struct streamData::sourceArgs {
    uniString::utf8 logPrefix;
    size_t streamID;
    uniString::utf8 dj;
    uniString::utf8 authHash;
    // Exactly one of record and headers is set, and a non-null record is what selects the v2
    // branch in describe and compatible. Both point at the caller's data, so a sourceArgs must not
    // outlive the call that made it.
    const tsrnStreamConfig* record;  // v2
    const headerMap* headers;        // v1
    uniString::utf8 sourceAddress;
    int sourcePort;
    urlParts publicUrl;
    uniString::utf8 relayUrl;
    uniString::utf8 backupUrl;
    int maxUsers;
    int maxStreamBitrate;
    bool allowPublicRelay;
    bool isBackup;
};

namespace {

// The registry: a handful of streams, so ordered containers do.
struct registry {
    // Where several locks are needed this one comes first, then a stream's streamLock or
    // m_writeLock, or relayStateLock. Taking it while holding one of those could deadlock against
    // attach.
    std::mutex lock;  // guards everything but the relay states
    // Holds the active streams and also those shut down but still referenced, so it can be larger
    // than activeStreams.
    std::set<streamData*> allStreams;
    // At most one stream per ID. A stream that has left this index may share its m_streamID with a
    // successor, which is why erasures here compare the pointer first.
    std::map<size_t, streamData*> activeStreams;
    std::map<size_t, time_t> connectTimes;
    // Having an entry here is the test that a pointer still names a living stream. The count may
    // rest at 0 for a stream kept for its backup source.
    std::map<streamData*, int> refCounts;
    // Written through markConnected, which keeps the stream's own atomic flag in step.
    std::map<streamData*, bool> sourceConnected;
    std::mutex relayStateLock;
    // Keyed by ID and not tied to a stream object, so an entry can exist before a stream does and
    // after it is freed.
    std::map<size_t, int> relayStates;
};

registry& reg() {
    static registry* r = new registry;  // outlives every static destructor that may release a stream
    return *r;
}

// Failures while making or logging the message are swallowed, so a caller in the middle of a
// registry change is not interrupted by an exception from here.
void logLine(ZYN_logger::message (*make)(const uniString::utf8&), const uniString::utf8& text) noexcept {
    try {
        gLogger.log(make(text));
    } catch (...) {
    }
}

// Reads the leading number and ignores what follows: "128kbps" gives 128, "abc" gives 0. The clamp
// matters where long is wider than int, as 3000000000 would otherwise not fit.
int decimal(const uniString::utf8& text) {
    const long v = std::strtol(text.c_str(), nullptr, 10);
    return v > INT_MAX ? INT_MAX : (v < INT_MIN ? INT_MIN : static_cast<int>(v));
}

// Returns a pointer into the map, valid as long as that entry stays. Null means the header is
// missing, while a header sent empty gives a pointer to an empty string; v1ContentType and
// describe treat the two differently.
const uniString::utf8* header(const streamData::headerMap& h, const char* key) {
    const auto it = h.find(key);
    return it == h.end() ? nullptr : &it->second;
}

// A present flag is false when empty or beginning with F, f, N, n or 0.
bool headerFlag(const uniString::utf8* v) {
    if (!v) return false;
    // Tested before the first byte is read below.
    if (v->empty()) return false;
    const uint8_t c = (*v)[0];
    return !(c == 'F' || c == 'f' || c == 'N' || c == 'n' || c == '0');
}

// The content type a v1 source stands for: its header, normalised, with
// "audio/mpeg" for a source that sends none.
uniString::utf8 v1ContentType(const streamData::headerMap& h) {
    const uniString::utf8* v = header(h, "content-type");
    // Only a missing header gets the default. One sent empty stays empty and leads to the warning
    // in describe.
    if (!v) return "audio/mpeg";
    if (*v == "mp3" || *v == "audio/mp3") return "audio/mpeg";
    // Both AAC spellings become one, so a source that switches between them still matches its old
    // stream in compatible.
    if (*v == "audio/aac") return "audio/aacp";
    return *v;
}

// Chooses the type number that goes into each v2 frame head built from v1 data. Empty counts as
// MP3, and whatever is neither MP3 nor Ogg falls through to AACP.
int dataTypeFor(const uniString::utf8& contentType) {
    if (contentType.empty()) return MSG_MP3_DATA;
    const std::string e = mediaType::essence(mediaType::firstMember(contentType.toStdString()));
    if (e == "audio/mp3" || e == "audio/mpeg") return MSG_MP3_DATA;
    if (e == "audio/ogg" || e == "application/ogg") return MSG_OGG_DATA;
    return MSG_AACP_DATA;
}

// Takes relayStateLock itself and needs no registry lock: attach calls it with that lock held,
// setRelayState without.
void setRelayStateLocked(registry& r, size_t streamID, int state) {
    std::lock_guard<std::mutex> g(r.relayStateLock);
    r.relayStates[streamID] = state;
}

}  // namespace

bool streamData::debug() { return gOptions.streamdatadebug(); }

// ---------------------------------------------------------------- object

streamData::streamData(size_t streamID, const sourceArgs& a) : m_streamID(streamID) {
    lastYPUpdate = ::time(nullptr);
    {
        // Released before loadFilesAndRings, which takes streamLock again; the mutex is not
        // recursive.
        std::lock_guard<std::mutex> g(streamLock);
        describe(a, a.isBackup);
    }
    loadFilesAndRings("[SRC " + a.sourceAddress + " sid=" + stringUtil::tos(static_cast<unsigned long>(streamID)) +
                      "] ");
}

// Runs under the registry lock when destroyLocked frees the stream, but outside it for a candidate
// that attach did not need. Nothing called from here may therefore take the registry lock.
streamData::~streamData() { removeFromYP(); }

// Rewrites info from the source's arguments; the caller holds streamLock. Rings and special files
// are left alone, so a reused stream keeps those it was built with.
void streamData::describe(const sourceArgs& a, bool isBackup) {
    info.sourceIsBackup = isBackup;
    info.dj = a.dj;
    info.allowPublicRelay = a.allowPublicRelay;
    info.maxStreamBitrate = a.maxStreamBitrate;
    info.maxUsers = a.maxUsers;
    info.authHash = a.authHash;
    info.publicUrl = a.publicUrl;
    info.sourceAddress = a.sourceAddress;
    info.sourcePort = a.sourcePort;
    info.relayUrl = a.relayUrl;
    info.backupUrl = a.backupUrl;
    if (a.record) {
        const tsrnStreamConfig& r = *a.record;
        info.name = r.icyName;
        info.genre = r.icyGenre;
        // info.bitrate is in thousands: an average of 128000 becomes 128. The v1 branch goes the
        // other way and multiplies icy-br by 1000.
        info.bitrate = r.avgBitrate / 1000;
        info.url = r.icyURL;
        info.xmv.clear();
        info.icq.clear();
        info.contentType = r.mimeType;
        info.isPublic = r.icyPub != 0;
        info.icyReset = false;
        info.icyPrebuffer = 0;
        info.sourceIsV2 = 1;
        info.avgBitrate = r.avgBitrate;
        info.maxBitrate = r.maxBitrate;
        // No frame can carry more; the record's own invariant says as much.
        info.maxPayloadSize = static_cast<int>(std::min<size_t>(r.maxPayloadSize, tsrn::maxPayloadSize));
    } else {
        const headerMap& h = *a.headers;
        // The default stands in for a missing header only. An icy-genre sent empty stays empty and
        // does not become "Misc".
        auto text = [&](const char* key, const char* def) {
            const uniString::utf8* v = header(h, key);
            return v ? *v : uniString::utf8(def);
        };
        info.name = text("icy-name", "");
        info.genre = text("icy-genre", "Misc");
        info.bitrate = decimal(text("icy-br", "0"));
        info.url = text("icy-url", "");
        info.xmv = text("icy-xmv", "");
        info.icq = text("icy-icq", "");
        info.irc = text("icy-irc", "");
        info.contentType = v1ContentType(h);
        info.isPublic = headerFlag(header(h, "icy-pub"));
        info.icyReset = headerFlag(header(h, "icy-reset"));
        info.icyPrebuffer = decimal(text("icy-prebuffer", "0"));
        // A v1 source announces no frame size, so writeV1Source may fill its frames up to the
        // protocol's limit.
        info.maxPayloadSize = tsrn::maxPayloadSize;
        info.sourceIsV2 = 0;
        // Wide, then clamped: a tool's huge "icy-br" must not overflow.
        info.avgBitrate = info.maxBitrate =
            static_cast<int>(std::clamp<long long>(info.bitrate * 1000LL, INT_MIN, INT_MAX));
    }
    // The stream's own setting wins, and the server's is used when that is empty. With any value
    // other than "always" or "never" the source's own wish, set above, stands.
    uniString::utf8 pub = gOptions.streampublicserver(m_streamID);
    if (pub.empty()) pub = gOptions.publicserver();
    pub = stringUtil::toLower(pub);
    if (pub == "always") info.isPublic = true;
    else if (pub == "never") info.isPublic = false;

    // Derived after contentType is settled. takeWriter later copies it for the write path, so a
    // change here reaches the frame heads with the next writer.
    info.dataType = dataTypeFor(info.contentType);
    if (info.contentType.empty())
        logLine(ZYN_logger::makeWarnMessage, "Content type of stream " + stringUtil::tos(static_cast<unsigned long>(m_streamID)) +
                                                 " is empty. Intro and backup files may not work.");
}

// Tells whether a returning source carries the same format, so that it can go on in the existing
// rings with the listeners still attached. The caller holds streamLock.
bool streamData::compatible(const sourceArgs& a) const {
    if (a.record) {
        const tsrnStreamConfig& r = *a.record;
        return info.contentType == r.mimeType && static_cast<size_t>(info.maxPayloadSize) == r.maxPayloadSize &&
               info.avgBitrate == r.avgBitrate && info.maxBitrate == r.maxBitrate;
    }
    // A missing icy-br counts as 0, the same value describe stores for it, so a source that omits
    // it twice still matches.
    const uniString::utf8* br = header(*a.headers, "icy-br");
    // Normalised on both sides, so a tool that sends no content type gets its
    // own stream back when it reconnects.
    return info.sourceIsV2 == 0 && info.contentType == v1ContentType(*a.headers) &&
           info.bitrate == (br ? decimal(*br) : 0);
}

// Makes the caller the stream's one valid writer. Tokens are successive values of m_writer: if the
// last source held 4, this returns 5 and a write with 4 then gets false.
streamData::writerToken streamData::takeWriter() {
    int dataType, maxPayload;
    {
        // Copied out and released before m_writeLock is taken, so the two locks are not nested.
        std::lock_guard<std::mutex> g(streamLock);
        dataType = info.dataType;
        maxPayload = info.maxPayloadSize;
    }
    // Waits for a write of the previous writer still in progress; after this
    // its token is refused.
    std::lock_guard<std::mutex> g(m_writeLock);
    // Private copies for the write path, guarded by m_writeLock, so that a write need not take
    // streamLock.
    m_writeDataType = dataType;
    // A non-positive size becomes 0, which makes writeV1Source skip the framing.
    m_writeMaxPayload = maxPayload > 0 ? static_cast<unsigned>(maxPayload) : 0;
    return ++m_writer;
}

// Reads files and allocates both rings, which can be slow. It runs from the constructor, which
// attach calls with no registry lock held.
void streamData::loadFilesAndRings(const uniString::utf8& logPrefix) {
    int bitrate, maxPayload, dataType;
    {
        // One consistent snapshot, used for both files and the ring size without holding the lock
        // during file reads.
        std::lock_guard<std::mutex> g(streamLock);
        bitrate = info.bitrate;
        maxPayload = info.maxPayloadSize;
        dataType = info.dataType;
    }
    const uint64_t maxFile = gOptions.maxspecialfilesize();
    const size_t id = m_streamID;
    // A per-stream setting counts as soon as it is set, whatever its value; the server-wide file
    // is used only for a stream that has none. The backup file follows the same rule.
    const uniString::utf8 intro = gOptions.streamintrofile_set(id) ? gOptions.streamintrofile(id) : gOptions.introfile();
    introFile.publish(specialFile::read(introFile.kind(), intro, bitrate, maxPayload, dataType, logPrefix, maxFile));
    const uniString::utf8 backup =
        gOptions.streambackupfile_set(id) ? gOptions.streambackupfile(id) : gOptions.backupfile();
    backupFile.publish(specialFile::read(backupFile.kind(), backup, bitrate, maxPayload, dataType, logPrefix, maxFile));

    ringSizeOptions o;
    o.bufferType = gOptions.buffertype();
    o.fixedSize = gOptions.fixedbuffersize();
    o.adaptiveSeconds = gOptions.adaptivebuffersize();
    o.hardLimit = gOptions.bufferhardlimit();
    const ringSizing s = computeRingSize(o, bitrate, maxPayload);
    if (debug()) {
        if (s.fromTime) logLine(ZYN_logger::makeDebugMessage, logPrefix + "Calculating buffer size from time");
        logLine(ZYN_logger::makeDebugMessage,
                logPrefix + "Requested fixed size of " + stringUtil::tos(static_cast<unsigned long long>(s.requested)));
        logLine(ZYN_logger::makeDebugMessage,
                logPrefix + "Using fixed buffer size of " + stringUtil::tos(static_cast<unsigned long>(s.size)));
    }
    // Both rings must get the same size, since sliceWriteLimit looks at v1Ring alone.
    v1Ring.allocate(s.size);
    v2Ring.allocate(s.size);
}

// ---------------------------------------------------------------- accessors

bool streamData::isDead() const { return dead.load(std::memory_order_acquire); }
// This and the getters below copy a value under streamLock, because describe and
// updateStreamConfig may rewrite info while other threads read it.
int streamData::getMaxBitrate() const {
    std::lock_guard<std::mutex> g(streamLock);
    return info.maxStreamBitrate;
}
int streamData::getMaxUsers() const {
    std::lock_guard<std::mutex> g(streamLock);
    return info.maxUsers;
}
// Returned by value: the copy is made before the lock is released, and a reference would let a
// reader see the string while it changes.
uniString::utf8 streamData::getAuthHash() const {
    std::lock_guard<std::mutex> g(streamLock);
    return info.authHash;
}
uniString::utf8 streamData::getStreamUrl() const {
    std::lock_guard<std::mutex> g(streamLock);
    return info.url;
}
// Attach sets this to 2 when it takes the stream from a backup source, and back to 0 when a source
// attaches to an idle stream.
int streamData::getSourceStopRequest() const {
    std::lock_guard<std::mutex> g(streamLock);
    return sourceStopRequest;
}
bool streamData::isStreamPublic() const {
    std::lock_guard<std::mutex> g(streamLock);
    return info.isPublic;
}
int streamData::getStreamDataType() const {
    std::lock_guard<std::mutex> g(streamLock);
    return info.dataType;
}
int streamData::getMaxPayloadSize() const {
    std::lock_guard<std::mutex> g(streamLock);
    return info.maxPayloadSize;
}

// ---------------------------------------------------------------- writers

bool streamData::flushPendingV2Frames() {
    // Moves the queued frames into the v2 ring and tells the caller whether there were any, so
    // that it knows to wake readers. The caller holds m_writeLock, which keeps these frames from
    // landing inside another write.
    std::vector<uint8_t> pending;
    {
        std::lock_guard<std::mutex> g(v2MetadataLock);
        // Swapped out under the lock and written after it is released, so whoever queues frames
        // does not wait for the ring.
        pending.swap(pendingV2Frames);
    }
    if (pending.empty()) return false;
    v2Ring.write(pending.data(), pending.size(), false);
    return true;
}

// Caps one write at a fixed share of the ring: the smaller of most and that share is returned.
size_t streamData::sliceWriteLimit(size_t most) const {
    // Both rings have one size, a power of two of at least minimumRingSize,
    // so the share is never 0.
    return std::min<size_t>(most, v1Ring.size() / ringBuffer::hurryShare);
}

// Puts the bytes unchanged into the v1 ring and the same bytes, cut into frames, into the v2 ring.
// False means only that another writer has taken the stream; an empty write still returns true.
bool streamData::writeV1Source(const void* bytes, int length, writerToken token) {
    {
        // Held for the whole write, so a take-over falls between two writes and cannot split one.
        // Attach waits for it in takeWriter while holding the registry lock, so slow work here
        // would stall every registry call.
        std::lock_guard<std::mutex> g(m_writeLock);
        if (token != m_writer) return false;
        const uint8_t* p = static_cast<const uint8_t*>(bytes);
        // A negative length counts as 0. Such a call still flushes pending frames and updates the
        // directory.
        const size_t n = length > 0 ? static_cast<size_t>(length) : 0;
        v1Ring.write(p, n, true);
        if (n) v1Ring.wakeWaiters();

        // Goes before the new audio, at a point where the v2 ring ends on a whole frame.
        const bool pendingWritten = flushPendingV2Frames();
        // Each frame goes straight from the source's bytes into the ring:
        // head, payload, tail, one sync point a frame.
        const unsigned mps = std::min(m_writeMaxPayload, tsrn::maxPayloadSize);
        // With a frame size of 0 there must be nothing to loop over: len would be 0 and left would
        // not shrink.
        size_t left = mps ? n : 0;
        static const uint8_t tail = 0;
        while (left > 0) {
            // Full frames first, the rest in the last one: 2500 bytes with a limit of 1000 become
            // frames of 1000, 1000 and 500.
            const unsigned len = static_cast<unsigned>(std::min<size_t>(left, mps));
            // Type and length are stored high byte first: a payload of 1000 bytes, 0x03E8, is
            // written as 3 and 232.
            const uint8_t head[6] = {tsrn::syncByte, 0, uint8_t(m_writeDataType >> 8), uint8_t(m_writeDataType),
                                     uint8_t(len >> 8), uint8_t(len)};
            // The pieces only point at head, the source's bytes and tail, so these must stay alive
            // until writePieces returns.
            const ringBuffer::piece pieces[3] = {{head, sizeof head}, {p, len}, {&tail, 1}};
            v2Ring.writePieces(pieces, 3, true);
            p += len;
            left -= len;
        }
        // Readers are woken once after all the frames, and also when pending frames were the only
        // thing written.
        if (n || pendingWritten) v2Ring.wakeWaiters();
    }
    // Called after m_writeLock is released, so directory work does not hold up a source waiting in
    // takeWriter.
    updateYP();
    return true;
}

// Shared tail of both v2 writers: pending frames first, then the given ones, then a single wake.
// The caller has checked the token and holds m_writeLock.
bool streamData::writeV2FramesLocked(const uint8_t* frames, size_t length) {
    flushPendingV2Frames();
    v2Ring.write(frames, length, true);
    v2Ring.wakeWaiters();
    return true;
}

// Passes whole frames on to the v2 ring and unwraps the payload of the first one for v1 listeners.
// With a length of 0 nothing is written and pending frames stay queued, but the directory is still
// updated.
bool streamData::writeV2Source(const uint8_t* frame, size_t length, writerToken token) {
    {
        std::lock_guard<std::mutex> g(m_writeLock);
        if (token != m_writer) return false;
        // Six bytes is the frame head. Fewer would leave no length field to read and make length -
        // 6 wrap around. For a head that declares 1000 bytes in a buffer of 506, len is 500.
        if (length >= 6) {
            // Only the first frame reaches the v1 ring, and only the part of
            // its payload really given.
            const size_t len = std::min<size_t>(tsrnFramePayloadLength(frame), length - 6);
            if (len) {
                v1Ring.write(frame + 6, len, true);
                v1Ring.wakeWaiters();
            }
        }
        if (length) writeV2FramesLocked(frame, length);
    }
    updateYP();
    return true;
}

// Writes to the v2 ring alone: v1 listeners get nothing from it, and it triggers no directory
// update.
bool streamData::writeV2Data(const uint8_t* frames, size_t length, writerToken token) {
    std::lock_guard<std::mutex> g(m_writeLock);
    if (token != m_writer) return false;
    if (length) writeV2FramesLocked(frames, length);
    return true;
}

// ---------------------------------------------------------------- directory

void streamData::shutdown() {
    // Unlisting and marking dead happen under one lock, so code that reads dead under streamLock
    // sees both or neither. The registry is not touched here; each caller removes the stream from
    // the index itself.
    std::lock_guard<std::mutex> g(streamLock);
    removeFromYPNoLock();
    dead = true;
}

// ---------------------------------------------------------------- attaching

streamData* streamData::createStreamV2(const uniString::utf8& logPrefix, size_t streamID, const uniString::utf8& dj,
                                       const uniString::utf8& authHash, const tsrnStreamConfig& record,
                                       const uniString::utf8& sourceAddress, int sourcePort, const urlParts& publicUrl,
                                       const uniString::utf8& relayUrl, const uniString::utf8& backupUrl, int maxUsers,
                                       int maxStreamBitrate, bool allowPublicRelay, bool isBackup, writerToken& token) {
    // The values are matched to the fields of sourceArgs by position, so a change to the order
    // there must be repeated here and in createStreamV1. Null headers mark this as a v2 source.
    const sourceArgs a{logPrefix, streamID, dj, authHash, &record, nullptr, sourceAddress, sourcePort, publicUrl,
                       relayUrl, backupUrl, maxUsers, maxStreamBitrate, allowPublicRelay, isBackup};
    return attach(a, token);
}

streamData* streamData::createStreamV1(const uniString::utf8& logPrefix, size_t streamID, const uniString::utf8& dj,
                                       const uniString::utf8& authHash, const headerMap& headers,
                                       const uniString::utf8& sourceAddress, int sourcePort, const urlParts& publicUrl,
                                       const uniString::utf8& relayUrl, const uniString::utf8& backupUrl, int maxUsers,
                                       int maxStreamBitrate, bool allowPublicRelay, bool isBackup, writerToken& token) {
    // The null record marks a v1 source. As with v2, a null return means the source was refused
    // and token was not set.
    const sourceArgs a{logPrefix, streamID, dj, authHash, nullptr, &headers, sourceAddress, sourcePort, publicUrl,
                       relayUrl, backupUrl, maxUsers, maxStreamBitrate, allowPublicRelay, isBackup};
    return attach(a, token);
}

// Returns the stream with one reference for the caller, to be given back through streamSourceLost,
// or null when the ID already has a source that may not be replaced. The first pass usually
// settles a reconnect; when no stream fits, a candidate is built and a second pass decides again.
streamData* streamData::attach(const sourceArgs& a, writerToken& token) {
    registry& r = reg();
    const size_t id = a.streamID;
    // A new stream reads its files and allocates its rings before the
    // registry lock is taken; the decision is then made again under the lock,
    // since the registry may have changed meanwhile. Declared first, so a
    // candidate that is not needed after all is freed outside the lock.
    std::unique_ptr<streamData, void (*)(streamData*)> fresh(nullptr, [](streamData* s) { delete s; });
    // At most two passes. If two sources race for a new ID, both may build a candidate; the first
    // to lock registers its own, and the second, finding a connected source, is refused or takes
    // over from a backup.
    for (;;) {
        {
            std::lock_guard<std::mutex> g(r.lock);
            const auto it = r.activeStreams.find(id);
            streamData* s = it == r.activeStreams.end() ? nullptr : it->second;
            if (s) {
                // Creates a false entry if there is none, so an unknown stream counts as idle.
                bool& connected = r.sourceConnected[s];
                if (connected) {
                    // A connected stream changes hands in one case only: its present source is a
                    // backup and the newcomer is not.
                    if (a.isBackup || !isSourceBackupLocked(id)) return nullptr;
                    // The stream's own source takes it back from the backup pump.
                    {
                        std::lock_guard<std::mutex> sl(s->streamLock);
                        // The backup pump can read this through getSourceStopRequest. Even before
                        // it does, takeWriter below makes its token stale.
                        s->sourceStopRequest = 2;
                        s->describe(a, false);
                    }
                    setRelayStateLocked(r, id, a.relayUrl.empty() ? 0 : 1);
                } else {
                    // An idle stream is reused when the format matches. Otherwise it is replaced,
                    // unless keepForBackup holds.
                    bool compatible;
                    {
                        std::lock_guard<std::mutex> sl(s->streamLock);
                        compatible = s->compatible(a);
                    }
                    // A source with another format still keeps the old object, and so its
                    // listeners, if it brings a backup URL and the stream was not last fed by a
                    // backup. isSourceBackupLocked takes streamLock, so it must stay outside the
                    // blocks that hold it.
                    const bool keepForBackup = !compatible && !a.backupUrl.empty() && !isSourceBackupLocked(id);
                    if (compatible || keepForBackup) {
                        {
                            std::lock_guard<std::mutex> sl(s->streamLock);
                            s->describe(a, a.isBackup);
                            // The stop request of a take-over is spent once
                            // the next writer attaches: it was meant for the
                            // writer taken over, never for this one.
                            s->sourceStopRequest = 0;
                        }
                        // Stores 1 for a source with a relay URL or for a backup, else 0. A merely
                        // compatible reconnect leaves the state as it was.
                        if (keepForBackup) setRelayStateLocked(r, id, a.relayUrl.empty() ? (a.isBackup ? 1 : 0) : 1);
                    } else {
                        // On the first pass this leads on to building a candidate, with the old
                        // stream still registered. It is retired only once its replacement exists,
                        // so a failure while building leaves the ID as it was.
                        s = nullptr;
                        if (fresh) {
                            if (debug())
                                logLine(ZYN_logger::makeDebugMessage,
                                        a.logPrefix + "Source has changed. Moving old stream " +
                                            stringUtil::tos(static_cast<unsigned long>(id)) +
                                            " to dead pool and creating a new one.");
                            // Erases the index entry, so the iterator is not used after this.
                            // Listeners of the old stream keep it until they release it.
                            moveToDeadPoolLocked(it->second);
                        }
                    }
                }
                if (s) {
                    markConnected(r.sourceConnected, s, true);
                    ++r.refCounts[s];
                    r.connectTimes[id] = ::time(nullptr);
                    // Done with the registry lock still held, so no other source can attach
                    // between the decision and the new token.
                    token = s->takeWriter();
                    return s;
                }
            }
            if (fresh) {
                // Ownership passes to the registry; from here on destroyLocked is what frees the
                // stream.
                streamData* n = fresh.release();
                r.activeStreams[id] = n;
                r.allStreams.insert(n);
                r.connectTimes[id] = ::time(nullptr);
                // The one reference is the source's own.
                r.refCounts[n] = 1;
                markConnected(r.sourceConnected, n, true);
                setRelayStateLocked(r, id, a.relayUrl.empty() ? (a.isBackup ? 1 : 0) : 1);
                if (debug())
                    logLine(ZYN_logger::makeDebugMessage,
                            a.logPrefix + "Creating new stream for ID " + stringUtil::tos(static_cast<unsigned long>(id)));
                token = n->takeWriter();
                return n;
            }
        }
        // Reached with no lock held. The next pass either registers this candidate or returns
        // without it.
        fresh.reset(new streamData(id, a));
    }
}

// ---------------------------------------------------------------- registry

size_t streamData::effectiveID(streamData* stream) {
    // Gives 0 for a dead stream, whose ID may already belong to a successor. Callers use the
    // result to avoid clearing the successor's entries.
    std::lock_guard<std::mutex> g(stream->streamLock);
    return stream->dead ? 0 : stream->m_streamID;
}

// The caller holds the registry lock but not this stream's streamLock, which is taken here. A
// backup source alone is not enough: a backup URL must be known too.
bool streamData::isSourceBackupLocked(size_t streamID) {
    registry& r = reg();
    const auto it = r.activeStreams.find(streamID);
    if (it == r.activeStreams.end()) return false;
    std::lock_guard<std::mutex> g(it->second->streamLock);
    return !it->second->info.backupUrl.empty() && it->second->info.sourceIsBackup;
}

// Frees the stream and its entries; the caller holds the registry lock. Pass 0 for e when the
// stream no longer owns its ID, and the entries kept by ID are left alone.
void streamData::destroyLocked(streamData* stream, size_t e) {
    registry& r = reg();
    if (e != 0) {
        const auto it = r.activeStreams.find(e);
        if (it != r.activeStreams.end() && it->second == stream) r.activeStreams.erase(it);
        // The relay state belongs to the stream ID, not to this object: a
        // relay pump's leaving frees the stream while the connector it
        // started goes on wanting the ID.
        r.connectTimes.erase(e);
    }
    // The entries kept by pointer go before the object does, since finding a pointer in refCounts
    // is taken as proof that it is alive. Iterators to these entries are invalid afterwards.
    r.refCounts.erase(stream);
    r.sourceConnected.erase(stream);
    r.allStreams.erase(stream);
    delete stream;
}

// Gives back one reference. True means the stream was freed and must not be touched again; false
// means it still exists or was not known. The caller holds the registry lock.
bool streamData::releaseLocked(const uniString::utf8& logPrefix, streamData* stream) {
    registry& r = reg();
    // Looked up by pointer before the stream is touched: a reference given
    // back twice must not reach a freed object.
    const auto it = r.refCounts.find(stream);
    if (it == r.refCounts.end()) {
        logLine(ZYN_logger::makeErrorMessage, logPrefix + "Fatal internal error. Stream reference counts corrupted");
        return false;
    }
    // Read while the stream surely exists, because destroyLocked and the log line below still need
    // the ID.
    const size_t e = effectiveID(stream);
    if (--it->second > 0) return false;
    // A stream fed by a backup source stays registered at a count of 0, so
    // the next source for its ID finds it.
    if (getShutdownRequest() == 0 && isSourceBackupLocked(e)) return false;
    destroyLocked(stream, e);
    if (e != 0 && debug())
        logLine(ZYN_logger::makeDebugMessage,
                logPrefix + "Cleaning up stream ID " + stringUtil::tos(static_cast<unsigned long>(e)));
    return true;
}

// A stream that just left the ID index with nobody holding it (one kept at a
// count of 0 for its backup source) would otherwise never be freed.
void streamData::retireIfUnheldLocked(streamData* stream) {
    registry& r = reg();
    const auto it = r.refCounts.find(stream);
    // The 0 tells destroyLocked that the ID index is already settled. With a holder left nothing
    // happens, and that holder's release frees the stream later.
    if (it != r.refCounts.end() && it->second <= 0) destroyLocked(stream, 0);
}

// There is no separate container: a dead stream is one missing from activeStreams but still in
// allStreams and refCounts. The caller must not use the pointer afterwards, as an unheld stream is
// freed at the end.
void streamData::moveToDeadPoolLocked(streamData* stream) {
    registry& r = reg();
    // Taken from the object directly, since effectiveID would give 0 after the shutdown below.
    const size_t id = stream->m_streamID;
    stream->shutdown();
    {
        std::lock_guard<std::mutex> g(r.relayStateLock);
        r.relayStates.erase(id);
    }
    r.connectTimes.erase(id);
    const auto it = r.activeStreams.find(id);
    if (it != r.activeStreams.end() && it->second == stream) r.activeStreams.erase(it);
    retireIfUnheldLocked(stream);
}

streamData* streamData::accessStream(size_t streamID) {
    bool ignored;
    return accessStream(streamID, ignored);
}

// A non-null result carries a reference that must go back through streamClientLost.
// sourceIsConnected is written only when the stream is found.
streamData* streamData::accessStream(size_t streamID, bool& sourceIsConnected) {
    registry& r = reg();
    std::lock_guard<std::mutex> g(r.lock);
    const auto it = r.activeStreams.find(streamID);
    if (it == r.activeStreams.end()) return nullptr;
    ++r.refCounts[it->second];
    const auto c = r.sourceConnected.find(it->second);
    sourceIsConnected = c != r.sourceConnected.end() && c->second;
    return it->second;
}

void streamData::streamClientLost(const uniString::utf8& logPrefix, streamData* stream) noexcept {
    try {
        registry& r = reg();
        std::lock_guard<std::mutex> g(r.lock);
        // A pointer that is not registered is only looked up and logged, not followed.
        releaseLocked(logPrefix, stream);
    } catch (const std::exception& ex) {
        logLine(ZYN_logger::makeErrorMessage, logPrefix + ex.what());
    } catch (...) {
    }
}

// Ends a source's hold in a fixed order: make its token stale, give back the reference, then, if
// it was still the current writer, mark the stream idle and perhaps drop its listeners.
void streamData::streamSourceLost(const uniString::utf8& logPrefix, streamData* stream, writerToken token) noexcept {
    try {
        registry& r = reg();
        std::lock_guard<std::mutex> g(r.lock);
        // Checked before m_writeLock is touched, which would otherwise mean reading a freed
        // object.
        if (r.refCounts.count(stream) == 0) {
            releaseLocked(logPrefix, stream);  // logs the corruption
            return;
        }
        bool current;
        {
            // Waits for a write in progress. With token 5 still current, m_writer becomes 6 and
            // matches no writer until the next takeWriter returns 7.
            std::lock_guard<std::mutex> w(stream->m_writeLock);
            current = token == stream->m_writer;
            if (current) ++stream->m_writer;  // a late write of the leaving source is refused
        }
        // Must come before anything else that touches the stream, which no longer exists when this
        // is true.
        if (releaseLocked(logPrefix, stream)) return;
        // A writer that was taken over only gives its reference back: the
        // stream has a source again.
        if (!current) return;
        markConnected(r.sourceConnected, stream, false);
        // 0 means the stream was shut down earlier and is out of the index, so there is nothing
        // left to dump.
        const size_t e = effectiveID(stream);
        if (e == 0) return;
        const bool dump =
            gOptions.streamautodumpusers_set(e) ? gOptions.streamautodumpusers(e) : gOptions.autodumpusers();
        if (!dump) return;
        // Dumping takes the stream out of the index and marks it dead, which its listeners can see
        // through isDead. Unlike moveToDeadPoolLocked it leaves the relay state in place.
        const auto it = r.activeStreams.find(e);
        if (it != r.activeStreams.end() && it->second == stream) r.activeStreams.erase(it);
        r.connectTimes.erase(e);
        stream->shutdown();
        // Needed for a backup-fed stream without listeners: the release above took its count from
        // 1 to 0 and kept it, so no later release would free it.
        retireIfUnheldLocked(stream);
    } catch (const std::exception& ex) {
        logLine(ZYN_logger::makeErrorMessage, logPrefix + ex.what());
    } catch (...) {
    }
}

void streamData::killSource(size_t streamID) {
    registry& r = reg();
    std::lock_guard<std::mutex> g(r.lock);
    {
        std::lock_guard<std::mutex> rl(r.relayStateLock);
        const auto it = r.relayStates.find(streamID);
        // Only a state of 1 becomes 2. If the ID also has an active stream, moveToDeadPoolLocked
        // below removes the entry altogether, so the 2 remains only for an ID without one.
        if (it != r.relayStates.end() && it->second == 1) it->second = 2;
    }
    const auto it = r.activeStreams.find(streamID);
    if (it != r.activeStreams.end()) moveToDeadPoolLocked(it->second);
}

void streamData::killAllSources() {
    registry& r = reg();
    std::lock_guard<std::mutex> g(r.lock);
    for (streamData* s : r.allStreams) s->shutdown();
    r.activeStreams.clear();
    // Works on a copy, because retireIfUnheldLocked may erase from allStreams, which would
    // invalidate the iterator of a loop over it.
    const std::vector<streamData*> all(r.allStreams.begin(), r.allStreams.end());
    for (streamData* s : all) retireIfUnheldLocked(s);
}

// Applies new settings to a running stream and renews its directory listing when the key or the
// path calls for it. An ID with no active stream is ignored.
void streamData::updateStreamConfig(size_t streamID, const uniString::utf8& authHash, const uniString::utf8& path,
                                    int maxUsers, int maxBitrate) {
    registry& r = reg();
    std::lock_guard<std::mutex> g(r.lock);
    const auto it = r.activeStreams.find(streamID);
    if (it == r.activeStreams.end()) return;
    streamData* s = it->second;
    std::lock_guard<std::mutex> sl(s->streamLock);
    // IDs 0 and 1 default to "/", ID 5 to "/stream/5/". A path that is empty or equal to this
    // default does not count as moved.
    const uniString::utf8 defaultPath =
        streamID < 2 ? uniString::utf8("/") : "/stream/" + stringUtil::tos(static_cast<unsigned long>(streamID)) + "/";
    const bool keyChanged = !(authHash == s->info.authHash);
    const bool pathMoved = !path.empty() && !(path == defaultPath) && !(path == s->info.publicUrl.path);
    const bool relist = keyChanged || pathMoved;
    // The old listing is dropped while info still holds the old key, and the new one is added
    // after the new key is stored. Going from no key to "abc" only adds, and from "abc" to none
    // only removes. streamLock is held throughout, hence the NoLock variants.
    if (relist && !s->info.authHash.empty()) s->removeFromYPNoLock();
    s->info.authHash = authHash;
    s->info.maxStreamBitrate = maxBitrate;
    s->info.maxUsers = maxUsers;
    if (relist && !authHash.empty()) s->addToYPNoLock();
}

int streamData::totalStreams() {
    registry& r = reg();
    std::lock_guard<std::mutex> g(r.lock);
    // Includes dead streams that are still held, so it can exceed the number of IDs in use.
    return static_cast<int>(r.allStreams.size());
}

// The index is a position in ascending ID order. 0 stands for both past the end and dead. The lock
// is held for one call only, so positions can shift between calls.
size_t streamData::getStreamIDByIndex(size_t index) {
    registry& r = reg();
    std::lock_guard<std::mutex> g(r.lock);
    if (index >= r.activeStreams.size()) return 0;
    auto it = r.activeStreams.begin();
    std::advance(it, static_cast<long>(index));
    std::lock_guard<std::mutex> sl(it->second->streamLock);
    return it->second->dead ? 0 : it->first;
}

std::map<size_t, size_t> streamData::getStreamIDs() {
    // A dead entry reads 0 but hides no stream after it; every index the
    // registry may hold is looked at.
    std::map<size_t, size_t> ids;
    // Every active stream is also in allStreams, so this bound covers the whole index, and surplus
    // positions just read 0. The lock is released between steps, so a stream that comes or goes
    // during the walk may be missed.
    const size_t n = static_cast<size_t>(totalStreams());
    for (size_t i = 0; i < n; ++i) {
        const size_t id = getStreamIDByIndex(i);
        if (id != 0) ids[id] = id;
    }
    return ids;
}

int streamData::totalActiveStreams(size_t& lastID) {
    // The same walk as the stream list's, so the list and "/index.html"
    // agree on how many streams have a source.
    int count = 0;
    for (const auto& entry : getStreamIDs()) {
        streamInfo info;
        extraInfo extra;
        getStreamInfo(entry.first, info, extra);
        if (extra.sourceIsConnected) {
            ++count;
            // IDs are visited in ascending order, so this ends as the highest ID with a source.
            // With none connected lastID keeps the caller's value.
            lastID = entry.first;
        }
    }
    return count;
}

// Sets the map entry and the stream's atomic flag together; the caller holds the registry lock.
// The flag lets isSourceConnected answer without that lock.
void streamData::markConnected(std::map<streamData*, bool>& entries, streamData* s, bool on) {
    entries[s] = on;
    s->sourceUp.store(on, std::memory_order_release);
}

// Null gives false. Since no lock is taken, the caller must hold a reference that keeps the stream
// alive.
bool streamData::isSourceConnected(streamData* stream) {
    return stream && stream->sourceUp.load(std::memory_order_acquire);
}

bool streamData::isStreamSourceConnected(size_t streamID) {
    registry& r = reg();
    std::lock_guard<std::mutex> g(r.lock);
    const auto it = r.activeStreams.find(streamID);
    if (it == r.activeStreams.end()) return false;
    const auto c = r.sourceConnected.find(it->second);
    return c != r.sourceConnected.end() && c->second;
}

time_t streamData::getStreamConnectTime(size_t streamID) {
    registry& r = reg();
    std::lock_guard<std::mutex> g(r.lock);
    const auto it = r.connectTimes.find(streamID);
    // 0 means no connect time is recorded for the ID.
    return it == r.connectTimes.end() ? 0 : it->second;
}

bool streamData::hasRelayUrl(size_t streamID) {
    registry& r = reg();
    std::lock_guard<std::mutex> g(r.lock);
    const auto it = r.activeStreams.find(streamID);
    if (it == r.activeStreams.end()) return false;
    std::lock_guard<std::mutex> sl(it->second->streamLock);
    return !it->second->info.relayUrl.empty();
}

bool streamData::isSourceBackup(size_t streamID) {
    registry& r = reg();
    std::lock_guard<std::mutex> g(r.lock);
    return isSourceBackupLocked(streamID);
}

// Fills both results under the registry lock. For an unknown ID only extra is set and info is left
// as the caller passed it, so extra.sourceIsConnected should be looked at first.
void streamData::getStreamInfo(size_t streamID, streamInfo& info, extraInfo& extra) {
    registry& r = reg();
    std::lock_guard<std::mutex> g(r.lock);
    extra.ypStatus = 0;
    const auto it = r.activeStreams.find(streamID);
    if (it == r.activeStreams.end()) {
        extra.sourceIsConnected = extra.hasRelayUrl = extra.backupSourceActive = false;
        return;
    }
    streamData* s = it->second;
    extra.sourceIsConnected = r.sourceConnected[s];
    bool isPublic;
    {
        std::lock_guard<std::mutex> sl(s->streamLock);
        extra.hasRelayUrl = !s->info.relayUrl.empty();
        extra.backupSourceActive = !s->info.backupUrl.empty() && s->info.sourceIsBackup;
        isPublic = s->info.isPublic;
    }
    // A stream that is not public keeps status 0 and its ypErrorCode is not written. streamLock is
    // not held during isYPListed and is taken again for the copy of info.
    if (isPublic) {
        int flag = 0, code = 0;
        const bool listed = s->isYPListed(flag, code);
        extra.ypErrorCode = code;
        extra.ypStatus = listed ? 1 : 0;
        // The flag overrides the plain answer: 1 forces status 0 and 2 gives status 2, while any
        // other value leaves 1 for listed and 0 for not.
        if (flag == 1) extra.ypStatus = 0;
        if (flag == 2) extra.ypStatus = 2;
    }
    std::lock_guard<std::mutex> sl(s->streamLock);
    info = s->info;
}

// The registry lock keeps the stream alive while its listing is asked about.
int streamData::listingNumber(size_t streamID, bool station) {
    // Picks one of two directory lookups, either of which may be unset; the number is then 0.
    const auto& ask = station ? directoryLink().getStnID : directoryLink().getID;
    registry& r = reg();
    std::lock_guard<std::mutex> g(r.lock);
    const auto it = r.activeStreams.find(streamID);
    if (it == r.activeStreams.end() || !ask) return 0;
    unsigned handle;
    {
        std::lock_guard<std::mutex> sl(it->second->streamLock);
        handle = static_cast<unsigned>(it->second->ypHandle);
    }
    // A handle of 0 is answered with 0 without asking the directory. streamLock has been released
    // by now, while the registry lock is still held during the question.
    return handle ? ask(handle) : 0;
}

int streamData::getYPStationID(size_t streamID) { return listingNumber(streamID, true); }
int streamData::getYPListingID(size_t streamID) { return listingNumber(streamID, false); }

uniString::utf8 streamData::getStreamContentType(size_t streamID) {
    registry& r = reg();
    std::lock_guard<std::mutex> g(r.lock);
    const auto it = r.activeStreams.find(streamID);
    // An unknown ID and a stream with no content type both give an empty string.
    if (it == r.activeStreams.end()) return {};
    std::lock_guard<std::mutex> sl(it->second->streamLock);
    return it->second->info.contentType;
}

// Takes relayStateLock alone, so it does not wait for an attach that holds the registry lock.
// notFound tells a stored 0 from an ID without an entry.
int streamData::getRelayState(size_t streamID, bool& notFound) {
    registry& r = reg();
    std::lock_guard<std::mutex> g(r.relayStateLock);
    const auto it = r.relayStates.find(streamID);
    notFound = it == r.relayStates.end();
    return notFound ? 0 : it->second;
}

// Creates the entry if needed; no stream has to exist for the ID.
void streamData::setRelayState(size_t streamID, int state) { setRelayStateLocked(reg(), streamID, state); }
