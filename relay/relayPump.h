#pragma once
// What the v1 and v2 pumps share: the connection a connector handed over,
// the stream they feed, how they stop, and what they start when they fail.
//
// A pump holds one source reference from its attach until it fails or ends,
// and gives it back exactly once with the pump's writer token (so a pump
// taken over by a returning source never marks the new source gone). A
// failed pump lets the stream go at once, as a local source that drops
// does, so its listeners get the backup file while the pump waits before
// its successor. It ends at its first refused write, on a dead stream, or
// when the stream's source-stop request names its kind.
//
// Idle limit: only audio that reaches the stream renews it. Bytes that
// carry none (frames above the announced size, metadata alone) keep an
// upstream no more connected than silence does.
//
// Pacing: past a first burst of the stream's ring size, a pump takes no
// more stream bytes (as decoded: a chunked body's framing is not counted)
// than paceFactor times the bitrate it can trust (the declared one,
// never above the stream's limit, or maxTrustedBitrate where there is
// none), so a relay loop (a server relaying itself through another) cannot
// spin the bytes in flight round as fast as the machine goes, and an
// upstream declaring an absurd bitrate is held like any other. One slice
// moves at most maxBytesPerSlice (less into a small ring:
// streamData::sliceWriteLimit), then the pump waits for its socket like
// every other connection of its thread.
//
// A chunked body is decoded as it is read (chunkedDecoder), the bytes the
// connector read past the head first, so the pumps see only the stream; its
// last chunk ends the pump as a close does.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <vector>

#include "base/logger.h"
#include "base/repeatedLogLine.h"
#include "base/uniString.h"
#include "relay/chunkedDecoder.h"
#include "relay/relayHandOff.h"
#include "relay/relayPresence.h"
#include "server/audioFrames.h"
#include "server/idleTimer.h"
#include "server/runnable.h"
#include "server/streamData.h"

class relayPump : public runnable {
public:
    static constexpr int paceFactor = 4;
    static constexpr long long unknownBitrate = 1000000;  // bit/s assumed when none is declared
    static constexpr long long maxTrustedBitrate = ::maxTrustedBitrate;  // bit/s, for a stream without a limit
    static constexpr size_t maxBytesPerSlice = 256 * 1024;

    ~relayPump() override;
    relayPump(const relayPump&) = delete;
    relayPump& operator=(const relayPump&) = delete;

    timeSliceResult timeSlice() override;

    // The bytes a pump may have read after `elapsed` seconds, and how long
    // to wait before `received` bytes are allowed (0: read now).
    static double paceAllowance(double elapsedSeconds, long long bitrate, size_t burst);
    static double paceDelay(size_t received, double elapsedSeconds, long long bitrate, size_t burst);
    // The bitrate the pace is set by, for a declared one (0: none) and the
    // stream's limit (0: none).
    static long long trustedBitrate(long long declared, int limit);

protected:
    // version: 1 or 2, for the log texts ("Marovia 1 source relay");
    // bandwidthType: the counter of the bytes received.
    relayPump(relayHandOff&& h, int version, int bandwidthType);

    virtual timeSliceResult runState() = 0;
    virtual bool debugOn() const = 0;
    // What a failed backup pump's new connector is told of the lost source.
    virtual int lostBitrateForSuccessor() const = 0;
    virtual uniString::utf8 contentTypeForSuccessor() const = 0;
    virtual int restoringForSuccessor() const = 0;

    // ---- shared steps ----
    uniString::utf8 kindName() const { return m_backup ? "backup" : "relay"; }
    // The stream's configured limit: streammaxbitrate_N when set and not 0,
    // else maxbitrate.
    int bitrateLimit() const;
    // After a successful attach: agent texts, the connected line, and for a
    // backup the connector that tries to bring the relay source back.
    // stream: what the attach gave (null: refused, which throws).
    void attached(streamData* stream, streamData::writerToken token, long long bitrate);
    // The agent text a response header gives the stream.
    virtual void setSourceAgentFromHeader(const char* key) = 0;
    // Takes what the input buffer holds; true when the slice must end with
    // result (a reply to send, a refused write).
    virtual bool takeInput(timeSliceResult& result) = 0;
    // The data state of both pumps: the buffered bytes first, then reads of
    // at most chunk bytes until the socket would block, the pace says wait
    // or the slice has moved its share. Counts the bytes as received.
    timeSliceResult readAndTake(size_t chunk);
    // The create arguments every attach shares.
    urlParts publicUrl() const;
    uniString::utf8 directoryKey() const;
    // Throws the idle-limit text (debug texts only when debugOn).
    void checkIdle(long long now) const;  // monotonicMicroseconds()
    int idleLimit() const;
    // Reads into the input buffer at most max more bytes, paced; returns the
    // count, 0 on peer close, -1 when the socket would block or the pace
    // says wait (the result then says what to wait for). Throws on errors.
    long receive(size_t max, timeSliceResult& wait);
    // A relay whose source closed: hands the stream to its backup URL when
    // it has one. True when it did (the pump then ends).
    bool handOverToBackup();
    [[noreturn]] void closedByPeer();
    // The upstream's body is over (closed, or its last chunk came): the
    // backup takes over, or the pump fails towards a new connector.
    timeSliceResult upstreamEnded();
    // Whether a chunked body's last chunk came; throws the reason of a
    // broken one.
    bool lastChunkCame() const;
    void releaseStream();
    // The "Disconnected" line (unless handed over), the stream's release
    // and the connection's close.
    void letGo();
    void cleanup();
    timeSliceResult state_Fail();
    // The end of a refused response. A refused backup never ends a relay:
    // for a stream with a relay URL the relay connector comes back after
    // the wait.
    timeSliceResult refusedEnd();
    void logLine(ZYN_logger::message (*make)(const uniString::utf8&), const uniString::utf8& text) const;
    // A line the upstream can cause once a frame or block, thinned by which;
    // text() builds it only when it is written.
    template <class Text>
    void peerLine(repeatedLogLine& which, ZYN_logger::message (*make)(const uniString::utf8&), Text&& text) const {
        uint64_t leftOut = 0;
        if (which.take(leftOut)) logLine(make, text() + repeatedLogLine::notShown(leftOut));
    }
    void debugLog(const uniString::utf8& text) const;
    uniString::utf8 debugText(const uniString::utf8& text) const { return debugOn() ? text : uniString::utf8(); }
    uniString::utf8 header(const char* key) const;
    void setPaceBitrate(long long bitsPerSecond);
    // Audio was written into the stream.
    void audioTaken();

    socketOps::tSOCKET m_socket;
    config::streamConfig m_streamConfig;
    uniString::utf8 m_host;
    uniString::utf8 m_address;
    int m_port;
    uniString::utf8 m_path;
    std::map<uniString::utf8, uniString::utf8> m_headers;
    int m_lostBitrate;
    uniString::utf8 m_lostContentType;
    bool m_backup;
    bool m_handedOver = false;
    streamData* m_stream = nullptr;
    streamData::writerToken m_token = 0;
    idleTimer m_idle;  // since the last audio taken (or the attach)
    uniString::utf8 m_logPrefix;
    std::vector<uint8_t> m_in;  // received (and decoded), not yet taken
    size_t m_inPos = 0;         // first byte of m_in not yet taken

private:
    int m_version;
    int m_bandwidthType;
    std::optional<chunkedDecoder> m_chunks;  // for a chunked body
    bool m_failed = false;
    // Audio came from the bytes of the last read: a pace hold after it
    // keeps the idle clock still, one after bytes without audio does not.
    bool m_audioSinceRead = false;
    bool m_successorIsRelay = false;
    std::chrono::steady_clock::time_point m_failedAt;
    relayPresence m_presence;
    ownRelayEndpoints::registration m_endpoint;
    long long m_paceBitrate = unknownBitrate;
    std::chrono::steady_clock::time_point m_paceStart;
    size_t m_paceBytes = 0;
};
