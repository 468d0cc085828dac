// The metadata, artwork and song-history operations of streamData.

#include "server/streamMetadata.h"

#include <ctime>
#include <exception>
#include <memory>

#include "base/logger.h"
#include "base/stringUtil.h"
#include "config/config.h"
#include "metadata/metadataConversion.h"
#include "server/streamData.h"
#include "server/tsrnFrame.h"

using uniString::utf8;

namespace {

// Every metadata and artwork message is framed with this same ID.
constexpr uint16_t metadataMessageId = 1;

// The frames of one metadata or artwork message; empty (and logged) when it
// cannot be framed, so the other protocol generation still gets its stamp.
frameBytes frameMessage(const uint8_t* data, size_t length, unsigned type, int maxPayloadSize) {
    frameBytes frames;
    try {
        formMultiPartMessage(data, static_cast<unsigned>(length), type, static_cast<unsigned>(maxPayloadSize), frames,
                             metadataMessageId);
    } catch (const std::exception& e) {
        gLogger->log(ZYN_logger::makeErrorMessage(e.what()));
        // Framing may throw part-way. Callers test for empty, so clearing here keeps them from
        // stamping part of a message.
        frames.clear();
    }
    return frames;
}

// The trimmed text between the document's first "<extension>" and its first
// "</extension>"; empty unless both are there in that order.
utf8 extensionText(const utf8& doc) {
    static const char open[] = "<extension>";
    const size_t begin = doc.find(open);
    if (begin == utf8::npos) return utf8();
    // sizeof counts the terminating zero, 12 bytes for 11 characters, so one is taken off to land
    // just behind the tag.
    const size_t from = begin + sizeof open - 1;
    const size_t end = doc.find("</extension>");
    if (end == utf8::npos || end < from) return utf8();
    return stringUtil::stripWhitespace(doc.substr(from, end - from));
}

}  // namespace

// ---------------------------------------------------------------- history

// streamLock held. A stream that has left service trims by the server-wide
// limit: its own configuration may be gone.
size_t streamData::songHistoryLimit() const {
    const int limit = gOptions.getStreamSongHistory(dead ? 0 : m_streamID);
    // A negative limit becomes 0 here; cast directly to size_t it would turn huge and the history
    // would never be trimmed.
    return limit > 0 ? static_cast<size_t>(limit) : 0;
}

// Call with streamLock held. The newest title stands at the front and the oldest drop off the
// back; with a limit of 0 the entry just pushed goes too.
void streamData::addToSongHistory(const utf8& title) {
    info.songHistory.push_front({title, std::time(nullptr)});
    const size_t limit = songHistoryLimit();
    while (info.songHistory.size() > limit) info.songHistory.pop_back();
}

// Applies the present limit without waiting for a new title. It takes streamLock itself, so it
// must not be called with that lock held.
void streamData::trimSongHistory() {
    std::lock_guard<std::mutex> g(streamLock);
    const size_t limit = songHistoryLimit();
    while (info.songHistory.size() > limit) info.songHistory.pop_back();
}

// ---------------------------------------------------------------- stamping

void streamData::stampV1(const utf8& v1Text, const utf8& extension) {
    // The stamp takes the v1 ring's write position, so it is in force for audio written from now
    // on. The two rings advance separately, which is why v1 and v2 stamps are never shared.
    metadata.v1Metadata.add(v1Ring.writePos(), v1Ring.size(), {v1Text, extension});
}

void streamData::stampV2Metadata(const frameBytes& frames) {
    metadata.v2Metadata.add(v2Ring.writePos(), v2Ring.size(), frames);
    std::lock_guard<std::mutex> g(v2MetadataLock);
    // Replaces what was pending instead of appending: of two updates in quick succession only the
    // later stays here, while the store keeps both if the ring moved between them.
    pendingV2Frames = frames;
}

// ---------------------------------------------------------------- writers

void streamData::updateSongTitle(const utf8& fullTitle, const utf8& url) {
    const utf8 title = storedTitle(fullTitle);
    int maxPayload;
    {
        std::lock_guard<std::mutex> g(streamLock);
        info.currentTitle = title;
        info.currentUrl = url;
        addToSongHistory(title);
        // Copied out under the lock, so that building, framing and stamping below run without
        // holding streamLock.
        maxPayload = info.maxPayloadSize;
    }
    const utf8 doc = makeXmlMetadata(title, url, "%N");
    const frameBytes frames = frameMessage(doc.data(), doc.size(), MSG_XML_METADATA, maxPayload);
    // The extension text is empty because this title did not come from a v2 document.
    stampV1(makeV1TitleText(title, url), utf8());
    // An empty stamp would hide the last good metadata from readers at this position, so a message
    // that could not be framed leaves the v2 store alone.
    if (!frames.empty()) stampV2Metadata(frames);
    listIfUnlisted();
}

// A stream that could not be listed yet tries again when its title changes.
void streamData::listIfUnlisted() {
    std::lock_guard<std::mutex> g(streamLock);
    if (ypHandle == 0) addToYPNoLock();
}

// Returns false only for a document that fails to parse; message types that are neither artwork
// nor XML metadata are ignored and count as handled. A document first updates the stream's fields,
// then stamps both rings, and last enters its title in the history.
bool streamData::addV2Metadata(uint16_t type, const std::vector<uint8_t>& payload) {
    if (tsrnIsArtworkType(type)) {
        addArtwork(type, payload);
        return true;
    }
    if (type != MSG_XML_METADATA) return true;

    const utf8 doc(payload.data(), payload.size());
    // Held through a pointer so that it can be built inside the try block and still be used after
    // it.
    std::unique_ptr<metadataDocument> parsed;
    try {
        parsed = std::make_unique<metadataDocument>(doc);
    } catch (const std::exception& e) {
        {
            // Titles announced by an earlier document are dropped, but the other fields and all
            // stamps stay, so listeners go on with the previous metadata.
            std::lock_guard<std::mutex> g(streamLock);
            info.comingSoon.clear();
            info.nextSongs.clear();
        }
        gLogger->log(ZYN_logger::makeErrorMessage(e.what()));
        return false;
    }
    const metadataDocument& d = *parsed;

    bool isPublic;
    int maxPayload;
    {
        std::lock_guard<std::mutex> g(streamLock);
        info.comingSoon.clear();
        info.nextSongs.clear();
        // The current value is passed as the fallback, so a field the document lacks keeps what it
        // had. The two lists of upcoming titles are cleared first and do not carry over.
        info.sourceAgent = d.value("TENC", info.sourceAgent);
        info.nextSongs = d.extensionTitles({}, false);
        for (utf8& t : info.nextSongs) t = storedTitle(t);
        info.dj = d.value("DJ", info.dj);
        info.irc = d.value("IRC", info.irc);
        info.icq = d.value("ICQ", info.icq);
        info.xmv = d.value("XMV", info.xmv);
        isPublic = info.isPublic;
        maxPayload = info.maxPayloadSize;
    }

    // A public stream whose listing is in order keeps the name the directory
    // knows it by.
    bool takeName = !isPublic;
    if (!takeName) {
        int flag = 0, code = 0;
        // Asked between two locked sections, with streamLock released. A flag of 0 leaves the name
        // alone; any other value lets the document rename the stream.
        isYPListed(flag, code);
        takeName = flag != 0;
    }
    {
        std::lock_guard<std::mutex> g(streamLock);
        if (takeName) info.name = d.value("TRSN", info.name);
        info.comingSoon = storedTitle(d.value("extension/soon", ""));
    }
    listIfUnlisted();

    const utf8 v1Text = d.v1Text();
    // The source's own bytes are framed, not a rebuilt document as in updateSongTitle().
    const frameBytes frames = frameMessage(payload.data(), payload.size(), MSG_XML_METADATA, maxPayload);
    // Each generation is stamped on its own: a document without v1 text leaves the v1 title in
    // force but still reaches v2 listeners, and a framing failure does not hold back the v1 stamp.
    if (!v1Text.empty()) stampV1(v1Text, extensionText(doc));
    if (!frames.empty()) stampV2Metadata(frames);

    std::lock_guard<std::mutex> g(streamLock);
    const std::vector<utf8> next = d.extensionTitles(info.nextSongs, true);
    // The first extension title wins unless it is missing or empty; then the document's own title
    // is used.
    const utf8 newest = storedTitle(!next.empty() && !next.front().empty() ? next.front() : d.title());
    // Taken before the trim: a history limit of 0 keeps nothing.
    info.currentTitle = normalizeTitle(newest);
    addToSongHistory(newest);
    return true;
}

void streamData::addArtwork(uint16_t type, const std::vector<uint8_t>& payload) {
    const bool playing = (type & MSG_ARTWORK_PLAYING) != 0;
    const frameBytes frames =
        payload.empty() ? frameBytes() : frameMessage(payload.data(), payload.size(), type, getMaxPayloadSize());
    {
        std::lock_guard<std::mutex> g(streamLock);
        (playing ? playingArtworkData : streamArtworkData) = payload;
        (playing ? playingArtworkType : streamArtworkType) = type & 0xFF;
    }
    // With an empty payload or a framing failure the stored image above has already been replaced,
    // but the stamped frames stay as they were and nothing is sent.
    if (frames.empty()) return;
    (playing ? metadata.playingArtwork : metadata.streamArtwork).set(v2Ring.writePos(), v2Ring.size(), frames);
    // Connected v2 listeners get the now-playing image in-band; the stream
    // image reaches only listeners that start, through the cache.
    if (playing) v2Ring.write(frames.data(), frames.size(), false);
}

// ---------------------------------------------------------------- readers

v1MetadataStamp streamData::getV1Metadata(uint32_t position) {
    // Stays empty when no stamp is in force at the position, so callers need no separate failure
    // result.
    v1MetadataStamp out;
    metadata.v1Metadata.lookup(v1Ring.writePos(), v1Ring.size(), position, out);
    return out;
}

// Every v2 cache is stamped by the v2 ring.
template <class Store>
static frameBytes cachedAt(Store& store, const ringBuffer& ring, uint32_t position) {
    frameBytes out;
    // Stamps are compared by their distance behind the write position. With the ring at 1000 and
    // stamps at 300 and 500, position 400 is 600 behind: the stamp at 500 is too recent, so the
    // one at 300 answers.
    store.lookup(ring.writePos(), ring.size(), position, out);
    return out;
}

frameBytes streamData::getCachedMetadata(uint32_t position) { return cachedAt(metadata.v2Metadata, v2Ring, position); }

// Also fills mark, which the caller can hand to cachedMetadataHolds() to learn without a lock
// whether this answer still stands.
frameBytes streamData::getCachedMetadata(uint32_t position, stampMark& mark) {
    frameBytes out;
    metadata.v2Metadata.lookup(v2Ring.writePos(), v2Ring.size(), position, out, mark);
    return out;
}

// False means only that the look-up must be repeated: any new stamp or clear ends every earlier
// mark, even if the metadata at this position is unchanged.
bool streamData::cachedMetadataHolds(const stampMark& mark, uint32_t position) const {
    return metadata.v2Metadata.sameAs(mark, position);
}

frameBytes streamData::getCachedStreamArtwork(uint32_t position) {
    return cachedAt(metadata.streamArtwork, v2Ring, position);
}

frameBytes streamData::getCachedPlayingArtwork(uint32_t position) {
    return cachedAt(metadata.playingArtwork, v2Ring, position);
}

utf8 streamData::getCurrentV1Title() {
    static const char head[] = "StreamTitle='";
    const uint32_t start = getV1StartPosition();
    // A start position of 0 asks for the newest stamp instead.
    const utf8 text = getV1Metadata(start == 0 ? newestStampPosition : start).v1Text;
    const size_t at = text.find(head);
    if (at == utf8::npos) return utf8();
    const size_t from = at + sizeof head - 1;
    // The end is a quote followed by a semicolon, so a lone apostrophe does not cut the title:
    // StreamTitle='Don't Go'; gives Don't Go.
    const size_t end = text.find("';", from);
    if (end == utf8::npos) return utf8();
    return stringUtil::stripWhitespace(text.substr(from, end - from));
}

// ---------------------------------------------------------------- clearing

void streamData::clearCachedMetadata() {
    // The stores, the pending frames and the raw images are cleared one after another, each under
    // its own lock and never nested. Current title and song history are not touched.
    metadata.clear();
    {
        std::lock_guard<std::mutex> g(v2MetadataLock);
        pendingV2Frames.clear();
    }
    std::lock_guard<std::mutex> g(streamLock);
    streamArtworkData.clear();
    playingArtworkData.clear();
    streamArtworkType = 0;
    playingArtworkType = 0;
}

void streamData::clearArtwork(int which) {
    // 1 selects the now-playing image; every other value selects the stream image.
    const bool playing = which == 1;
    (playing ? metadata.playingArtwork : metadata.streamArtwork).clear();
    std::lock_guard<std::mutex> g(streamLock);
    (playing ? playingArtworkData : streamArtworkData).clear();
    (playing ? playingArtworkType : streamArtworkType) = 0;
}

// ---------------------------------------------------------------- small setters

void streamData::setStreamMessage(const utf8& text) {
    std::lock_guard<std::mutex> g(streamLock);
    // Unlike the DJ and source agent setters below, this one accepts empty text, which clears the
    // message.
    info.message = text;
}

void streamData::setStreamDJ(const utf8& text) {
    if (text.empty()) return;
    std::lock_guard<std::mutex> g(streamLock);
    info.dj = text;
}

void streamData::setSourceAgent(const utf8& text, bool force) {
    if (text.empty()) return;
    std::lock_guard<std::mutex> g(streamLock);
    // Without force, a v2 source keeps its agent, which addV2Metadata() reads from the source's
    // own documents.
    if (force || info.sourceIsV2 == 0) info.sourceAgent = text;
}
