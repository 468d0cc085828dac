#pragma once
// One v2 listener: a player that asked for a stream over HTTP as a Tessaron
// 2.1 client. It gets an HTTP head with Tessaron-* lines, the metadata and
// artwork cached for its start position, the intro, then the frames of the
// stream's v2 ring, and the backup file in a loop while there is no source.
//
// Invariant: the player only ever receives whole frames. Ring bytes are
// copied once into a buffer of the network thread, validated against the
// writer and cut at the last whole frame before any of them is sent; what
// the socket does not take of the frame in flight is kept and sent first; a
// lapped reader starts again at a sync point, which is a frame boundary.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <vector>

#include "base/socketOps.h"
#include "base/uniString.h"
#include "http/httpRequestInfo.h"
#include "protocols/listenerCommon.h"
#include "server/clientProtocol.h"
#include "server/runnable.h"
#include "server/signalPipe.h"
#include "server/specialFile.h"
#include "server/streamMetadata.h"

class streamData;

class protocol_marovia2Client : public runnable, public clientProtocol {
public:
    // Takes the socket over once constructed. Throws without closing it when
    // no wake-up descriptor can be had (the caller still owns it then).
    protocol_marovia2Client(socketOps::tSOCKET socket, size_t streamId, const uniString::utf8& hostName,
                            const uniString::utf8& address, int port, const httpRequestInfo& request);
    ~protocol_marovia2Client() override;

    timeSliceResult timeSlice() override;
    uniString::utf8 name() const override { return "protocol_marovia2Client"; }
    uniString::utf8 peerAddress() const override { return m_address; }
    // A stream's listeners share their network threads.
    size_t gatherKey() const override { return m_streamId; }

    // For the front door's maker table.
    static runnable* make(socketOps::tSOCKET socket, size_t streamId, const uniString::utf8& hostName,
                          const uniString::utf8& address, int port, const httpRequestInfo* request);

    // The largest stretch of ring bytes copied for one send (into a buffer
    // of the network thread): one frame of the largest payload always fits.
    static constexpr size_t frameBufferSize = 16384;

    // The length of the whole frames at the start of bytes: frames are cut
    // at the last complete one. Returns false when the bytes do not begin
    // with a frame head (the reader is not on a frame boundary).
    static bool wholeFrames(const uint8_t* bytes, size_t length, size_t& wholeLength);
    // The title text carried by cached metadata frames: the payloads after
    // their multi-part heads, joined. Frames too short for a head are skipped.
    static uniString::utf8 metadataText(const std::vector<uint8_t>& frames);
    // The first frame boundary at or after offset in whole frames (their
    // length when offset lies in the last one).
    static size_t frameBoundaryAtOrAfter(const uint8_t* frames, size_t length, size_t offset);

private:
    using state = timeSliceResult (protocol_marovia2Client::*)();

    timeSliceResult state_AttachToStream();
    timeSliceResult state_SendText();
    timeSliceResult state_InitiateStream();
    timeSliceResult state_SendCachedMetadata();
    timeSliceResult state_SendCachedStreamAlbumArt();
    timeSliceResult state_SendCachedPlayingAlbumArt();
    timeSliceResult state_SendIntro();
    timeSliceResult state_Stream();
    timeSliceResult state_SendBackupFile();
    timeSliceResult state_Close();

    // Admission helpers.
    timeSliceResult queueText(const std::string& text, state next);
    timeSliceResult refuseFull();
    timeSliceResult redirectTo(const uniString::utf8& address, bool moved);

    // Cached frames and the intro after them.
    timeSliceResult queueFrames(std::vector<uint8_t>&& frames, state next);
    timeSliceResult sendQueuedFrames(bool& allSent);
    timeSliceResult afterCachedFrames(bool intro);
    void artworkDebugLine(bool playing) const;
    void loadSpecialFile(specialFile& file, specialFile::buffer& copy, size_t& sent);
    // The intro or backup file goes out at the stream's pace, from offset
    // on; a looped file (the backup) across its end as the pace allows.
    void startFilePace();
    timeSliceResult sendFileBytes(const std::vector<uint8_t>& file, size_t& offset, bool looped, int timeout);

    // Live sending.
    void resetReadPosition();
    void refreshSettings(time_t now);
    // now: monotonicMicroseconds().
    void checkSendTimeout(int timeout, long long now) const;
    timeSliceResult waitWritable(int timeout, long long now) const;
    timeSliceResult sendBytes(const uint8_t* bytes, size_t length, int timeout, size_t& sent);
    timeSliceResult waitForData(int timeout, long long now) const;
    timeSliceResult afterWholeSend(const timeSliceResult& wait);
    void noteMetadataAt(uint32_t position);
    void flushPendingMetadata();
    void logW3C();
    bool debug() const;
    void debugLine(const uniString::utf8& text) const;

    signalPipe m_pipe;
    // What every slice of a playing listener touches comes next, on as few
    // cache lines as possible: a thread passes thousands of listeners per
    // tick, and each line is a miss.
    socketOps::tSOCKET m_socket;
    uint32_t m_readPos = 0;  // next ring byte to copy
    state m_state;
    streamData* m_stream = nullptr;
    idleTimer m_lastSend;  // the last byte sent, for the send time limit
    const time_t m_connectTime;
    listenerCommon::w3cStretch m_w3c;
    uint64_t m_totalBytes = 0;
    stampMark m_metadataMark;  // how long m_pendingMetadata's look-up holds
    // Settings and stream facts read once a second, not on every slice.
    uint64_t m_settingsGeneration = 0;  // of the options last read
    time_t m_settingsTime = 0;
    long m_listenerLimit = 0;  // seconds, 0: none
    int m_sendTimeout = 0;     // seconds, 0: none
    int m_burst = 0;           // whole sends in a row in this slice
    time_t m_sourceCheckedAt = 0;
    // The rest of the frame the socket took only part of, sent from
    // m_tailSent on before anything new. Empty while the player keeps up,
    // so a listener holds no copy of the ring beyond it.
    std::vector<uint8_t> m_tail;
    size_t m_tailSent = 0;
    bool m_streamDead = false;
    bool m_debug = false;
    bool m_w3cEnabled = false;
    bool m_caughtUp = false;    // nothing left to send when last sliced
    bool m_registered = false;  // m_pipe is among the ring's waiters
    bool m_sourceConnected = true;

    const uniString::utf8 m_hostName;
    const uniString::utf8 m_address;
    const int m_port;
    uniString::utf8 m_logPrefix;

    // The block state_SendText and the cached-frame states send.
    const char* m_sendPtr = nullptr;
    unsigned int m_bytesLeft = 0;
    std::vector<uint8_t> m_pendingMetadata;  // metadata in force at the last ring send
    std::string m_text;                      // head, refusal or redirect being sent; freed once sent
    std::vector<uint8_t> m_sendBuffer;       // cached metadata or artwork frames; freed once sent
    const size_t m_streamId;
    int m_clientType = 0x01;
    // From the request head, which is not kept.
    uniString::utf8 m_userAgent;
    bool m_counted = false;
    bool m_rejected = false;
    // The intro or backup frames, shared with the stream, and how far in.
    specialFile::buffer m_intro;
    size_t m_introSent = 0;
    specialFile::buffer m_backup;
    size_t m_backupSent = 0;
    listenerCommon::filePace m_pace;  // of the intro or backup file being sent
    uint32_t m_filePaceRate = 0;      // of the file loaded last
    int m_streamBitrate = 0;          // bits per second, 0: the stream has none
    long long m_fallbackFileBitrate = listenerCommon::defaultFileBitrate;  // for a file nothing gives the pace of
    state m_returnState = nullptr;
};
