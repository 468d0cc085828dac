#pragma once
// A v1 listener: a player that asked for a stream over HTTP. It is admitted
// (stream, moved streams, reserved addresses, listener limits), gets an ICY
// or HTTP reply head, then the stream's raw v1 bytes with, when it asked for
// them, a metadata block after every icy-metaint bytes: the intro first, the
// live ring from a start position, the backup file while the source is away.
//
// States in the order a listener passes through them:
//   state_AttachToStream -> state_SendText -> state_InitiateStream
//   -> state_SendIntro -> state_Stream <-> state_SendBackupFile
// (every sending state goes through state_SendText for a metadata block and
// comes back); refusals go state_SendText -> state_Close.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <sys/types.h>
#include <memory>
#include <string>
#include <vector>

#include "base/socketOps.h"
#include "base/uniString.h"
#include "http/httpRequestInfo.h"
#include "protocols/listenerCommon.h"
#include "server/clientProtocol.h"
#include "server/idleTimer.h"
#include "server/runnable.h"
#include "server/signalPipe.h"

class streamData;

class protocol_marovia1Client : public runnable, public clientProtocol {
public:
    // Client type bits passed to the statistics.
    static constexpr int typeHttpReply = 0x02;
    static constexpr int typeRelay = 0x04;
    static constexpr int typePlyoramp = 0x08;
    static constexpr int typeIcecast = 0x10;
    static constexpr int typeVlc = 0x20;
    static constexpr int typeFoobar = 0x40;

    // The lowest icy-metaint handed out, and its default.
    static constexpr unsigned minMetaInterval = 256;
    static constexpr unsigned defaultMetaInterval = 8192;
    // The length byte counts 16-byte units, so a text may fill at most
    // 255 * 16 - 1 bytes (one zero byte always ends it).
    static constexpr size_t maxMetadataText = 255 * 16 - 1;

    // The socket belongs to the listener once the constructor returns; when
    // the constructor throws, the caller still owns it.
    protocol_marovia1Client(socketOps::tSOCKET socket, size_t streamId, const uniString::utf8& hostName,
                            const uniString::utf8& address, int port, const httpRequestInfo& request);
    ~protocol_marovia1Client() override;
    protocol_marovia1Client(const protocol_marovia1Client&) = delete;
    protocol_marovia1Client& operator=(const protocol_marovia1Client&) = delete;

    timeSliceResult timeSlice() override;
    uniString::utf8 name() const override { return "protocol_marovia1Client"; }
    uniString::utf8 peerAddress() const override { return m_address; }
    // A stream's listeners share their network threads.
    size_t gatherKey() const override { return m_streamId; }

    // For the front door's maker table.
    static runnable* make(socketOps::tSOCKET socket, size_t streamId, const uniString::utf8& hostName,
                          const uniString::utf8& address, int port, const httpRequestInfo* request);

    // The User-Agent as logs and statistics show it: characters above 127 as
    // "?", control bytes other than tab, CR and LF dropped.
    static uniString::utf8 cleanUserAgent(const uniString::utf8& raw);
    // The type bits 0x04 to 0x40 for a lower-cased User-Agent.
    static int agentTypeFlags(const uniString::utf8& lowerAgent);
    // The metadata block for text when it differs from the previous one
    // (else the single byte 0): N, the text cut to fit, zero padding.
    static void formatMetadataBlock(const uniString::utf8& text, bool changed, std::vector<uint8_t>& block);
    // The title inside a v1 metadata text ("StreamTitle='...';"), or empty.
    static uniString::utf8 titleOf(const uniString::utf8& metadataText);

private:
    using state = timeSliceResult (protocol_marovia1Client::*)();

    timeSliceResult state_AttachToStream();
    timeSliceResult state_SendText();
    timeSliceResult state_InitiateStream();
    timeSliceResult state_SendIntro();
    timeSliceResult state_Stream();
    timeSliceResult state_SendBackupFile();
    timeSliceResult state_Close();

    // Admission outcomes; each queues its reply and ends in state_Close.
    timeSliceResult notAvailable(bool haveStream, const uniString::utf8& lowerAgent);
    timeSliceResult refuseFull();
    timeSliceResult redirectTo(uniString::utf8 address, bool moved);
    timeSliceResult queue(const std::string& text, state next);

    // Sending steps shared by the three sending states.
    void refreshSettings(time_t now);
    // now: monotonicMicroseconds().
    void checkSendTimeout(long long now) const;
    void drainPipe();
    timeSliceResult waitWritable(long long now) const;
    timeSliceResult waitForData(long long now) const;
    // One send() from bytes; counts what went out.
    timeSliceResult sendStreamBytes(const uint8_t* bytes, size_t length, size_t& progress, bool quietClose);
    // The same for the intro or backup file, at the stream's pace, from
    // offset on; a looped file (the backup) across its end as the pace allows.
    void startFilePace(const specialFile::contents& file);
    timeSliceResult sendFileBytes(const std::vector<uint8_t>& file, size_t& offset, bool looped, bool quietClose);
    timeSliceResult buildMetadataBlock(const uniString::utf8& text, state back);
    // What a block does once it (or its first byte) is on its way, and the
    // queueing of the rest, for a block sent together with audio.
    void commitMetadataBlock(const uniString::utf8& text, bool differs);
    timeSliceResult queueMetadataBlock(size_t alreadySent, state back);
    // Starts or ends holding back partial segments (TCP_CORK).
    void cork(bool on);
    // send() or sendmsg(): bytes sent, or -1 when the socket would block; throws when
    // the peer is gone or on an error.
    ssize_t sendVector(const struct iovec* pieces, int count, bool quietClose);
    void countSent(size_t sent, long long now);
    timeSliceResult afterSend(bool whole, long long now);
    bool atBlockBoundary() const { return m_metadataOn && m_bytesSinceBlock == m_metaInterval; }
    size_t untilBlock(size_t wanted) const;
    uint32_t resetReadPtr();
    void logW3C();

    uniString::utf8 logText(const std::string& text) const;
    void logInfo(const std::string& text) const;
    void logDebug(const std::string& text) const;

    signalPipe m_pipe;  // first: when it cannot be made, nothing else is owned yet
    // What every slice of a playing listener touches comes next, on as few
    // cache lines as possible: a thread passes thousands of listeners per
    // tick, and each line is a miss.
    socketOps::tSOCKET m_socket;
    uint32_t m_readPos = 0;
    state m_state;
    streamData* m_stream = nullptr;
    idleTimer m_lastSend;  // the last byte sent, for the send time limit
    const time_t m_connectTime;
    uint64_t m_w3cPeriodBytes = 0;
    uint64_t m_totalBytes = 0;
    // Settings and stream facts read once a second, not on every slice.
    uint64_t m_settingsGeneration = 0;  // of the options last read
    time_t m_settingsTime = 0;
    long m_listenerLimit = 0;  // seconds, 0: none
    int m_sendTimeout = 0;     // seconds, 0: none
    unsigned m_metaInterval = defaultMetaInterval;
    // Only counted while metadata is on, so it never grows past the interval.
    unsigned m_bytesSinceBlock = 0;
    int m_burst = 0;  // whole pieces sent in a row in this slice
    // The head and the burst after it are held back by the kernel until the
    // burst is out, so a join costs one or two segments instead of five.
    bool m_corked = false;
    // Waiting for ring data: registered with the ring's waiters, and the
    // second of the last full look (source present, read position).
    time_t m_caughtUpAt = 0;
    bool m_metadataOn = true;
    bool m_streamDead = false;
    bool m_registered = false;
    bool m_caughtUp = false;  // the last look found nothing to send
    bool m_sourceConnected = true;
    bool m_debug = false;
    bool m_quiet = false;

    const uniString::utf8 m_hostName;
    const uniString::utf8 m_address;
    const int m_port;
    uniString::utf8 m_logPrefix;
    // Taken from the request head, which is not kept: a playing listener
    // holds nothing of it but these.
    uniString::utf8 m_userAgent;
    bool m_metadataPuller = false;

    const char* m_sendPtr = nullptr;
    unsigned int m_sendLeft = 0;
    time_t m_w3cPeriodStart;

    uniString::utf8 m_lastMetadata;
    std::string m_replyText;  // head, refusal or redirect while it is sent; freed once sent
    // Grows to the longest block sent, not to the largest possible one: a
    // block with no new text is one byte.
    std::vector<uint8_t> m_metadataBlock;

    size_t m_streamId;
    int m_clientType = 0;
    bool m_counted = false;
    bool m_httpStyle = false;

    std::shared_ptr<const std::vector<uint8_t>> m_intro;
    size_t m_introSent = 0;
    std::shared_ptr<const std::vector<uint8_t>> m_backup;
    size_t m_backupSent = 0;
    listenerCommon::filePace m_pace;  // of the intro or backup file being sent
    int m_streamBitrate = 0;          // bits per second, 0: the stream has none
    long long m_fallbackFileBitrate = listenerCommon::defaultFileBitrate;  // for a file nothing gives the pace of

    state m_returnState = nullptr;
};
