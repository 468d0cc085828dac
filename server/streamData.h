#pragma once
// One live stream: its description (streamInfo), two rings of audio (raw v1
// bytes and Tessaron frames), the intro and backup files, the listeners
// waiting for data and its directory-listing state; and, as static members,
// the registry of every stream with its reference counts.
//
// Ownership: a stream lives while references to it are held. Its source
// holds the one createStreamV1/V2 gave and returns it with
// streamSourceLost; every other holder takes one with accessStream and
// returns it exactly once with streamClientLost. A replaced or kicked stream
// leaves the ID index with its dead flag set and lives until its last holder
// lets it go (the dead pool).
//
// Writers: one source writes a stream at a time. Each successful attach hands
// the source a writer token; writes and streamSourceLost with a token that is
// no longer current are refused, so a backup pump that is being taken over
// stops writing before the returning source writes, and its leaving does not
// mark the new source gone.
//
// Lock order: registry lock, then a stream's streamLock or its write lock,
// then relayStateLock; the write lock before v2MetadataLock and the ring
// locks. No ring lock is held while streamLock or the registry lock is taken.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "base/uniString.h"
#include "base/urlUtils.h"
#include "server/ringBuffer.h"
#include "server/signalPipe.h"
#include "server/specialFile.h"
#include "server/streamMetadata.h"
#include "server/streamInfo.h"
#include "server/tsrnStreamConfig.h"

class streamData {
public:
    using ringBuffer = ::ringBuffer;
    using specialFile = ::specialFile;
    using writerToken = uint32_t;
    using headerMap = std::map<uniString::utf8, uniString::utf8>;

    // Registry facts beside a streamInfo copy.
    struct extraInfo {
        bool sourceIsConnected = false;
        int ypStatus = 0;  // 0 not listed, 1 listed, 2 listing error
        bool hasRelayUrl = false;
        bool backupSourceActive = false;
        int ypErrorCode = 0;
        uniString::utf8 text1;  // left as the caller made them
        uniString::utf8 text2;
    };

    // ---- attaching a source (null when refused: the ID has a source) ----
    // On success token receives the writer token for the write calls.
    static streamData* createStreamV2(const uniString::utf8& logPrefix, size_t streamID, const uniString::utf8& dj,
                                      const uniString::utf8& authHash, const tsrnStreamConfig& record,
                                      const uniString::utf8& sourceAddress, int sourcePort, const urlParts& publicUrl,
                                      const uniString::utf8& relayUrl, const uniString::utf8& backupUrl, int maxUsers,
                                      int maxStreamBitrate, bool allowPublicRelay, bool isBackup, writerToken& token);
    // headers: the v1 source's header map, keys in lower case.
    static streamData* createStreamV1(const uniString::utf8& logPrefix, size_t streamID, const uniString::utf8& dj,
                                      const uniString::utf8& authHash, const headerMap& headers,
                                      const uniString::utf8& sourceAddress, int sourcePort, const urlParts& publicUrl,
                                      const uniString::utf8& relayUrl, const uniString::utf8& backupUrl, int maxUsers,
                                      int maxStreamBitrate, bool allowPublicRelay, bool isBackup, writerToken& token);

    // ---- references ----
    static streamData* accessStream(size_t streamID);
    static streamData* accessStream(size_t streamID, bool& sourceIsConnected);
    // Never throw: they run in destructors. A missing count is logged.
    static void streamClientLost(const uniString::utf8& logPrefix, streamData* stream) noexcept;
    static void streamSourceLost(const uniString::utf8& logPrefix, streamData* stream, writerToken token) noexcept;

    // ---- taking streams out of service ----
    static void killSource(size_t streamID);
    static void killAllSources();
    // A changed configuration for the running stream: directory key,
    // configured path and limits. A new key or path re-lists the stream.
    static void updateStreamConfig(size_t streamID, const uniString::utf8& authHash, const uniString::utf8& path,
                                   int maxUsers, int maxBitrate);

    // ---- registry queries (no reference taken) ----
    static int totalStreams();
    static size_t getStreamIDByIndex(size_t index);
    static std::map<size_t, size_t> getStreamIDs();
    static int totalActiveStreams(size_t& lastID);
    static bool isSourceConnected(streamData* stream);
    static bool isStreamSourceConnected(size_t streamID);
    static time_t getStreamConnectTime(size_t streamID);
    static bool hasRelayUrl(size_t streamID);
    static bool isSourceBackup(size_t streamID);
    static void getStreamInfo(size_t streamID, streamInfo& info, extraInfo& extra);
    static uniString::utf8 getStreamContentType(size_t streamID);

    // Relay state of an ID: 0 nothing wanted, 1 a relay or backup source is
    // wanted or running, 2 it has been asked to stop.
    static int getRelayState(size_t streamID, bool& notFound);
    static void setRelayState(size_t streamID, int state);

    // ---- locked accessors ----
    size_t ID() const { return m_streamID; }
    bool isDead() const;
    int getMaxBitrate() const;
    int getMaxUsers() const;
    uniString::utf8 getAuthHash() const;
    uniString::utf8 getStreamUrl() const;
    int getSourceStopRequest() const;
    bool isStreamPublic() const;
    int getStreamDataType() const;
    int getMaxPayloadSize() const;
    // The most one slice of a writer (a source, a relay) puts into the rings,
    // at most `most`. The listeners of its thread send only after the slice,
    // so a slice past a share of the ring laps the ones that had caught up:
    // a thread the machine held back finds more in its source's socket than
    // a small ring holds.
    size_t sliceWriteLimit(size_t most) const;

    // ---- writers (false: the token is no longer current; stop writing) ----
    bool writeV1Source(const void* bytes, int length, writerToken token);
    // One Tessaron audio frame; its payload also feeds the v1 ring.
    bool writeV2Source(const std::vector<uint8_t>& frame, writerToken token) {
        return writeV2Source(frame.data(), frame.size(), token);
    }
    bool writeV2Source(const uint8_t* frame, size_t length, writerToken token);
    // Framed pass-through metadata, for the v2 ring only.
    bool writeV2Data(const std::vector<uint8_t>& frames, writerToken token) {
        return writeV2Data(frames.data(), frames.size(), token);
    }
    bool writeV2Data(const uint8_t* frames, size_t length, writerToken token);

    // ---- readers ----
    uint32_t getV1StartPosition() const { return v1Ring.startPosition(); }
    uint32_t getV2StartPosition() const { return v2Ring.startPosition(); }
    void waitForV1Data(signalPipe* pipe, uint32_t readPos) { v1Ring.waitForData(pipe, readPos); }
    void waitForV2Data(signalPipe* pipe, uint32_t readPos) { v2Ring.waitForData(pipe, readPos); }
    void removeV1Waiter(signalPipe* pipe) { v1Ring.removeWaiter(pipe); }
    void removeV2Waiter(signalPipe* pipe) { v2Ring.removeWaiter(pipe); }

    // ---- metadata, artwork and song history (streamMetadata.cpp) ----
    // A title update from an administrator or a v1 relay.
    void updateSongTitle(const uniString::utf8& title, const uniString::utf8& url);
    // A whole v2 metadata message (0x3902 XML document) or artwork image;
    // false when the document was refused and nothing changed.
    bool addV2Metadata(uint16_t type, const std::vector<uint8_t>& payload);
    // What is in force at a ring position (newestStampPosition: the newest);
    // empty when nothing is.
    v1MetadataStamp getV1Metadata(uint32_t position);
    std::vector<uint8_t> getCachedMetadata(uint32_t position);
    // The same, noting in mark how long the answer holds; while
    // cachedMetadataHolds() says so, asking again would give the same frames.
    std::vector<uint8_t> getCachedMetadata(uint32_t position, stampMark& mark);
    bool cachedMetadataHolds(const stampMark& mark, uint32_t position) const;
    std::vector<uint8_t> getCachedStreamArtwork(uint32_t position);
    std::vector<uint8_t> getCachedPlayingArtwork(uint32_t position);
    // The title in force where a new v1 listener would start.
    uniString::utf8 getCurrentV1Title();
    // Stamps, pending frames and both images; the history stays.
    void clearCachedMetadata();
    void clearArtwork(int which);  // 0 the stream image, 1 the now-playing image
    void trimSongHistory();
    void setStreamMessage(const uniString::utf8& text);
    void setStreamDJ(const uniString::utf8& text);  // an empty text changes nothing
    void setSourceAgent(const uniString::utf8& text, bool force);

    // ---- directory interplay (streamDirectory.cpp) ----
    // The directory check at the end of every source write: list, or report
    // figures and title.
    void updateYP();
    // streamLock held: obtain a key when needed, then list the stream when it
    // is public and not yet listed.
    void addToYPNoLock();
    void addToYP();
    void removeFromYP();
    void removeFromYPNoLock();
    // The listing's state (2 also for a flagged one), refreshing the station
    // data the directory gave.
    int getYPStatus(int& flag, int& code);
    bool isYPListed(int& flag, int& code);
    // 0 when the stream or its listing is unknown.
    static int getYPStationID(size_t streamID);
    static int getYPListingID(size_t streamID);
    // Under streamLock: withdraw the listing, then set dead.
    void shutdown();

private:
    struct sourceArgs;
    streamData(size_t streamID, const sourceArgs& a);
    ~streamData();
    streamData(const streamData&) = delete;
    streamData& operator=(const streamData&) = delete;

    static streamData* attach(const sourceArgs& a, writerToken& token);
    void describe(const sourceArgs& a, bool isBackup);  // streamLock held
    bool compatible(const sourceArgs& a) const;         // streamLock held
    writerToken takeWriter();
    void loadFilesAndRings(const uniString::utf8& logPrefix);
    bool writeV2FramesLocked(const uint8_t* frames, size_t length);
    bool flushPendingV2Frames();

    // Registry internals; the registry lock is held by the caller.
    static bool releaseLocked(const uniString::utf8& logPrefix, streamData* stream);
    static void destroyLocked(streamData* stream, size_t effectiveID);
    static size_t effectiveID(streamData* stream);
    static bool isSourceBackupLocked(size_t streamID);
    static void moveToDeadPoolLocked(streamData* stream);
    static void retireIfUnheldLocked(streamData* stream);
    static bool debug();

    // Metadata internals; the first two with streamLock held.
    size_t songHistoryLimit() const;
    void addToSongHistory(const uniString::utf8& title);
    void stampV1(const uniString::utf8& v1Text, const uniString::utf8& extension);
    void stampV2Metadata(const std::vector<uint8_t>& frames);
    void addArtwork(uint16_t type, const std::vector<uint8_t>& payload);
    void listIfUnlisted();

    static int listingNumber(size_t streamID, bool station);
    // Directory internals, streamLock held.
    uniString::utf8 listingMetadata(bool titleWhenEmpty);
    void handleAuthhashReply();

public:
    mutable std::mutex streamLock;  // guards info, the directory members and sourceStopRequest
    streamInfo info;

private:
    const size_t m_streamID;
    // Every change of the registry's entry for a stream goes through here,
    // so the stream's mirror of it agrees.
    static void markConnected(std::map<streamData*, bool>& entries, streamData* s, bool on);
    // Read by every listener once a second: atomic, so that takes no lock.
    std::atomic<bool> dead{false};
    // What the registry holds for this stream, mirrored for the same reason.
    std::atomic<bool> sourceUp{false};
    time_t lastYPUpdate = 0;
    int ypReportInterval = 0;
    uniString::utf8 lastYPMetadata;
    int ypHandle = 0;
    int authHashState = 0;
    int sourceStopRequest = 0;  // 2 asks a backup pump feeding the stream to end

    // The current writer and what its writes need, read without streamLock.
    std::mutex m_writeLock;
    writerToken m_writer = 0;
    int m_writeDataType = 0x7000;
    unsigned m_writeMaxPayload = 0;

public:
    specialFile introFile{"intro"};
    specialFile backupFile{"backup"};

    // Each ring carries its own lock, sync points and waiter set. Readers
    // use data(), writePos(), mask() and size() directly, then validate().
    ringBuffer v1Ring;
    ringBuffer v2Ring;

    // Framed metadata waiting to enter the v2 ring ahead of the next audio
    // write (without a sync point, so no v2 listener starts on it). The
    // metadata store fills it.
    std::mutex v2MetadataLock;
    std::vector<uint8_t> pendingV2Frames;

    // Metadata, framed metadata and artwork stamped by ring position.
    streamMetadata metadata;
    // The images as the source sent them and their kind (0 JPEG, 1 PNG,
    // 2 BMP, 3 GIF), under streamLock.
    std::vector<uint8_t> streamArtworkData;
    std::vector<uint8_t> playingArtworkData;
    int streamArtworkType = 0;
    int playingArtworkType = 0;
};
