/*
 * Carries a relayed stream from the source's socket into the local stream once a connector has
 * handed the connection over. timeSlice() runs runState(); readAndTake() then alternates between
 * receive(), which paces and unchunks the bytes, and takeInput(), which consumes them from m_in.
 * An exception thrown below timeSlice() is the failure path: the stream and socket are released at
 * once, and state_Fail() starts a successor connector after the reconnect wait. A relay whose
 * source simply ends goes straight to a configured backup instead. attached() must have set
 * m_stream before readAndTake() runs.
 */
#include "relay/relayPump.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "base/stringUtil.h"
#include "relay/relayConnector.h"
#include "relay/relayStarts.h"
#include "server/bandwidth.h"
#include "server/serverStartup.h"
#include "server/socketIO.h"

using uniString::utf8;

namespace {

utf8 dec(long long v) { return utf8(stringUtil::tos(v)); }

}  // namespace

// The bytes that may have arrived by now: the burst at once, then paceFactor times the stream's
// own rate. The division by 8 turns bits into bytes, so 128000 bit/s counts as 16000 bytes a
// second before the factor.
double relayPump::paceAllowance(double elapsedSeconds, long long bitrate, size_t burst) {
    if (bitrate <= 0) bitrate = unknownBitrate;
    return static_cast<double>(burst) + elapsedSeconds * static_cast<double>(bitrate) * paceFactor / 8.0;
}

// Seconds to wait until the allowance catches up with what was received, 0 while it is still
// ahead. With an allowance growing by 32000 bytes a second and 16000 bytes too many, the wait is
// 0.501 s; the extra millisecond keeps rounding from waking the pump just short of it.
double relayPump::paceDelay(size_t received, double elapsedSeconds, long long bitrate, size_t burst) {
    const double allowed = paceAllowance(elapsedSeconds, bitrate, burst);
    if (static_cast<double>(received) < allowed) return 0;
    // Repeats the substitution made in paceAllowance(), so both use the same rate and the division
    // below never sees zero.
    if (bitrate <= 0) bitrate = unknownBitrate;
    return (static_cast<double>(received) - allowed) / (static_cast<double>(bitrate) * paceFactor / 8.0) + 0.001;
}

// Caps the rate a source declares, since a higher one would loosen the pacing. A declared 320000
// with a limit of 128000 gives 128000; with no limit set, maxTrustedBitrate is the cap.
long long relayPump::trustedBitrate(long long declared, int limit) {
    if (declared <= 0) return unknownBitrate;
    return std::min(declared, limit > 0 ? static_cast<long long>(limit) : maxTrustedBitrate);
}

relayPump::relayPump(relayHandOff&& h, int version, int bandwidthType)
    : m_socket(h.socket),
      m_streamConfig(h.stream),
      m_host(h.host),
      m_address(h.address),
      m_port(h.port),
      m_path(h.path),
      m_headers(std::move(h.headers)),
      m_lostBitrate(h.lost.bitrate),
      m_lostContentType(h.lost.contentType),
      m_backup(h.lost.backup),
      m_in(std::move(h.pending)),
      m_version(version),
      m_bandwidthType(bandwidthType),
      m_presence(h.stream.streamID, relayPresence::pump),
      m_endpoint(std::move(h.endpoint)),
      m_paceStart(std::chrono::steady_clock::now()) {
    // The socket now belongs to the pump, so the hand-off must no longer name it.
    h.socket = socketOps::cINVALID_SOCKET;
    // Counted before decoding, because traffic includes the chunk framing; readAndTake() counts
    // raw bytes in the same way.
    bandwidth::add(m_bandwidthType, m_in.size());  // what the connector read past the head
    if (h.chunked) {
        // The pending bytes already belong to the chunked body, so the decoder has to start with
        // them. It decodes in place and returns how many body bytes remain.
        m_chunks.emplace();
        m_in.resize(m_chunks->decode(m_in.data(), m_in.size()));
    }
    m_logPrefix = relayConnector::makeLogPrefix(m_backup ? "[BACKUP " : "[RELAY ", m_host, m_port, m_path,
                                                m_streamConfig.streamID);
}

// Run by each pump's destructor while the pump is still whole (its debug
// switch and texts are its own); the base destructor only makes sure.
void relayPump::cleanup() {
    debugLog(m_logPrefix + "cleanup");
    letGo();
}

// Runs on a failure and again from cleanup(). The stop request is read before releaseStream()
// clears m_stream, and that null pointer also keeps the second run from logging another
// disconnect.
void relayPump::letGo() {
    if (m_stream && !m_handedOver) {
        const int stop = m_stream->getSourceStopRequest();
        logLine(ZYN_logger::makeLogMessage, m_logPrefix + "Disconnected from Marovia " + dec(m_version) + " source " +
                                                kindName() + (stop != 0 ? " - original source connected." : "."));
    }
    releaseStream();
    m_endpoint.reset();
    socketOps::closeTCPSocket(m_socket);
}

relayPump::~relayPump() {
    releaseStream();
    socketOps::closeTCPSocket(m_socket);
}

// A logging failure must neither end the pump nor escape a destructor. Only make and the logger
// are covered: the text is built by the caller, outside this try.
void relayPump::logLine(ZYN_logger::message (*make)(const utf8&), const utf8& text) const {
    try {
        gLogger.log(make(text));
    } catch (...) {
    }
}

void relayPump::debugLog(const utf8& text) const {
    if (debugOn()) logLine(ZYN_logger::makeDebugMessage, text);
}

// The map's keys are in lower case, so key must be too. A missing header reads as an empty string.
utf8 relayPump::header(const char* key) const {
    const auto it = m_headers.find(key);
    return it == m_headers.end() ? utf8() : it->second;
}

void relayPump::setPaceBitrate(long long bitsPerSecond) { m_paceBitrate = trustedBitrate(bitsPerSecond, bitrateLimit()); }

// Notes that input really yielded audio. The flag lets receive() keep the idle clock fresh during
// pacing pauses, until the next successful read clears it.
void relayPump::audioTaken() {
    m_idle.renew();
    m_audioSinceRead = true;
}

void relayPump::releaseStream() {
    // The one release the attach owes; the token tells the registry whether
    // this pump was still the stream's writer.
    if (m_stream) streamData::streamSourceLost(m_logPrefix, m_stream, m_token);
    // Makes later calls do nothing, so letGo(), handOverToBackup() and the destructor can each
    // call this without releasing twice.
    m_stream = nullptr;
}

runnable::timeSliceResult relayPump::timeSlice() {
    if (m_stream) {
        const int stop = m_stream->getSourceStopRequest();
        // A backup pump obeys only request 2 and a relay pump only request 1. Ending here starts
        // no successor.
        if (m_stream->isDead() || stop == (m_backup ? 2 : 1)) return timeSliceResult::finished();
    }
    if (m_failed) {
        // Stopped while it waited (a kick, a reload that took the relay
        // away; the kick of a stream that is still listed forgets the ID's
        // state): no successor, as the dead stream would have ended it.
        bool notFound = false;
        if (streamData::getRelayState(m_streamConfig.streamID, notFound) == 2 || notFound)
            return timeSliceResult::finished();
        // The thread slices every runnable whenever anything wakes it, so
        // the wait before the next connector is measured, not assumed.
        const long long waitMs = std::max(1, gOptions.relayreconnecttime()) * 1000LL;
        const long long passedMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_failedAt)
                .count();
        if (passedMs >= waitMs) return state_Fail();
        timeSliceResult r;
        const long long left = waitMs - passedMs;
        // Splits the rest into seconds and microseconds: 3700 ms left becomes 3 and 700000.
        r.timeout(static_cast<int>(left / 1000), static_cast<int>(left % 1000) * 1000);
        return r;
    }
    try {
        return runState();
    } catch (const std::exception& ex) {
        if (*ex.what()) logLine(ZYN_logger::makeErrorMessage, utf8(ex.what()));
        // The upstream is gone: the stream and the connection go now, not
        // after the wait.
        letGo();
        m_failed = true;
        m_failedAt = std::chrono::steady_clock::now();
        timeSliceResult r;
        r.timeout(std::max(1, gOptions.relayreconnecttime()));
        return r;
    }
}

// Picks the successor: the relay after a refused backup, otherwise another attempt at the same
// kind of source. It is started before this pump reports itself finished.
runnable::timeSliceResult relayPump::state_Fail() {
    debugLog(m_logPrefix + "state_Fail");
    if (m_successorIsRelay)
        relayStarts::relay(m_streamConfig, 0);
    else if (m_backup)
        relayStarts::backup(m_streamConfig, lostBitrateForSuccessor(), contentTypeForSuccessor());
    else
        relayStarts::relay(m_streamConfig, restoringForSuccessor());
    return timeSliceResult::finished();
}

// A refused relay ends for good, as does a backup without a relay URL. Otherwise m_failed sends
// the following slices through the wait in timeSlice(), and m_successorIsRelay makes state_Fail()
// choose the relay.
runnable::timeSliceResult relayPump::refusedEnd() {
    if (!m_backup || m_streamConfig.relayUrl.url.empty()) return timeSliceResult::finished();
    letGo();  // nothing more is read or sent while the relay's turn comes
    m_failed = m_successorIsRelay = true;
    m_failedAt = std::chrono::steady_clock::now();
    timeSliceResult r;
    r.timeout(std::max(1, gOptions.relayreconnecttime()));
    return r;
}

int relayPump::bitrateLimit() const { return gOptions.getStreamMaxBitrate(m_streamConfig.streamID); }

urlParts relayPump::publicUrl() const {
    urlParts url;
    url.scheme = "http";
    url.port = stringUtil::tos(gPublicPort);
    url.path = m_streamConfig.urlPath;
    return url;
}

// Looks in the current options, not in the copy taken at the hand-off. Empty when the stream is
// not listed there.
utf8 relayPump::directoryKey() const {
    const auto configs = gOptions.getStreamConfigs(true);
    const auto it = configs.find(m_streamConfig.streamID);
    return it == configs.end() ? utf8() : it->second.authHash;
}

void relayPump::attached(streamData* stream, streamData::writerToken token, long long bitrate) {
    if (!stream) throwRuntimeError(m_logPrefix + "Could not create " + kindName() + " connection.");
    setPaceBitrate(bitrate);
    m_stream = stream;
    m_token = token;
    // Pacing starts afresh here, so neither the time nor the bytes spent before the attach count
    // against the allowance.
    m_paceStart = std::chrono::steady_clock::now();
    m_paceBytes = 0;
    setSourceAgentFromHeader("icy-notice2");
    setSourceAgentFromHeader("server");
    logLine(ZYN_logger::makeLogMessage,
            m_logPrefix + "Connected to Marovia " + dec(m_version) + " source " + kindName() + ".");
    // While the backup plays, a relay connector keeps trying beside it; the 1 marks it as
    // restoring, unlike the 0 in state_Fail().
    if (m_backup && streamData::hasRelayUrl(m_streamConfig.streamID)) relayStarts::relay(m_streamConfig, 1);
}

int relayPump::idleLimit() const { return gOptions.getStreamAutoDumpTime(m_streamConfig.streamID); }

void relayPump::checkIdle(long long now) const {
    if (!m_idle.expired(idleLimit(), now)) return;
    const idleStamps at = idleStampsFor(now - m_idle.since());
    throwRuntimeError(debugText(m_logPrefix + "Timeout waiting for stream data (" + dec(at.now) + " " + dec(at.last) +
                                " [" + dec(at.seconds) + "] )"));
}

// Returns the raw byte count taken from the socket, 0 when the peer closed, or -1 with wait filled
// in. A positive result may still add nothing to m_in, when the bytes were all chunk framing.
long relayPump::receive(size_t max, timeSliceResult& wait) {
    if (m_stream) {
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - m_paceStart).count();
        const double delay = paceDelay(m_paceBytes, elapsed, m_paceBitrate, m_stream->v1Ring.size());
        if (delay > 0) {
            // The idle clock does not run while the pump itself holds back
            // audio; holding back bytes that brought none earns no pause.
            if (m_audioSinceRead) m_idle.renew();
            // A pause lasts at most one second, so stop requests are noticed even when the
            // computed delay is long: 2.5 s becomes 1 s, after which the delay is worked out
            // again.
            const long long us = static_cast<long long>(std::min(delay, 1.0) * 1e6);
            wait.timeout(static_cast<int>(us / 1000000), static_cast<int>(us % 1000000));
            return -1;
        }
    }
    if (m_inPos >= m_in.size()) {
        m_in.clear();
        m_inPos = 0;
    } else if (m_inPos > 0) {
        // Drops the bytes already consumed and moves the unconsumed tail to the front, so new data
        // follows it directly.
        m_in.erase(m_in.begin(), m_in.begin() + static_cast<long>(m_inPos));
        m_inPos = 0;
    }
    const size_t have = m_in.size();
    m_in.resize(have + max);
    const ssize_t n = ::recv(m_socket, m_in.data() + have, max, 0);
    // Saved at once, since the decoding and resizing below may change errno.
    const int err = errno;
    size_t got = n > 0 ? static_cast<size_t>(n) : 0;
    if (m_chunks) got = m_chunks->decode(m_in.data() + have, got);
    m_in.resize(have + got);
    if (n > 0) {
        // Pacing counts decoded bytes, because the allowance is based on the audio bitrate.
        m_paceBytes += got;
        m_audioSinceRead = false;
        return n;
    }
    if (n == 0) return 0;
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) {
        wait.read(m_socket);
        // Wakes the pump when the idle limit runs out even if nothing arrives, so that checkIdle()
        // can end it.
        wait.timeoutAfter(m_idle.microsecondsLeft(idleLimit(), monotonicMicroseconds()));
        return -1;
    }
    throwRuntimeError(debugText(m_logPrefix + "Socket error while waiting for stream data. " + socketErrorString(err)));
}

runnable::timeSliceResult relayPump::readAndTake(size_t chunk) {
    checkIdle(monotonicMicroseconds());
    timeSliceResult result;
    // Buffered input goes first: bytes handed over by the connector would otherwise sit until the
    // socket delivered more.
    if (takeInput(result)) return result;
    if (lastChunkCame()) return upstreamEnded();
    const size_t share = m_stream->sliceWriteLimit(maxBytesPerSlice);
    // Bounds the raw bytes moved in one slice. With a share of 10000 and a chunk of 4096, the
    // reads ask for at most 4096, 4096 and 1808 bytes.
    for (size_t moved = 0; moved < share;) {
        timeSliceResult wait;
        const long n = receive(std::min(chunk, share - moved), wait);
        if (n < 0) return wait;
        if (n == 0) return upstreamEnded();
        bandwidth::add(m_bandwidthType, static_cast<uint64_t>(n));
        moved += static_cast<size_t>(n);
        // What came before the end of the body is the stream's, then the end.
        if (takeInput(result)) return result;
        if (lastChunkCame()) return upstreamEnded();
    }
    // Its share moved: the rest waits in the socket, which stays readable,
    // until the thread's other connections have had their turn.
    result.read(m_socket);
    result.timeoutAfter(m_idle.microsecondsLeft(idleLimit(), monotonicMicroseconds()));
    return result;
}

// Switches from a lost relay to its backup without the reconnect wait. False when this pump is
// itself a backup, has already handed over, or has no backup configured.
bool relayPump::handOverToBackup() {
    if (m_backup || m_handedOver) return false;
    const std::vector<config::streamConfig> backup = gOptions.getBackupStreamConfig(m_streamConfig.streamID);
    if (backup.empty()) return false;
    m_handedOver = true;
    // The stream is given up before the backup connector starts, so this pump is no longer its
    // writer by then.
    releaseStream();
    logLine(ZYN_logger::makeLogMessage,
            m_logPrefix + "Marovia " + dec(m_version) + " source relay disconnected - trying source backup.");
    relayStarts::backup(backup.front(), lostBitrateForSuccessor(), contentTypeForSuccessor());
    return true;
}

void relayPump::closedByPeer() {
    throwRuntimeError(debugText(m_logPrefix + "Remote socket closed while waiting for data."));
}

// Without a backup to take over, closedByPeer() throws, and timeSlice() turns that into the wait
// and a new connector.
runnable::timeSliceResult relayPump::upstreamEnded() {
    if (handOverToBackup()) return timeSliceResult::finished();
    closedByPeer();
}

// An unchunked body has no end marker, so only the closing of the socket ends it. A framing error
// throws and thus leads to a reconnect, not to the backup hand-over that a proper end allows.
bool relayPump::lastChunkCame() const {
    if (!m_chunks) return false;
    if (m_chunks->failed()) throwRuntimeError(m_logPrefix + m_chunks->error());
    return m_chunks->ended();
}
