#include "protocols/protocol_marovia1Client.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <stdexcept>

#include "base/logger.h"
#include "base/serviceUtil.h"
#include "base/stringUtil.h"
#include "config/config.h"
#include "config/directoryTrust.h"
#include "config/serverIdentity.h"
#include "protocols/listenerCommon.h"
#include "protocols/responseTemplates.h"
#include "server/bandwidth.h"
#include "server/microConnection.h"
#include "server/refusalLog.h"
#include "server/ripList.h"
#include "server/socketIO.h"
#include "server/stats.h"
#include "server/streamData.h"
#include "server/w3cLog.h"

using uniString::utf8;

namespace {

// Ring bytes are copied here and checked against the writer before they are
// sent, so a listener being lapped never sends bytes overwritten under it.
// One per network thread; the copy is the only one on the streaming path.
constexpr size_t scratchSize = 32768;
thread_local uint8_t tScratch[scratchSize];

// Whole pieces accepted in a row before the slice yields to the others.
constexpr int maxBurst = 8;

// The protocol's number in the log lines listeners share.
constexpr int generation = 1;

constexpr const char* metadataPullerAgent = "marovia metadata puller";
constexpr const char* messageSenderAgent = "marovia-to-vran message sender";
constexpr const char* messageTag = "[message:";
constexpr const char* topSpeedPath = "/;&topspeed=on";
constexpr const char* emptyTitleText = "StreamTitle='';";

bool firstCharTurnsOn(const utf8& value) {
    if (value.empty()) return false;
    const uint8_t c = value[0];
    return !(c == 'F' || c == 'f' || c == 'N' || c == 'n' || c == '0');
}

bool contains(const utf8& text, const char* needle) { return text.find(needle) != utf8::npos; }

}  // namespace

// A function try block: when the wake-up descriptor cannot be had, the text
// tells the operator what to change. The socket is not ours yet then.
protocol_marovia1Client::protocol_marovia1Client(socketOps::tSOCKET socket, size_t streamId, const utf8& hostName,
                                                 const utf8& address, int port, const httpRequestInfo& request) try
    : m_socket(socket),
      m_state(&protocol_marovia1Client::state_AttachToStream),
      m_connectTime(::time(nullptr)),
      m_hostName(hostName),
      m_address(address),
      m_port(port),
      m_logPrefix(dstLogString(hostName)),
      m_w3cPeriodStart(m_connectTime),
      m_streamId(streamId < 1 ? 1 : streamId) {
    m_debug = gOptions.marovia1clientdebug();
    if (m_debug) logDebug("protocol_marovia1Client");

    const utf8 icy = stringUtil::toLower(request.queryValue("icy"));
    if (icy.empty()) {
        m_httpStyle = gOptions.disableicy();
    } else if (icy == "http") {
        m_httpStyle = true;
        m_clientType |= typeHttpReply;
    }
    if (m_httpStyle || contains(request.path, topSpeedPath)) m_metadataOn = false;
    if (m_metadataOn) m_metadataOn = firstCharTurnsOn(request.header("icy-metadata"));
    m_userAgent = cleanUserAgent(request.header("user-agent"));
} catch (const std::runtime_error&) {
    throw std::runtime_error("[MICROSERVER] Could not create signal pipe [Increase the open files (ulimit -n) limit]");
}

runnable* protocol_marovia1Client::make(socketOps::tSOCKET socket, size_t streamId, const utf8& hostName,
                                        const utf8& address, int port, const httpRequestInfo* request) {
    static const httpRequestInfo none;
    return new protocol_marovia1Client(socket, streamId, hostName, address, port, request ? *request : none);
}

protocol_marovia1Client::~protocol_marovia1Client() {
    if (m_debug) logDebug("~protocol_marovia1Client");
    try {
        if (gOptions.logclients() && !m_quiet)
            logInfo("Marovia 1 client connection closed (" + stringUtil::tos(static_cast<long>(::time(nullptr) - m_connectTime)) +
                    " seconds) [Bytes: " + stringUtil::tos(static_cast<unsigned long long>(m_totalBytes)) +
                    "] Agent: `" + m_userAgent.toStdString() + "', UID: " + stringUtil::tos(static_cast<unsigned long>(uid())));
        if (m_counted) stats::removeClient(m_streamId, this);
        if (m_stream) {
            m_stream->removeV1Waiter(&m_pipe);
            streamData::streamClientLost(m_logPrefix, m_stream);
            m_stream = nullptr;
            logW3C();
        }
    } catch (...) {
        // A destructor must finish: the socket below is closed whatever failed.
    }
    socketOps::closeTCPSocket(m_socket);
}

// ---------------------------------------------------------------- helpers

utf8 protocol_marovia1Client::logText(const std::string& text) const { return m_logPrefix + text; }
void protocol_marovia1Client::logInfo(const std::string& text) const {
    gLogger.log(ZYN_logger::makeLogMessage(logText(text)));
}
void protocol_marovia1Client::logDebug(const std::string& text) const {
    gLogger.log(ZYN_logger::makeDebugMessage(logText(text)));
}

utf8 protocol_marovia1Client::cleanUserAgent(const utf8& raw) { return listenerCommon::cleanUserAgent(raw); }

int protocol_marovia1Client::agentTypeFlags(const utf8& lowerAgent) { return listenerCommon::agentTypeFlags(lowerAgent); }

void protocol_marovia1Client::formatMetadataBlock(const utf8& text, bool changed, std::vector<uint8_t>& block) {
    block.clear();
    block.push_back(0);
    if (!changed || text.empty()) return;
    size_t keep = text.size();
    bool closing = false;
    if (keep > maxMetadataText) {
        // Too long for the length byte: cut at a character boundary and keep
        // the closing quote, so players still parse what is left.
        closing = text.endsWith("';");
        keep = maxMetadataText - (closing ? 2 : 0);
        while (keep > 0 && (text[keep] & 0xC0) == 0x80) --keep;
    }
    block.insert(block.end(), text.begin(), text.begin() + keep);
    if (closing) block.insert(block.end(), {'\'', ';'});
    const size_t length = block.size() - 1;
    const size_t units = (length + 16) / 16;
    block.resize(1 + units * 16, 0);
    block[0] = static_cast<uint8_t>(units);
}

utf8 protocol_marovia1Client::titleOf(const utf8& metadataText) {
    const size_t at = metadataText.find("itle='");
    if (at == utf8::npos) return utf8();
    const size_t from = at + 6;
    const size_t end = metadataText.find("';", from);
    if (end == utf8::npos) return utf8();
    return metadataText.substr(from, end - from);
}

void protocol_marovia1Client::logW3C() {
    if (!gOptions.w3cenable()) return;
    const time_t now = ::time(nullptr);
    const long seconds = static_cast<long>(now - m_w3cPeriodStart);
    const uint64_t average = seconds > 0 ? m_w3cPeriodBytes * 8 / static_cast<uint64_t>(seconds) : 0;
    w3cLog::logLine(m_streamId, m_address, m_hostName, titleOf(m_lastMetadata), m_userAgent, m_w3cPeriodBytes,
                    seconds, static_cast<int>(average));
    m_w3cPeriodBytes = 0;
    m_w3cPeriodStart = now;
}

runnable::timeSliceResult protocol_marovia1Client::waitWritable(long long now) const {
    timeSliceResult r;
    r.write(m_socket);
    r.timeoutAfter(listenerCommon::sendWait(m_lastSend, m_sendTimeout, now));
    return r;
}

void protocol_marovia1Client::refreshSettings(time_t now) {
    if (now == m_settingsTime) return;
    m_settingsTime = now;
    if (listenerCommon::optionsChanged(m_settingsGeneration)) {
        m_debug = gOptions.marovia1clientdebug();
        m_sendTimeout = gOptions.getStreamAutoDumpTime(m_streamId);
        m_listenerLimit = listenerCommon::timeLimitSeconds(m_streamId);
        m_fallbackFileBitrate = listenerCommon::fallbackFileBitrate(m_streamId);
    }
    if (m_stream && !m_streamDead) m_streamDead = m_stream->isDead();
}

void protocol_marovia1Client::checkSendTimeout(long long now) const {
    listenerCommon::checkSendTimeout(m_lastSend, m_sendTimeout, now, m_debug && !m_quiet, m_logPrefix);
}

void protocol_marovia1Client::drainPipe() {
    if (m_pipe.signalled()) m_pipe.clear();
}

uint32_t protocol_marovia1Client::resetReadPtr() {
    const ringBuffer& ring = m_stream->v1Ring;
    m_readPos = m_stream->getV1StartPosition();
    uint32_t available = ring.writePos() - m_readPos;
    // No usable join point (nothing written yet, or every point already
    // overwritten): start at the live edge rather than behind the ring.
    if (available > ring.size()) {
        m_readPos = ring.writePos();
        available = 0;
    }
    return available;
}

size_t protocol_marovia1Client::untilBlock(size_t wanted) const {
    if (!m_metadataOn) return wanted;
    return std::min<size_t>(wanted, m_metaInterval - m_bytesSinceBlock);
}

runnable::timeSliceResult protocol_marovia1Client::queue(const std::string& text, state next) {
    m_replyText = text;
    m_sendPtr = m_replyText.data();
    m_sendLeft = static_cast<unsigned int>(m_replyText.size());
    bandwidth::add(bandwidth::CLIENT_V1_SENT, m_replyText.size());
    m_state = &protocol_marovia1Client::state_SendText;
    m_returnState = next;
    return waitWritable(monotonicMicroseconds());
}

// ---------------------------------------------------------------- time slice

runnable::timeSliceResult protocol_marovia1Client::timeSlice() {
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

// ---------------------------------------------------------------- admission

runnable::timeSliceResult protocol_marovia1Client::state_AttachToStream() {
    if (m_debug) logDebug("state_AttachToStream");
    m_logPrefix = dstSidLogString(m_hostName, m_streamId);

    const utf8 lowerAgent = stringUtil::toLower(m_userAgent);
    m_clientType |= agentTypeFlags(lowerAgent);
    m_metadataPuller = lowerAgent == metadataPullerAgent;

    bool sourceConnected = false;
    m_stream = streamData::accessStream(m_streamId, sourceConnected);
    if (!m_stream || !sourceConnected) return notAvailable(m_stream != nullptr, lowerAgent);

    const utf8 moved = gOptions.streammovedurl(m_streamId);
    if (!moved.empty()) return redirectTo(moved, true);

    const bool reserved = listenerCommon::isReserved(m_address, m_streamId);

    if (stats::addClient(m_streamId, this, m_hostName, m_address, m_port, m_userAgent, reserved, m_clientType) == 0) {
        utf8 backupServer;
        {
            std::lock_guard<std::mutex> hold(m_stream->streamLock);
            backupServer = m_stream->info.backupServer;
        }
        if (!backupServer.empty()) return redirectTo(backupServer, false);
        return refuseFull();
    }
    // Only the directory's own tools, from the directory's address, go uncounted.
    m_counted = !stats::isUncounted(m_userAgent, m_address);

    const int configured = gOptions.metainterval();
    m_metaInterval = configured < static_cast<int>(minMetaInterval) ? minMetaInterval : static_cast<unsigned>(configured);

    std::string head = responseTemplates::withVersion(m_httpStyle ? responseTemplates::HTTP_OK_HEAD
                                                                  : responseTemplates::ICY_OK_HEAD,
                                                      getVersionString().toStdString());
    {
        std::lock_guard<std::mutex> hold(m_stream->streamLock);
        const streamInfo& info = m_stream->info;
        // Every value comes from the source: none may end the line early.
        head += "icy-name:" + responseTemplates::headerSafe(info.name.toStdString()) + "\r\n";
        head += "icy-genre:" + responseTemplates::headerSafe(info.genre.toStdString()) + "\r\n";
        head += "icy-url:" + responseTemplates::headerSafe(info.url.toStdString()) + "\r\n";
        head += "content-type:" + responseTemplates::streamContentType(info.contentType.toStdString()) + "\r\n";
        if ((m_clientType & typeRelay) && !info.allowPublicRelay)
            head += "icy-pub:0\r\n";
        else
            head += std::string("icy-pub:") + (info.isPublic ? "1" : "0") + "\r\n";
        if (m_metadataOn) head += "icy-metaint:" + stringUtil::tos(m_metaInterval) + "\r\n";
        head += "icy-br:" + stringUtil::tos(info.bitrate) + "\r\n";
        m_streamBitrate = info.avgBitrate;
    }
    head += "\r\n";
    if (m_debug) logDebug("Sending [" + head + "]");
    cork(true);
    timeSliceResult result = queue(head, &protocol_marovia1Client::state_InitiateStream);

    if (gOptions.logclients()) {
        if (lowerAgent.startsWith(messageSenderAgent)) {
            const size_t tag = m_userAgent.find(messageTag);
            // Anyone can send this agent text: only the directory may set a
            // stream message with it.
            if (tag != utf8::npos && isOfficialAgentFromDirectory(lowerAgent, m_address)) {
                const size_t from = tag + 9;
                const size_t close = m_userAgent.rfind(']');
                const utf8 message = m_userAgent.substr(
                    from, close != utf8::npos && close >= from ? close - from : utf8::npos);
                gLogger.log(ZYN_logger::makeWarnMessage("[MESSAGE sid=" + stringUtil::tos(static_cast<unsigned long>(m_streamId)) + "] " + message));
                m_quiet = true;
                m_stream->setStreamMessage(message);
            }
        } else if (!m_metadataPuller) {
            logInfo("Marovia 1 client connection accepted. User-Agent: `" + m_userAgent.toStdString() +
                    "', UID: " + stringUtil::tos(static_cast<unsigned long>(uid())));
        }
    }
    return result;
}

runnable::timeSliceResult protocol_marovia1Client::notAvailable(bool haveStream, const utf8& lowerAgent) {
    timeSliceResult result = queue(responseTemplates::withVersion(m_httpStyle ? responseTemplates::HTTP_UNAVAILABLE
                                                                              : responseTemplates::ICY_UNAVAILABLE,
                                                                  getVersionString().toStdString()),
                                   &protocol_marovia1Client::state_Close);
    m_quiet = true;
    if (!gOptions.logclients() || isOfficialAgentFromDirectory(lowerAgent, m_address)) return result;
    const utf8 moved = gOptions.streammovedurl(m_streamId);
    if (!moved.empty()) return redirectTo(moved, true);
    bool waitingOnDirectory = false;
    if (haveStream) {
        std::lock_guard<std::mutex> hold(m_stream->streamLock);
        waitingOnDirectory = m_stream->info.isPublic;
    }
    refusalLog::log(ZYN_logger::makeErrorMessage, m_address, refusalLog::reason::noSource,
                    m_logPrefix + listenerCommon::notAvailableLine(
                                      generation, listenerCommon::notAvailableReason(haveStream, waitingOnDirectory),
                                      m_userAgent));
    return result;
}

runnable::timeSliceResult protocol_marovia1Client::refuseFull() {
    timeSliceResult result = queue(m_httpStyle ? std::string(responseTemplates::text(responseTemplates::SERVER_LIMIT))
                                               : responseTemplates::withVersion(responseTemplates::ICY_FULL,
                                                                                getVersionString().toStdString()),
                                   &protocol_marovia1Client::state_Close);
    m_quiet = true;
    if (gOptions.logclients())
        refusalLog::log(ZYN_logger::makeErrorMessage, m_address, refusalLog::reason::listenerLimit,
                        m_logPrefix + listenerCommon::fullLine(generation, m_userAgent));
    return result;
}

runnable::timeSliceResult protocol_marovia1Client::redirectTo(utf8 address, bool moved) {
    address = listenerCommon::redirectTarget(address);
    timeSliceResult result = queue(responseTemplates::redirect(address.toStdString()), &protocol_marovia1Client::state_Close);
    m_quiet = true;
    if (gOptions.logclients())
        refusalLog::log(ZYN_logger::makeWarnMessage, m_address,
                        moved ? refusalLog::reason::movedStream : refusalLog::reason::listenerLimit,
                        m_logPrefix + listenerCommon::redirectLine(generation, moved, address, m_userAgent));
    return result;
}

runnable::timeSliceResult protocol_marovia1Client::state_SendText() {
    const long long wait = sendDataBuffer(m_socket, m_sendPtr, m_sendLeft, m_lastSend.since(), m_logPrefix);
    if (wait == 0) {
        // Nothing points into a sent reply any more (a block may have been
        // sent: then it is empty already).
        std::string().swap(m_replyText);
        m_state = m_returnState;
        timeSliceResult r;
        r.runAgain();
        return r;
    }
    timeSliceResult r;
    r.write(m_socket);
    r.timeoutAfter(std::min(wait, listenerCommon::longestWait));
    return r;
}

runnable::timeSliceResult protocol_marovia1Client::state_Close() {
    if (m_debug) logDebug("state_Close");
    return runnable::timeSliceResult::finished();
}

// ---------------------------------------------------------------- streaming

void protocol_marovia1Client::commitMetadataBlock(const utf8& text, bool differs) {
    if (differs) {
        if (!m_lastMetadata.empty()) logW3C();
        m_lastMetadata = text;
    }
    m_bytesSinceBlock = 0;
    bandwidth::add(bandwidth::CLIENT_V1_SENT, m_metadataBlock.size());
}

runnable::timeSliceResult protocol_marovia1Client::queueMetadataBlock(size_t alreadySent, state back) {
    m_sendPtr = reinterpret_cast<const char*>(m_metadataBlock.data()) + alreadySent;
    m_sendLeft = static_cast<unsigned int>(m_metadataBlock.size() - alreadySent);
    m_state = &protocol_marovia1Client::state_SendText;
    m_returnState = back;
    return waitWritable(monotonicMicroseconds());
}

runnable::timeSliceResult protocol_marovia1Client::buildMetadataBlock(const utf8& text, state back) {
    const bool differs = !(text == m_lastMetadata);
    formatMetadataBlock(text, differs, m_metadataBlock);
    commitMetadataBlock(text, differs);
    return queueMetadataBlock(0, back);
}

void protocol_marovia1Client::cork(bool on) {
    if (m_corked == on) return;
    const int value = on ? 1 : 0;
    // Without it the bytes only go out in more segments.
    (void)::setsockopt(m_socket, IPPROTO_TCP, TCP_CORK, &value, sizeof value);
    m_corked = on;
}

ssize_t protocol_marovia1Client::sendVector(const iovec* pieces, int count, bool quietClose) {
    msghdr m{};
    m.msg_iov = const_cast<iovec*>(pieces);
    m.msg_iovlen = static_cast<size_t>(count);
    // One piece, the usual case, goes by send(): the kernel then has no
    // message head and piece list to copy in.
    const ssize_t n = count == 1 ? ::send(m_socket, pieces[0].iov_base, pieces[0].iov_len, MSG_NOSIGNAL)
                                 : ::sendmsg(m_socket, &m, MSG_NOSIGNAL);
    if (n == 0) {
        if (!m_debug || quietClose) throw std::runtime_error("");
        throwRuntimeError(logText("Remote socket closed while sending data."));
    }
    if (n < 0) {
        const int err = errno;
        m_burst = 0;
        if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return -1;
        if (err == ECONNABORTED || err == ECONNRESET || err == EPIPE) throw std::runtime_error("");
        throwRuntimeError(logText("Socket error while waiting to send data. " + socketErrorString(err).toStdString()));
    }
    return n;
}

void protocol_marovia1Client::countSent(size_t sent, long long now) {
    if (sent == 0) return;
    bandwidth::add(bandwidth::CLIENT_V1_SENT, sent);
    m_w3cPeriodBytes += sent;
    m_totalBytes += sent;
    if (m_metadataOn) m_bytesSinceBlock += static_cast<unsigned>(sent);
    m_lastSend.renew(now);
}

runnable::timeSliceResult protocol_marovia1Client::afterSend(bool whole, long long now) {
    // A peer that took the whole piece can likely take the next one now:
    // going on at once saves a wait per piece, within a bound so that one
    // listener never holds its thread for long.
    if (whole && ++m_burst < maxBurst) {
        timeSliceResult r;
        r.runAgain();
        return r;
    }
    m_burst = 0;
    if (!whole) cork(false);
    return waitWritable(now);
}

runnable::timeSliceResult protocol_marovia1Client::sendStreamBytes(const uint8_t* bytes, size_t length,
                                                                   size_t& progress, bool quietClose) {
    const long long now = monotonicMicroseconds();
    checkSendTimeout(now);
    const iovec piece{const_cast<uint8_t*>(bytes), length};
    const ssize_t n = sendVector(&piece, 1, quietClose);
    if (n < 0) {
        cork(false);
        return waitWritable(now);
    }
    countSent(static_cast<size_t>(n), now);
    progress += static_cast<size_t>(n);
    return afterSend(static_cast<size_t>(n) == length, now);
}

runnable::timeSliceResult protocol_marovia1Client::state_InitiateStream() {
    if (m_debug) logDebug("state_InitiateStream");
    if (m_metadataPuller) {
        // The puller wants what plays now, so the newest text, not the one
        // at a start position behind the live edge.
        const utf8 text = m_stream->getV1Metadata(newestStampPosition).v1Text;
        buildMetadataBlock(text, &protocol_marovia1Client::state_Close);
        logInfo("Marovia Metadata Puller request processed [Bytes: " + stringUtil::tos(static_cast<unsigned long>(m_metadataBlock.size())) + "]");
        if (m_debug) logDebug("Sent [" + text.toStdString() + "]");
        m_quiet = true;
        timeSliceResult r;
        r.runAgain();
        return r;
    }
    m_bytesSinceBlock = 0;
    resetReadPtr();
    const specialFile::contents intro = m_stream->introFile.get();
    m_intro = intro.rawData;
    m_introSent = 0;
    startFilePace(intro);
    m_state = m_intro->empty() ? &protocol_marovia1Client::state_Stream : &protocol_marovia1Client::state_SendIntro;
    // An intro goes out at its own pace: nothing is held for it.
    if (!m_intro->empty()) cork(false);
    m_w3cPeriodBytes = 0;
    m_w3cPeriodStart = ::time(nullptr);
    timeSliceResult r;
    r.runAgain();
    return r;
}

runnable::timeSliceResult protocol_marovia1Client::state_SendIntro() {
    checkSendTimeout(monotonicMicroseconds());
    drainPipe();
    if (!m_intro || m_introSent >= m_intro->size()) {
        m_intro.reset();
        m_state = &protocol_marovia1Client::state_Stream;
        resetReadPtr();
        timeSliceResult r;
        r.runAgain();
        return r;
    }
    if (atBlockBoundary()) return buildMetadataBlock(emptyTitleText, &protocol_marovia1Client::state_SendIntro);
    return sendFileBytes(*m_intro, m_introSent, false, m_quiet);
}

runnable::timeSliceResult protocol_marovia1Client::state_SendBackupFile() {
    checkSendTimeout(monotonicMicroseconds());
    drainPipe();
    timeSliceResult again;
    again.runAgain();
    if (streamData::isSourceConnected(m_stream)) {
        m_backup.reset();
        resetReadPtr();
        m_state = &protocol_marovia1Client::state_Stream;
        return again;
    }
    if (!m_backup || m_backupSent >= m_backup->size()) {
        // Played to its end: from its start again, at the same pace.
        m_backup = m_stream->backupFile.rawData();
        m_backupSent = 0;
        if (m_backup->empty()) {
            m_backup.reset();
            resetReadPtr();
            m_state = &protocol_marovia1Client::state_Stream;
        }
        return again;
    }
    if (atBlockBoundary()) return buildMetadataBlock(emptyTitleText, &protocol_marovia1Client::state_SendBackupFile);
    return sendFileBytes(*m_backup, m_backupSent, true, false);
}

void protocol_marovia1Client::startFilePace(const specialFile::contents& file) {
    m_pace.start(listenerCommon::filePaceRate(m_streamBitrate, file, file.rawData->size(), m_fallbackFileBitrate),
                 m_stream->v1Ring.size() / 4, monotonicMicroseconds());
}

runnable::timeSliceResult protocol_marovia1Client::sendFileBytes(const std::vector<uint8_t>& file, size_t& offset,
                                                                 bool looped, bool quietClose) {
    long long wait = 0;
    const size_t rest = file.size() - offset;
    const size_t want = untilBlock(looped ? std::max(rest, scratchSize) : rest);
    const size_t may = m_pace.allowed(want, monotonicMicroseconds(), wait);
    if (may == 0) {
        m_burst = 0;
        timeSliceResult r;
        r.timeoutAfter(wait);
        return r;
    }
    const listenerCommon::filePiece piece = listenerCommon::loopedFilePiece(file, offset, may, tScratch, scratchSize);
    size_t sent = 0;
    timeSliceResult r = sendStreamBytes(piece.data, piece.length, sent, quietClose);
    m_pace.sent(sent);
    offset = listenerCommon::loopedFileOffset(file.size(), offset, sent);
    return r;
}

runnable::timeSliceResult protocol_marovia1Client::waitForData(long long now) const {
    timeSliceResult r;
    r.read(m_pipe.readFd());
    r.timeoutAfter(listenerCommon::sendWait(m_lastSend, m_sendTimeout, now));
    return r;
}

runnable::timeSliceResult protocol_marovia1Client::state_Stream() {
    const time_t wallSecond = ::time(nullptr);
    const long long now = monotonicMicroseconds();
    checkSendTimeout(now);
    // Registered with the ring and not woken: nothing was written since we
    // caught up (sliced for a time-out or a writable socket). This path
    // takes no lock; the source check waits for the next second.
    if (m_caughtUp && m_registered && !m_pipe.signalled() && wallSecond == m_caughtUpAt) return waitForData(now);
    m_caughtUp = false;
    drainPipe();
    const ringBuffer& ring = m_stream->v1Ring;
    uint32_t available = ring.writePos() - m_readPos;
    // More than a whole ring behind: the bytes are gone, start again. Done
    // before the block too, whose title is looked up at the read position.
    if (available > ring.size()) available = resetReadPtr();

    // A block goes out in one send with the audio on both sides of it (the
    // end of the stretch before it, the start of the next one); at a
    // boundary with no audio to follow, it waits for some.
    const size_t want = std::min<size_t>(available, scratchSize);
    const size_t before = untilBlock(want);
    const bool withBlock = m_metadataOn && m_bytesSinceBlock + before == m_metaInterval && want > before;
    const size_t after = withBlock ? std::min<size_t>(want - before, m_metaInterval) : 0;
    if (before + after > 0) {
        size_t copied = 0;
        if (ring.copyOut(m_readPos, tScratch, before + after, copied) != ringBuffer::readStatus::data) {
            // Overtaken while copying: nothing of it is sent.
            resetReadPtr();
            timeSliceResult r;
            r.runAgain();
            return r;
        }
        if (!withBlock) {
            size_t progress = 0;
            timeSliceResult r = sendStreamBytes(tScratch, copied, progress, false);
            m_readPos += static_cast<uint32_t>(progress);
            return r;
        }
        // The title in force where the block stands.
        const utf8 text = m_stream->getV1Metadata(m_readPos + static_cast<uint32_t>(before)).v1Text;
        const bool differs = !(text == m_lastMetadata);
        formatMetadataBlock(text, differs, m_metadataBlock);
        const size_t blockSize = m_metadataBlock.size();
        const iovec pieces[3] = {{tScratch, before}, {m_metadataBlock.data(), blockSize}, {tScratch + before, after}};
        const ssize_t n = before ? sendVector(pieces, 3, false) : sendVector(pieces + 1, 2, false);
        if (n < 0) {
            cork(false);
            return waitWritable(now);
        }
        const size_t sent = static_cast<size_t>(n);
        const size_t first = std::min(sent, before);
        countSent(first, now);
        m_readPos += static_cast<uint32_t>(first);
        if (sent < before) return afterSend(false, now);  // the block was not reached
        commitMetadataBlock(text, differs);
        if (sent < before + blockSize) return queueMetadataBlock(sent - before, &protocol_marovia1Client::state_Stream);
        const size_t second = sent - before - blockSize;
        countSent(second, now);
        m_readPos += static_cast<uint32_t>(second);
        return afterSend(second == after, now);
    }

    // Caught up: the burst is all out, and what is held goes now.
    cork(false);
    // Whether the source is still there is asked once a second:
    // asking on every wake-up would put every listener on the registry lock.
    if (wallSecond != m_caughtUpAt) {
        m_caughtUpAt = wallSecond;
        m_sourceConnected = streamData::isSourceConnected(m_stream);
    }
    if (!m_sourceConnected) {
        const specialFile::contents backup = m_stream->backupFile.get();
        m_backup = backup.rawData;
        m_backupSent = 0;
        if (!m_backup->empty()) {
            startFilePace(backup);
            m_state = &protocol_marovia1Client::state_SendBackupFile;
            timeSliceResult r;
            r.runAgain();
            return r;
        }
        m_backup.reset();
    }
    m_burst = 0;
    drainPipe();
    // A registered pipe stays registered (wake-ups do not remove it), so it
    // is registered once; the ring signals it at once when data came in
    // meanwhile, and then drops it.
    if (!m_registered) {
        m_stream->waitForV1Data(&m_pipe, m_readPos);
        m_registered = !m_pipe.signalled();
    }
    m_caughtUp = true;
    return waitForData(now);
}
