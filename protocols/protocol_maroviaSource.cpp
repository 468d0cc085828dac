#include "protocols/protocol_maroviaSource.h"

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <stdexcept>

#include "base/logSafe.h"
#include "base/logger.h"
#include "base/stringUtil.h"
#include "base/urlUtils.h"
#include "config/config.h"
#include "protocols/backupSourceStart.h"
#include "protocols/responseTemplates.h"
#include "server/bandwidth.h"
#include "server/loginThrottle.h"
#include "server/microConnection.h"
#include "server/refusalLog.h"
#include "server/socketIO.h"

using uniString::utf8;

namespace {

void logLine(ZYN_logger::message (*make)(const utf8&), const utf8& text) noexcept {
    try {
        gLogger.log(make(text));
    } catch (...) {
    }
}

bool debugOn() { return gOptions.maroviasourcedebug(); }

// Ordinary ends of a source (peer gone, time-out) carry their text only when
// the debug option asks for it.
[[noreturn]] void endQuietly(const utf8& debugText) {
    throw std::runtime_error(debugOn() ? debugText.toStdString() : std::string());
}

utf8 num(long long v) { return utf8(stringUtil::tos(v)); }

// The password line an encoder library sends to see that the port answers,
// before it connects again to log in for real.
constexpr const char* probeLine = "!POKE";

// Values a source may leave empty, by the key exactly as sent.
struct emptyValueDefault {
    const char* key;
    const char* value;
};
constexpr emptyValueDefault emptyValueDefaults[] = {
    {"icy-irc", "N/A"},
    {"icy-xmv", "N/A"},
    {"icy-icq", "0"},
    {"icy-genre", "Misc"},
};

}  // namespace

// ---------------------------------------------------------------- rules

protocol_maroviaSource::loginResult protocol_maroviaSource::checkPassword(const utf8& line, const utf8& expected) {
    loginResult r;
    if (line.empty()) {
        r.reason = "Empty password not allowed.";
        return r;
    }
    r.reason = "Bad password.";
    const size_t colon = line.find(':');
    // A stream without any password must not let "user:" in.
    if (!expected.empty() && line == expected) {
        r.accepted = true;
    } else if (!expected.empty() && colon != utf8::npos && line.substr(colon + 1) == expected) {
        r.accepted = true;
        r.user = line.substr(0, colon);
    } else if (colon != utf8::npos) {
        // Refused, the text before the colon is a user name only where the
        // line cannot be "password:#N" (tools choose a stream so) nor the
        // configured password's own first part.
        const bool streamChoice = colon + 1 < line.size() && line[colon + 1] == '#';
        if (!streamChoice && expected.find(':') == utf8::npos) r.user = line.substr(0, colon);
    }
    if (r.accepted) r.reason = "";
    return r;
}

loginThrottle::kind protocol_maroviaSource::loginKindOf(const utf8& line) {
    const size_t method = line.find(' ');
    const size_t version = line.rfind(' ');
    const bool request =
        method != utf8::npos && method > 0 && version > method + 1 && line.size() == version + 9 &&
        std::all_of(line.begin(), line.begin() + method, [](uint8_t c) { return c >= 'A' && c <= 'Z'; }) &&
        line.substr(version + 1, 5) == "HTTP/" && std::isdigit(line[version + 6]) && line[version + 7] == '.' &&
        std::isdigit(line[version + 8]);
    return request ? loginThrottle::kind::noSender : loginThrottle::kind::source;
}

bool protocol_maroviaSource::storeHeaderLine(const utf8& line, headerMap& headers, bool haveTitleFormat,
                                             bool haveUrlFormat) {
    utf8 key, value;
    const size_t colon = line.find(':');
    if (colon == utf8::npos) {
        if (!(line == "icy-name" || line == "icy-url")) return false;
        key = line;
    } else {
        key = stringUtil::stripWhitespace(line.substr(0, colon));
        value = stringUtil::stripWhitespace(line.substr(colon + 1));
    }
    if (key.empty()) return false;

    if (value.empty()) {
        if (key == "icy-name") {
            if (!haveTitleFormat) return false;
        } else if (key == "icy-url") {
            if (!haveUrlFormat) return false;
        } else {
            // Any other key keeps its empty value: widely used tools send
            // their optional headers empty.
            for (const auto& d : emptyValueDefaults)
                if (key == d.key) value = d.value;
        }
    }
    headers[stringUtil::toLower(key)] = value;
    return true;
}

utf8 protocol_maroviaSource::applyFormat(const utf8& format, const utf8& value) {
    const size_t at = format.find("%s");
    if (at == utf8::npos) return format;
    utf8 out = format;
    out.replace(at, 2, value);
    return out;
}

int64_t protocol_maroviaSource::sourceBitrate(const headerMap& headers) {
    const auto it = headers.find("icy-br");
    if (it == headers.end()) return 0;
    const utf8& v = it->second;
    size_t i = 0;
    bool negative = false;
    if (i < v.size() && (v[i] == '+' || v[i] == '-')) negative = v[i++] == '-';
    int64_t kbps = 0;
    for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) {
        kbps = kbps * 10 + (v[i] - '0');
        if (kbps > maxSourceKbps) {
            kbps = maxSourceKbps;
            break;
        }
    }
    // A negative rate means nothing; it counts as none given.
    return negative ? 0 : kbps * 1000;
}

utf8 protocol_maroviaSource::backupContentType(const headerMap& headers) {
    const auto it = headers.find("content-type");
    utf8 type = it == headers.end() ? utf8() : it->second;
    if (type.empty() || type == "mp3" || type == "audio/mp3") type = "audio/mpeg";
    if (type == "audio/aac") type = "audio/aacp";
    return type;
}

// ---------------------------------------------------------------- object

protocol_maroviaSource::protocol_maroviaSource(socketOps::tSOCKET s, const std::string& hostName,
                                               const std::string& address, int peerPort, int listenPort,
                                               const utf8& firstLine, long long firstByte, socketInput received)
    : m_socket(s),
      m_headPhase(s, firstByte),
      m_hostName(hostName),
      m_address(address),
      m_port(peerPort),
      m_firstLine(firstLine),
      m_input(std::move(received)),
      m_state(&protocol_maroviaSource::state_ConfirmPassword) {
    // A stream's own legacy port picks it; the fallback reads a port equal to
    // the server-wide one as none, so that port always feeds stream 1.
    for (const auto& [id, stream] : gOptions.getStreamConfigs(true)) {
        if (stream.portLegacy != -1 && stream.portLegacy == listenPort) {
            m_streamID = id;
            break;
        }
    }
    m_logPrefix = srcSidLogString(m_address, m_streamID);
}

protocol_maroviaSource::~protocol_maroviaSource() {
    if (debugOn()) logLine(ZYN_logger::makeDebugMessage, m_logPrefix + "~protocol_maroviaSource");
    if (m_stream) streamData::streamSourceLost(m_logPrefix, m_stream, m_token);
    m_headPhase.end();
    socketOps::closeTCPSocket(m_socket);
    if (!m_rejected) logLine(ZYN_logger::makeLogMessage, m_logPrefix + "Marovia 1 source disconnected.");
}

runnable::timeSliceResult protocol_maroviaSource::timeSlice() {
    // Taken out of service (kicked, replaced, shutting down): just go.
    if (m_stream && m_stream->isDead()) {
        return runnable::timeSliceResult::finished();
    }
    return (this->*m_state)();
}

void protocol_maroviaSource::debugState(const char* stateName) const {
    if (debugOn()) logLine(ZYN_logger::makeDebugMessage, m_logPrefix + stateName);
}

void protocol_maroviaSource::reject(const utf8& text) {
    m_rejected = true;
    throw std::runtime_error(text.toStdString());
}

// Every wait for the tool is bounded by the idle limit: a tool that goes
// quiet between two steps must still be timed out, not waited for forever.
// Bytes it sent with an earlier line are no longer in the socket, so they
// are read at once.
runnable::timeSliceResult protocol_maroviaSource::waitToRead() const {
    timeSliceResult r;
    if (!m_input.empty()) {
        r.runAgain();
        return r;
    }
    r.read(m_socket);
    m_idle.wakeAtLimit(r, gOptions.getStreamAutoDumpTime(1), m_headPhase, monotonicMicroseconds());
    return r;
}

runnable::timeSliceResult protocol_maroviaSource::reply(size_t templateIndex, state then) {
    m_sendPtr = responseTemplates::text(templateIndex);
    m_bytesLeft = static_cast<unsigned int>(responseTemplates::length(templateIndex));
    bandwidth::add(bandwidth::SOURCE_V1_SENT, m_bytesLeft);
    m_state = &protocol_maroviaSource::state_SendBuffer;
    m_returnState = then;
    timeSliceResult r;
    r.write(m_socket);
    return r;
}

// ---------------------------------------------------------------- states

runnable::timeSliceResult protocol_maroviaSource::state_ConfirmPassword() {
    debugState("state_ConfirmPassword");
    // No password was tried: neither a failed log-in nor an answer.
    if (m_firstLine == probeLine) {
        m_rejected = true;
        refusalLog::log(ZYN_logger::makeLogMessage, m_address, refusalLog::reason::sourceProbe,
                        m_logPrefix + "Marovia 1 source probe (" + probeLine + ") closed; no password tried.");
        return runnable::timeSliceResult::finished();
    }
    // A moved stream says so before the password is looked at.
    if (!gOptions.streammovedurl(m_streamID).empty()) {
        m_rejected = true;
        refusalLog::log(ZYN_logger::makeErrorMessage, m_address, refusalLog::reason::sourceRefused,
                        m_logPrefix + "Source rejected. Stream is configured as having moved.");
        return reply(responseTemplates::STREAM_MOVED, &protocol_maroviaSource::state_CloseConnection);
    }

    // An address with as many answers held as it may have is not even checked.
    loginThrottle::turn turn(m_address, loginKindOf(m_firstLine));
    if (!turn.admitted()) {
        m_rejected = true;
        refusalLog::log(ZYN_logger::makeErrorMessage, m_address, refusalLog::reason::failedLogin,
                        m_logPrefix + "Marovia 1 source connection closed unanswered. " + turn.refusalText());
        return runnable::timeSliceResult::finished();
    }
    utf8 expected = gOptions.streampassword(m_streamID);
    if (expected.empty()) expected = gOptions.password();
    const loginResult login = checkPassword(m_firstLine, expected);
    m_userName = login.user;
    // Right or wrong, the answer waits for this address's turn.
    m_answerDelay.startAt(turn.answerAt(!login.accepted));
    if (login.accepted) {
        // Only a source that knows the password can cause it: never thinned.
        logLine(ZYN_logger::makeLogMessage, m_logPrefix + "Marovia 1 source connection starting.");
        return holdReply(responseTemplates::SOURCE_OK, &protocol_maroviaSource::state_GetIcyHeaders);
    }

    m_rejected = true;
    utf8 text = m_logPrefix + "Marovia 1 source connection denied";
    if (!m_userName.empty()) text += " for user (" + logSafe(m_userName) + ")";
    text += utf8(". ") + login.reason;
    refusalLog::log(ZYN_logger::makeErrorMessage, m_address, refusalLog::reason::failedLogin, text);
    return holdReply(responseTemplates::INVALID_PASSWORD, &protocol_maroviaSource::state_CloseConnection);
}

runnable::timeSliceResult protocol_maroviaSource::holdReply(size_t templateIndex, state then) {
    m_heldReply = templateIndex;
    m_heldThen = then;
    m_state = &protocol_maroviaSource::state_HoldReply;
    return state_HoldReply();
}

runnable::timeSliceResult protocol_maroviaSource::state_HoldReply() {
    timeSliceResult r;
    if (!m_answerDelay.due(r)) return r;
    // The wait was the server's: the tool's idle limit starts again.
    m_idle.renew();
    return reply(m_heldReply, m_heldThen);
}

runnable::timeSliceResult protocol_maroviaSource::state_SendBuffer() {
    debugState("state_SendBuffer");
    timeSliceResult r;
    const long long wait = sendDataBuffer(m_socket, m_sendPtr, m_bytesLeft, m_idle.since(), m_logPrefix);
    if (wait == 0) {
        m_state = m_returnState;
        r.runAgain();
    } else {
        r.write(m_socket);
        r.timeoutAfter(wait);
    }
    return r;
}

runnable::timeSliceResult protocol_maroviaSource::state_GetIcyHeaders() {
    debugState("state_GetIcyHeaders");
    m_state = &protocol_maroviaSource::state_GetLine;
    m_returnState = &protocol_maroviaSource::state_AnalyzeIcyHeaders;
    return waitToRead();
}

runnable::timeSliceResult protocol_maroviaSource::state_GetLine() {
    debugState("state_GetLine");
    timeSliceResult r;
    const long long wait = readHeaderLineBlocking(m_socket, m_input, m_lineBuffer, m_idle.since(), m_logPrefix);
    // After the idle check, which names the more ordinary end first.
    m_headPhase.checkDeadline(m_logPrefix);
    if (wait == 0 && !m_lineBuffer.empty() && m_lineBuffer.back() == '\n') {
        m_state = m_returnState;
        r.runAgain();
        return r;
    }
    // A partial line must still run into the idle limit.
    if (wait == 0) return waitToRead();
    r.read(m_socket);
    r.timeoutAfter(m_headPhase.wait(wait));
    return r;
}

runnable::timeSliceResult protocol_maroviaSource::state_AnalyzeIcyHeaders() {
    debugState("state_AnalyzeIcyHeaders");
    // Distinct keys count, so a repeated key does not count again.
    if (m_headers.size() >= gOptions.maxheaderlinecount()) reject(m_logPrefix + "Max icy header lines exceeded");

    const utf8 line = stringUtil::stripWhitespace(m_lineBuffer);
    m_lineBuffer.clear();
    const utf8 titleFormat = gOptions.titleformat();
    const utf8 urlFormat = gOptions.urlformat();
    timeSliceResult r;

    if (!line.empty()) {
        if (!storeHeaderLine(line, m_headers, !titleFormat.empty(), !urlFormat.empty()))
            reject(m_logPrefix + "Marovia 1 source connection rejected. Bad icy header string [" +
                   logSafe(line) + "]");
        m_state = &protocol_maroviaSource::state_GetLine;
        m_returnState = &protocol_maroviaSource::state_AnalyzeIcyHeaders;
        return waitToRead();
    }

    // The empty line: the headers are complete.
    if (!titleFormat.empty()) m_headers["icy-name"] = applyFormat(titleFormat, m_headers["icy-name"]);
    if (!urlFormat.empty()) m_headers["icy-url"] = applyFormat(urlFormat, m_headers["icy-url"]);
    if (debugOn())
        for (const auto& [key, value] : m_headers)
            logLine(ZYN_logger::makeDebugMessage, m_logPrefix + "icy header [" + logSafe(key) + ":" + logSafe(value) + "]");

    auto streams = gOptions.getStreamConfigs(true);
    const auto found = streams.find(m_streamID);
    const bool configured = found != streams.end();
    if (!configured && gOptions.requirestreamconfigs())
        reject(m_logPrefix + "Source rejected. Stream " + num(static_cast<long long>(m_streamID)) +
               " must be defined in config file");
    const config::streamConfig stream = configured ? found->second : config::streamConfig();
    const utf8 path = configured ? stream.urlPath : utf8("/");

    const int64_t limit = gOptions.getStreamMaxBitrate(m_streamID);
    const int64_t bitrate = sourceBitrate(m_headers);
    if (limit > 0 && bitrate > limit)
        reject(m_logPrefix + "Source rejected. Only bitrates up to " + num(limit) + "bps are allowed - detected " +
               num(bitrate) + "bps.");

    urlParts publicUrl;
    publicUrl.scheme = "http";
    const int publicPort = gOptions.publicport() == -1 ? gOptions.portbase() : gOptions.publicport();
    publicUrl.port = stringUtil::tos(publicPort);
    publicUrl.path = path;
    const int maxUsers = static_cast<int>(std::min<size_t>(stream.maxStreamUser, 0x7fffffff));

    m_stream = streamData::createStreamV1(m_logPrefix, m_streamID, m_userName, stream.authHash, m_headers, m_address,
                                          m_port, publicUrl, utf8(), stream.backupUrl.url, maxUsers,
                                          stream.maxStreamBitrate, stream.allowPublicRelay, false, m_token);
    if (!m_stream) reject(m_logPrefix + "Source rejected. A source is already connected.");

    // A live source is never closed to make room for another connection.
    m_headPhase.end();
    m_state = &protocol_maroviaSource::state_GetStreamData;
    return waitToRead();
}

runnable::timeSliceResult protocol_maroviaSource::state_GetStreamData() {
    debugState("state_GetStreamData");
    const int limit = gOptions.getStreamAutoDumpTime(1);
    const long long now = monotonicMicroseconds();
    if (m_idle.expired(limit, now)) {
        const idleStamps at = idleStampsFor(now - m_idle.since());
        endQuietly(m_logPrefix + "Timeout waiting for stream data (" + num(at.now) + " " + num(at.last) + " [" +
                   num(at.seconds) + "] )");
    }

    timeSliceResult r;
    uint8_t buffer[receiveBufferSize];
    // Bounded, so that a source that always has data cannot keep the other
    // connections of this thread waiting; it continues after their turn.
    const size_t share = m_stream->sliceWriteLimit(maxBytesPerSlice);
    size_t moved = 0;
    while (moved < share) {
        const ssize_t n = m_input.receive(m_socket, buffer, std::min(sizeof buffer, share - moved));
        if (n > 0) {
            bandwidth::add(bandwidth::SOURCE_V1_RECV, static_cast<uint64_t>(n));
            m_idle.renew();
            // Refused: another writer owns the stream now; this source is done.
            if (!m_stream->writeV1Source(buffer, static_cast<int>(n), m_token)) {
                r.done();
                return r;
            }
            moved += static_cast<size_t>(n);
            continue;
        }
        if (n == 0) sourceEnded();
        const int err = errno;
        if (err == EINTR) continue;
        if (err == EAGAIN || err == EWOULDBLOCK) break;
        endQuietly("Socket error while waiting for stream data. " + socketErrorString(err));
    }
    // A tool that writes in tiny pieces would cost a read and a ring write
    // (and its listeners a wake-up) per piece: after a small read the source
    // lets a few more arrive before it reads again.
    if (moved > 0 && moved < smallRead) {
        timeSliceResult pause;
        pause.timeout(0, smallReadPause);
        return pause;
    }
    // With bytes still waiting the socket is readable, so the thread's wait
    // ends at once and this source gets its next slice in the next pass.
    return waitToRead();
}

void protocol_maroviaSource::sourceEnded() {
    const std::vector<config::streamConfig> backup = gOptions.getBackupStreamConfig(m_streamID);
    if (!backup.empty() && !m_rejected) {
        m_rejected = true;
        if (m_stream) {
            m_stream->clearCachedMetadata();
            streamData::streamSourceLost(m_logPrefix, m_stream, m_token);
            m_stream = nullptr;
        }
        logLine(ZYN_logger::makeLogMessage, m_logPrefix + "Marovia 1 source disconnected - trying source backup.");
        startBackupSource(backup.front(), static_cast<int>(sourceBitrate(m_headers)), backupContentType(m_headers));
    }
    endQuietly(m_logPrefix + "Remote socket closed while waiting for stream data.");
}

runnable::timeSliceResult protocol_maroviaSource::state_CloseConnection() {
    debugState("state_CloseConnection");
    return runnable::timeSliceResult::finished();
}
