#include "protocols/protocol_marovia2Client.h"

#include <sys/socket.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <exception>
#include <mutex>

#include "base/logger.h"
#include "base/serviceUtil.h"
#include "base/stringUtil.h"
#include "config/config.h"
#include "config/directoryTrust.h"
#include "config/serverIdentity.h"
#include "metadata/metadataConversion.h"
#include "protocols/responseTemplates.h"
#include "server/bandwidth.h"
#include "server/microConnection.h"
#include "server/refusalLog.h"
#include "server/socketIO.h"
#include "server/stats.h"
#include "server/streamData.h"
#include "server/tsrnFrame.h"

using uniString::utf8;

namespace {

constexpr int generation = 2;

// Whole sends one slice goes on with before it waits on the socket.
constexpr int maxBurst = 8;

utf8 tosU(uint64_t v) { return stringUtil::tos(static_cast<unsigned long long>(v)); }

// What the head and the refusals read of a stream, taken in one hold of its
// lock so that the head describes one moment of the stream.
struct streamFacts {
    utf8 name, genre, url, backupServer;
    bool isPublic = false;
    bool allowPublicRelay = true;
    int maxPayloadSize = 0;
    int avgBitrate = 0;
    int dataType = 0;
};

// Filled and sent within one slice, so one buffer serves the whole thread.
uint8_t* threadScratch() {
    thread_local std::unique_ptr<uint8_t[]> scratch(new uint8_t[protocol_marovia2Client::frameBufferSize]);
    return scratch.get();
}

streamFacts factsOf(streamData* s) {
    streamFacts f;
    std::lock_guard<std::mutex> hold(s->streamLock);
    f.name = s->info.name;
    f.genre = s->info.genre;
    f.url = s->info.url;
    f.backupServer = s->info.backupServer;
    f.isPublic = s->info.isPublic;
    f.allowPublicRelay = s->info.allowPublicRelay;
    f.maxPayloadSize = s->info.maxPayloadSize;
    f.avgBitrate = s->info.avgBitrate;
    f.dataType = s->info.dataType;
    return f;
}

}  // namespace

protocol_marovia2Client::protocol_marovia2Client(socketOps::tSOCKET socket, size_t streamId, const utf8& hostName,
                                                 const utf8& address, int port, const httpRequestInfo& request)
    : m_socket(socket),
      m_state(&protocol_marovia2Client::state_AttachToStream),
      m_connectTime(::time(nullptr)),
      m_w3c(m_connectTime),
      m_hostName(hostName),
      m_address(address),
      m_port(port),
      m_logPrefix(dstLogString(hostName)),
      m_streamId(streamId == 0 ? 1 : streamId),
      m_userAgent(listenerCommon::cleanUserAgent(request.header("user-agent"))) {
    // m_pipe, built first, throws its own text when no descriptor is left;
    // the socket then still belongs to the caller.
    refreshSettings(m_connectTime);
    if (m_debug) debugLine("protocol_marovia2Client");
}

runnable* protocol_marovia2Client::make(socketOps::tSOCKET socket, size_t streamId, const utf8& hostName,
                                        const utf8& address, int port, const httpRequestInfo* request) {
    static const httpRequestInfo none;
    return new protocol_marovia2Client(socket, streamId, hostName, address, port, request ? *request : none);
}

protocol_marovia2Client::~protocol_marovia2Client() {
    if (debug()) debugLine("~protocol_marovia2Client");
    const auto guarded = [this](auto&& step) {
        try {
            step();
        } catch (const std::exception& ex) {
            gLogger.log(ZYN_logger::makeErrorMessage(utf8(ex.what())));
        }
    };
    guarded([this] {
        if (gOptions.logclients() && !m_rejected)
            gLogger.log(ZYN_logger::makeLogMessage(
                m_logPrefix + listenerCommon::closedLine(generation, static_cast<long>(::time(nullptr) - m_connectTime),
                                                         m_totalBytes, m_userAgent, uid())));
    });
    guarded([this] {
        if (m_counted) stats::removeClient(m_streamId, this);
    });
    if (m_stream) {
        m_stream->removeV2Waiter(&m_pipe);
        streamData::streamClientLost(m_logPrefix, m_stream);
        m_stream = nullptr;
        guarded([this] { logW3C(); });
    }
    socketOps::closeTCPSocket(m_socket);
}

bool protocol_marovia2Client::debug() const { return m_debug; }

void protocol_marovia2Client::refreshSettings(time_t now) {
    if (now == m_settingsTime) return;
    m_settingsTime = now;
    if (listenerCommon::optionsChanged(m_settingsGeneration)) {
        m_debug = gOptions.marovia2clientdebug();
        m_w3cEnabled = gOptions.w3cenable();
        m_sendTimeout = gOptions.getStreamAutoDumpTime(m_streamId);
        m_listenerLimit = listenerCommon::timeLimitSeconds(m_streamId);
        m_fallbackFileBitrate = listenerCommon::fallbackFileBitrate(m_streamId);
    }
    if (m_stream && !m_streamDead) m_streamDead = m_stream->isDead();
}

void protocol_marovia2Client::debugLine(const utf8& text) const {
    gLogger.log(ZYN_logger::makeDebugMessage(m_logPrefix + text));
}

runnable::timeSliceResult protocol_marovia2Client::timeSlice() {
    // One wake-up line per network thread instead of one system call per
    // listener on every ring write.
    m_pipe.shareThreadLine();
    wakeOnKick(&m_pipe);
    const time_t now = ::time(nullptr);
    refreshSettings(now);
    if (listenerCommon::mustEnd(*this, m_streamDead, m_listenerLimit, m_connectTime, now, m_logPrefix)) {
        return runnable::timeSliceResult::finished();
    }
    return (this->*m_state)();
}

// ---- admission ----

runnable::timeSliceResult protocol_marovia2Client::state_AttachToStream() {
    if (debug()) debugLine("state_AttachToStream");
    m_logPrefix = dstSidLogString(m_hostName, m_streamId);

    const utf8 lowerAgent = stringUtil::toLower(m_userAgent);
    m_clientType |= listenerCommon::agentTypeFlags(lowerAgent);

    bool sourceConnected = false;
    m_stream = streamData::accessStream(m_streamId, sourceConnected);
    const utf8 movedUrl = gOptions.streammovedurl(m_streamId);

    if (!m_stream || !sourceConnected) {
        timeSliceResult r = queueText(responseTemplates::text(responseTemplates::NOT_FOUND),
                                      &protocol_marovia2Client::state_Close);
        m_rejected = true;
        if (gOptions.logclients() && !isOfficialAgentFromDirectory(lowerAgent, m_address)) {
            // The 404 stays counted: it was queued before the redirect took its place.
            if (!movedUrl.empty()) return redirectTo(movedUrl, true);
            const bool isPublic = m_stream && factsOf(m_stream).isPublic;
            refusalLog::log(ZYN_logger::makeErrorMessage, m_address, refusalLog::reason::noSource,
                            m_logPrefix + listenerCommon::notAvailableLine(
                                              generation,
                                              listenerCommon::notAvailableReason(m_stream != nullptr, isPublic),
                                              m_userAgent));
        }
        return r;
    }
    if (!movedUrl.empty()) return redirectTo(movedUrl, true);

    const bool reserved = listenerCommon::isReserved(m_address, m_streamId);
    if (stats::addClient(m_streamId, this, m_hostName, m_address, m_port, m_userAgent, reserved, m_clientType) == 0) {
        const utf8 backupServer = factsOf(m_stream).backupServer;
        if (!backupServer.empty()) return redirectTo(backupServer, false);
        return refuseFull();
    }
    // The statistics keep no record of the directory's own tools.
    m_counted = !stats::isUncounted(m_userAgent, m_address);

    const streamFacts f = factsOf(m_stream);
    m_streamBitrate = f.avgBitrate;
    const bool pub = f.isPublic && !((m_clientType & 0x04) && !f.allowPublicRelay);
    const std::string head = responseTemplates::v2ListenerHead(
        getVersionString().toStdString() + "/posix(linux x86)", pub ? "1" : "0", static_cast<int>(m_streamId),
        f.avgBitrate, f.name.toStdString(), f.genre.toStdString(), f.url.toStdString(), f.maxPayloadSize,
        static_cast<unsigned>(f.dataType));
    if (debug()) debugLine("Sending [" + head + "]");
    timeSliceResult r = queueText(head, &protocol_marovia2Client::state_InitiateStream);
    if (gOptions.logclients())
        gLogger.log(ZYN_logger::makeLogMessage(m_logPrefix + listenerCommon::acceptedLine(generation, m_userAgent, uid())));
    return r;
}

runnable::timeSliceResult protocol_marovia2Client::queueText(const std::string& text, state next) {
    m_text = text;
    m_sendPtr = m_text.data();
    m_bytesLeft = static_cast<unsigned int>(m_text.size());
    bandwidth::add(bandwidth::CLIENT_V2_SENT, m_text.size());
    m_state = &protocol_marovia2Client::state_SendText;
    m_returnState = next;
    timeSliceResult r;
    return waitWritable(m_sendTimeout, monotonicMicroseconds());
}

runnable::timeSliceResult protocol_marovia2Client::refuseFull() {
    m_rejected = true;
    timeSliceResult r =
        queueText(responseTemplates::text(responseTemplates::SERVER_LIMIT), &protocol_marovia2Client::state_Close);
    if (gOptions.logclients())
        refusalLog::log(ZYN_logger::makeErrorMessage, m_address, refusalLog::reason::listenerLimit,
                        m_logPrefix + listenerCommon::fullLine(generation, m_userAgent));
    return r;
}

runnable::timeSliceResult protocol_marovia2Client::redirectTo(const utf8& address, bool moved) {
    m_rejected = true;
    const utf8 target = listenerCommon::redirectTarget(address);
    timeSliceResult r =
        queueText(responseTemplates::redirect(target.toStdString()), &protocol_marovia2Client::state_Close);
    if (gOptions.logclients())
        refusalLog::log(ZYN_logger::makeWarnMessage, m_address,
                        moved ? refusalLog::reason::movedStream : refusalLog::reason::listenerLimit,
                        m_logPrefix + listenerCommon::redirectLine(generation, moved, target, m_userAgent));
    return r;
}

runnable::timeSliceResult protocol_marovia2Client::state_SendText() {
    timeSliceResult r;
    const long long wait = sendDataBuffer(m_socket, m_sendPtr, m_bytesLeft, m_lastSend.since(), m_logPrefix);
    if (wait == 0) {
        std::string().swap(m_text);
        m_state = m_returnState;
        r.runAgain();
        return r;
    }
    r.write(m_socket);
    r.timeoutAfter(std::min(wait, listenerCommon::longestWait));
    return r;
}

// ---- what a new listener gets first ----

void protocol_marovia2Client::resetReadPosition() {
    // Only ever called with nothing of a copied stretch left to send.
    assert(m_tailSent == m_tail.size());
    m_readPos = m_stream->getV2StartPosition();
    if (debug())
        debugLine("resetReadPtrreadPtr=" + tosU(m_readPos) + " amt=" + tosU(uint32_t(m_stream->v2Ring.writePos() - m_readPos)));
}

runnable::timeSliceResult protocol_marovia2Client::state_InitiateStream() {
    if (debug()) debugLine("state_InitiateStream");
    resetReadPosition();
    std::vector<uint8_t> metadata = m_stream->getCachedMetadata(m_readPos);
    if (!metadata.empty()) return queueFrames(std::move(metadata), &protocol_marovia2Client::state_SendCachedMetadata);
    // Without metadata there is no artwork either.
    return afterCachedFrames(true);
}

runnable::timeSliceResult protocol_marovia2Client::queueFrames(std::vector<uint8_t>&& frames, state next) {
    m_sendBuffer = std::move(frames);
    m_sendPtr = reinterpret_cast<const char*>(m_sendBuffer.data());
    m_bytesLeft = static_cast<unsigned int>(m_sendBuffer.size());
    bandwidth::add(bandwidth::CLIENT_V2_SENT, m_sendBuffer.size());
    m_state = next;
    timeSliceResult r;
    r.runAgain();
    return r;
}

runnable::timeSliceResult protocol_marovia2Client::sendQueuedFrames(bool& allSent) {
    timeSliceResult r;
    const long long wait = sendDataBuffer(m_socket, m_sendPtr, m_bytesLeft, m_lastSend.since(), m_logPrefix);
    allSent = wait == 0;
    if (!allSent) {
        r.write(m_socket);
        r.timeoutAfter(std::min(wait, listenerCommon::longestWait));
    }
    return r;
}

runnable::timeSliceResult protocol_marovia2Client::afterCachedFrames(bool intro) {
    if (intro) loadSpecialFile(m_stream->introFile, m_intro, m_introSent);
    // Artwork may be large: a playing listener keeps none of it.
    std::vector<uint8_t>().swap(m_sendBuffer);
    const bool playIntro = m_intro && !m_intro->empty();
    if (playIntro) startFilePace();
    m_state = playIntro ? &protocol_marovia2Client::state_SendIntro : &protocol_marovia2Client::state_Stream;
    timeSliceResult r;
    r.runAgain();
    return r;
}

runnable::timeSliceResult protocol_marovia2Client::state_SendCachedMetadata() {
    if (debug()) debugLine("state_SendCachedMetadata");
    bool allSent = false;
    timeSliceResult r = sendQueuedFrames(allSent);
    if (!allSent) return r;
    loadSpecialFile(m_stream->introFile, m_intro, m_introSent);
    std::vector<uint8_t> art = m_stream->getCachedStreamArtwork(newestStampPosition);
    if (!art.empty()) return queueFrames(std::move(art), &protocol_marovia2Client::state_SendCachedStreamAlbumArt);
    art = m_stream->getCachedPlayingArtwork(m_readPos);
    if (!art.empty()) return queueFrames(std::move(art), &protocol_marovia2Client::state_SendCachedPlayingAlbumArt);
    return afterCachedFrames(false);
}

runnable::timeSliceResult protocol_marovia2Client::state_SendCachedStreamAlbumArt() {
    if (debug()) artworkDebugLine(false);
    bool allSent = false;
    timeSliceResult r = sendQueuedFrames(allSent);
    if (!allSent) return r;
    std::vector<uint8_t> art = m_stream->getCachedPlayingArtwork(m_readPos);
    if (!art.empty()) return queueFrames(std::move(art), &protocol_marovia2Client::state_SendCachedPlayingAlbumArt);
    return afterCachedFrames(true);
}

runnable::timeSliceResult protocol_marovia2Client::state_SendCachedPlayingAlbumArt() {
    if (debug()) artworkDebugLine(true);
    bool allSent = false;
    timeSliceResult r = sendQueuedFrames(allSent);
    if (!allSent) return r;
    return afterCachedFrames(true);
}

void protocol_marovia2Client::artworkDebugLine(bool playing) const {
    int type;
    {
        std::lock_guard<std::mutex> hold(m_stream->streamLock);
        type = playing ? m_stream->playingArtworkType : m_stream->streamArtworkType;
    }
    const char* kind = playing ? "playing" : "stream";
    debugLine(utf8(playing ? "state_SendCachedPlayingAlbumArt" : "state_SendCachedStreamAlbumArt") + "sending " + kind +
              " albumart: " + stringUtil::tos(m_bytesLeft) + " bytes, mime type: " + stringUtil::tos(type));
}

void protocol_marovia2Client::loadSpecialFile(specialFile& file, specialFile::buffer& copy, size_t& sent) {
    // Shared, immutable frames: holding the pointer is the copy.
    const specialFile::contents c = file.get();
    copy = c.frames;
    sent = 0;
    m_filePaceRate = listenerCommon::filePaceRate(m_streamBitrate, c, copy->size(), m_fallbackFileBitrate);
}

void protocol_marovia2Client::startFilePace() {
    m_pace.start(m_filePaceRate, m_stream->v2Ring.size() / 4, monotonicMicroseconds());
}

runnable::timeSliceResult protocol_marovia2Client::sendFileBytes(const std::vector<uint8_t>& file, size_t& offset,
                                                                 bool looped, int timeout) {
    long long wait = 0;
    const size_t rest = file.size() - offset;
    const size_t may = m_pace.allowed(looped ? std::max(rest, frameBufferSize) : rest, monotonicMicroseconds(), wait);
    if (may == 0) {
        timeSliceResult r;
        r.timeoutAfter(wait);
        return r;
    }
    const listenerCommon::filePiece piece =
        listenerCommon::loopedFilePiece(file, offset, may, threadScratch(), frameBufferSize);
    size_t sent = 0;
    timeSliceResult r = sendBytes(piece.data, piece.length, timeout, sent);
    m_pace.sent(sent);
    offset = listenerCommon::loopedFileOffset(file.size(), offset, sent);
    return r;
}

// ---- sending ----

void protocol_marovia2Client::checkSendTimeout(int timeout, long long now) const {
    listenerCommon::checkSendTimeout(m_lastSend, timeout, now, debug(), m_logPrefix);
}

runnable::timeSliceResult protocol_marovia2Client::waitWritable(int timeout, long long now) const {
    timeSliceResult r;
    r.write(m_socket);
    r.timeoutAfter(listenerCommon::sendWait(m_lastSend, timeout, now));
    return r;
}

runnable::timeSliceResult protocol_marovia2Client::sendBytes(const uint8_t* bytes, size_t length, int timeout,
                                                             size_t& sent) {
    sent = 0;
    const ssize_t n = ::send(m_socket, bytes, length, MSG_NOSIGNAL);
    const long long now = monotonicMicroseconds();
    if (n == 0) throwRuntimeError(debug() ? m_logPrefix + "Remote socket closed while sending data." : utf8());
    if (n < 0) {
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return waitWritable(timeout, now);
        const bool ordinary = err == ECONNABORTED || err == ECONNRESET || err == EPIPE;
        if (!debug() || ordinary) throwRuntimeError(std::string());
        throwRuntimeError(m_logPrefix + "Socket error while waiting to send data. " + socketErrorString(err));
    }
    sent = static_cast<size_t>(n);
    bandwidth::add(bandwidth::CLIENT_V2_SENT, sent);
    m_w3c.add(sent);
    m_totalBytes += sent;
    m_lastSend.renew(now);
    return waitWritable(timeout, now);
}

bool protocol_marovia2Client::wholeFrames(const uint8_t* bytes, size_t length, size_t& wholeLength) {
    wholeLength = 0;
    size_t at = 0;
    while (at < length) {
        // No writer puts a larger frame into the ring: this is not a head.
        if (!tsrnCouldBeFrameHead(bytes + at, length - at)) return at != 0;
        if (length - at < 6) break;  // the head itself is still arriving
        const unsigned payload = tsrnFramePayloadLength(bytes + at);
        const size_t frame = payload + tsrn::frameOverhead;
        if (length - at < frame) break;
        at += frame;
        wholeLength = at;
    }
    return true;
}

size_t protocol_marovia2Client::frameBoundaryAtOrAfter(const uint8_t* frames, size_t length, size_t offset) {
    size_t at = 0;
    while (at < offset && length - at >= 6) at += tsrnFramePayloadLength(frames + at) + tsrn::frameOverhead;
    return std::min(at, length);
}

void protocol_marovia2Client::noteMetadataAt(uint32_t position) {
    if (!m_w3cEnabled) return;
    // Asked only when it may have changed: a copy of the frames per send
    // would be an allocation per listener per tick.
    if (m_stream->cachedMetadataHolds(m_metadataMark, position)) return;
    std::vector<uint8_t> m = m_stream->getCachedMetadata(position, m_metadataMark);
    if (m == m_pendingMetadata) return;
    logW3C();
    m_pendingMetadata = std::move(m);
}

void protocol_marovia2Client::flushPendingMetadata() {
    if (m_pendingMetadata.empty()) return;
    logW3C();
    m_pendingMetadata.clear();
}

utf8 protocol_marovia2Client::metadataText(const std::vector<uint8_t>& frames) {
    return joinMultiPartMessage(frames.data(), frames.size());
}

void protocol_marovia2Client::logW3C() {
    if (!gOptions.w3cenable()) return;
    utf8 title;
    const utf8 text = metadataText(m_pendingMetadata);
    if (!text.empty()) {
        try {
            title = xmlToTitle(text);
        } catch (const std::exception&) {
            // An unreadable document costs the line its title, nothing more.
            title.clear();
        }
    }
    m_w3c.log(m_streamId, m_address, m_hostName, title, m_userAgent, ::time(nullptr));
}

runnable::timeSliceResult protocol_marovia2Client::waitForData(int timeout, long long now) const {
    timeSliceResult r;
    r.timeoutAfter(listenerCommon::sendWait(m_lastSend, timeout, now));
    r.read(m_pipe.readFd());
    return r;
}

runnable::timeSliceResult protocol_marovia2Client::state_Stream() {
    const int timeout = m_sendTimeout;
    const time_t wallSecond = ::time(nullptr);
    const long long now = monotonicMicroseconds();
    checkSendTimeout(timeout, now);
    // Registered with the ring and not woken: nothing was written since we
    // caught up (sliced for a time-out). This path takes no lock; the source
    // check waits for the next second.
    if (m_caughtUp && m_registered && !m_pipe.signalled() && wallSecond == m_sourceCheckedAt)
        return waitForData(timeout, now);
    m_caughtUp = false;
    // Cleared only when woken: a clear re-arms the ring, whose next write
    // then visits every waiter.
    if (m_pipe.signalled()) m_pipe.clear();

    // What the socket did not take last time goes first: it is already
    // validated and ends on a frame boundary.
    if (m_tailSent < m_tail.size()) {
        size_t sent = 0;
        const size_t left = m_tail.size() - m_tailSent;
        timeSliceResult r = sendBytes(m_tail.data() + m_tailSent, left, timeout, sent);
        m_tailSent += sent;
        if (m_tailSent == m_tail.size()) {
            m_tail.clear();
            m_tailSent = 0;
        }
        return sent == left ? afterWholeSend(r) : r;
    }

    const ringBuffer& ring = m_stream->v2Ring;
    if (static_cast<uint32_t>(ring.writePos() - m_readPos) > ring.size()) resetReadPosition();

    uint8_t* const scratch = threadScratch();
    size_t copied = 0;
    const ringBuffer::readStatus status = ring.copyOut(m_readPos, scratch, frameBufferSize, copied);
    size_t whole = 0;
    if (status == ringBuffer::readStatus::lapped ||
        (status == ringBuffer::readStatus::data && !wholeFrames(scratch, copied, whole))) {
        // Overtaken while copying (or off a frame boundary): nothing of this
        // copy is sent; start again where a reader may join.
        resetReadPosition();
        timeSliceResult r;
        const uint32_t newest = ring.writePos();
        if (static_cast<uint32_t>(newest - m_readPos) <= ring.size()) {
            r.runAgain();
            return r;
        }
        // No place to join within the ring yet: wait for the next write
        // instead of spinning.
        m_stream->waitForV2Data(&m_pipe, newest);
        m_registered = !m_pipe.signalled();
        return waitForData(timeout, now);
    }

    if (whole > 0) {
        noteMetadataAt(m_readPos);
        size_t sent = 0;
        timeSliceResult r = sendBytes(scratch, whole, timeout, sent);
        // The frames not begun are read from the ring again next time; the
        // rest of the one begun is kept.
        const size_t boundary = frameBoundaryAtOrAfter(scratch, whole, sent);
        m_tail.assign(scratch + sent, scratch + boundary);
        m_tailSent = 0;
        m_readPos += static_cast<uint32_t>(boundary);
        return sent == whole ? afterWholeSend(r) : r;
    }

    // Caught up (a frame still arriving counts as nothing to send yet).
    // Whether the source is still there is asked once a second: asking on
    // every wake-up would put every listener on the registry lock.
    if (wallSecond != m_sourceCheckedAt) {
        m_sourceCheckedAt = wallSecond;
        m_sourceConnected = streamData::isSourceConnected(m_stream);
    }
    if (!m_sourceConnected) {
        loadSpecialFile(m_stream->backupFile, m_backup, m_backupSent);
        if (m_backup && !m_backup->empty()) {
            startFilePace();
            m_state = &protocol_marovia2Client::state_SendBackupFile;
            timeSliceResult r;
            r.runAgain();
            return r;
        }
    }
    m_burst = 0;
    if (m_pipe.signalled()) m_pipe.clear();
    if (copied > 0) {
        // A frame still arriving: woken by the next write past what was
        // seen, so it does not make the listener spin.
        m_stream->waitForV2Data(&m_pipe, m_readPos + static_cast<uint32_t>(copied));
        m_registered = !m_pipe.signalled();
    } else if (!m_registered) {
        // A registered pipe stays registered (wake-ups do not remove it); the
        // ring signals it at once when data came in meanwhile, and drops it.
        m_stream->waitForV2Data(&m_pipe, m_readPos);
        m_registered = !m_pipe.signalled();
    }
    m_caughtUp = copied == 0;
    return waitForData(timeout, now);
}

runnable::timeSliceResult protocol_marovia2Client::afterWholeSend(const timeSliceResult& wait) {
    // A peer that took the whole piece can likely take the next one now:
    // going on at once saves a wait on the socket per send, within a bound
    // so that one listener never holds its thread for long.
    if (++m_burst < maxBurst) {
        timeSliceResult r;
        r.runAgain();
        return r;
    }
    m_burst = 0;
    return wait;
}

runnable::timeSliceResult protocol_marovia2Client::state_SendIntro() {
    const int timeout = m_sendTimeout;
    m_pipe.clear();
    const long long now = monotonicMicroseconds();
    checkSendTimeout(timeout, now);
    if (!m_intro || m_introSent >= m_intro->size()) {
        m_intro.reset();
        m_state = &protocol_marovia2Client::state_Stream;
        resetReadPosition();
        timeSliceResult r;
        r.runAgain();
        return r;
    }
    flushPendingMetadata();
    return sendFileBytes(*m_intro, m_introSent, false, timeout);
}

runnable::timeSliceResult protocol_marovia2Client::state_SendBackupFile() {
    const int timeout = m_sendTimeout;
    m_pipe.clear();
    const long long now = monotonicMicroseconds();
    checkSendTimeout(timeout, now);
    timeSliceResult r;
    if (streamData::isSourceConnected(m_stream)) {
        // Finish the frame the socket took only part of: the player must
        // never see a frame cut short.
        const size_t boundary = m_backup ? frameBoundaryAtOrAfter(m_backup->data(), m_backup->size(), m_backupSent) : 0;
        if (boundary > m_backupSent) {
            size_t sent = 0;
            r = sendBytes(m_backup->data() + m_backupSent, boundary - m_backupSent, timeout, sent);
            m_backupSent += sent;
            return r;
        }
        m_backup.reset();
        resetReadPosition();
        m_state = &protocol_marovia2Client::state_Stream;
        r.runAgain();
        return r;
    }
    if (m_backup && m_backupSent < m_backup->size()) {
        flushPendingMetadata();
        return sendFileBytes(*m_backup, m_backupSent, true, timeout);
    }
    // The file played to its end: again from its start, at the same pace.
    loadSpecialFile(m_stream->backupFile, m_backup, m_backupSent);
    if (!m_backup || m_backup->empty()) {
        m_backup.reset();
        resetReadPosition();
        m_state = &protocol_marovia2Client::state_Stream;
    }
    r.runAgain();
    return r;
}

runnable::timeSliceResult protocol_marovia2Client::state_Close() {
    if (debug()) debugLine("state_Close");
    return runnable::timeSliceResult::finished();
}
