/*
 * Runs the attempts to replace a lost source, switching between the backup URL and the relay URL
 * by m_tryRelaySource. Each fresh attempt starts in state_Initial(), which loads the target from
 * the options, refuses a backup equal to the relay, and goes on to the server look-up.
 * stopBeforeSlice() and stopBeforeConnect() can end the work early, and attemptFailed() either
 * waits for another attempt or gives up. The relay state kept in streamData ties these together:
 * state_Initial() sets it to 1 for a stream with a relay URL, and retries go on only while it is
 * 1.
 */
#include "relay/protocol_backup.h"

#include "base/serviceUtil.h"
#include "base/stringUtil.h"
#include "config/serverIdentity.h"
#include "relay/relayStarts.h"
#include "server/streamData.h"
#include "server/streamPath.h"

using uniString::utf8;

namespace {

int relayState(size_t streamID, bool& notFound) { return streamData::getRelayState(streamID, notFound); }

}  // namespace

// Paths that differ in spelling can still name one stream, so the stream numbers are compared when
// the texts differ: a backup path with number 2 matches a relay path that resolves to stream 2. A
// number of 0 never matches. Without a relay URL there is nothing to clash with.
bool protocol_backup::isSameAsRelay(const config::urlObj& backup, const config::urlObj& relay) {
    if (relay.url.empty()) return false;
    if (!(backup.server == relay.server) || backup.port != relay.port) return false;
    if (backup.path == relay.path) return true;
    const size_t asked = streamNumberIn(backup.path, "/stream/");
    bool missingSlash = false;
    return asked != 0 && asked == getStreamIdFromPath(relay.path, missingSlash);
}

protocol_backup::protocol_backup(const config::streamConfig& stream, int lostBitrate, const utf8& lostContentType)
    : relayConnector(stream, relayPresence::backupConnector, "[BACKUP "),
      m_lostBitrate(lostBitrate),
      m_lostContentType(lostContentType) {
    takeTarget();
    debugLog(m_logPrefix + "protocol_backup");
}

protocol_backup::~protocol_backup() { debugLog(m_logPrefix + "~protocol_backup"); }

bool protocol_backup::stopBeforeSlice() {
    const size_t sid = m_streamConfig.streamID;
    bool notFound = false;
    const int state = relayState(sid, notFound);
    if (getShutdownRequest() != 0) {
        streamData::setRelayState(sid, 0);
        return true;
    }
    // As for the relay connector: a removed stream's backup ends before any
    // step, a first attempt's too, and hands nothing on to the relay.
    const bool removed = !streamConfigured();
    if (m_relayAfterWait && !removed) {
        // Refused: the relay source gets its turn once the wait is over.
        if (!m_retryWait || std::chrono::steady_clock::now() - m_failedAt >= std::chrono::seconds(reconnectWait())) {
            // Passes on m_initialStreamConfig, not m_streamConfig, whose backup URL
            // state_Initial() writes over.
            relayStarts::relay(m_initialStreamConfig, 0);
            return true;
        }
        return false;
    }
    // A first attempt runs whatever the state is; a backup of a local
    // source (state 0) thus makes exactly one.
    if (removed || (state != 1 && m_retryCount > 0)) {
        logAborting("backup");
        streamData::setRelayState(sid, 0);
        return true;
    }
    return false;
}

runnable::timeSliceResult protocol_backup::attemptFailed(const std::string& text) {
    const size_t sid = m_streamConfig.streamID;
    const int limit = gOptions.relayconnectretries();
    debugLog(m_logPrefix + "timeSlice" + " m_retryCount:" + stringUtil::tos(m_retryCount) + " retryLimit:" +
             stringUtil::tos(limit) + " m_tryRelaySource: " + (m_tryRelaySource ? "1" : "0"));
    if (retryLimitReached(m_retryCount, limit)) {
        bool notFound = false;
        // Only a state of 1 is cleared; any other value is left as it stands.
        if (relayState(sid, notFound) == 1) streamData::setRelayState(sid, 0);
        // Text that already starts with the prefix is thrown unchanged, so the prefix does not
        // appear twice.
        throwRuntimeError(utf8(text).startsWith("[BACKUP ") ? utf8(text) : m_logPrefix + utf8(text));
    }
    if (!text.empty()) logLine(ZYN_logger::makeErrorMessage, utf8(text));
    return waitForNextAttempt();
}

runnable::timeSliceResult protocol_backup::state_Initial() {
    debugLog(m_logPrefix + "state_Initial");
    const size_t sid = m_streamConfig.streamID;
    // False after a redirect within the attempt, which keeps the URL it was sent to. Both branches
    // write through target(), so on a relay turn m_streamConfig.backupUrl holds the relay URL.
    if (m_freshAttempt) {
        if (!m_tryRelaySource) {
            target() = config::urlObj(gOptions.streambackupurl(sid));
        } else {
            m_afterRedirect = true;  // this line stands for the connect line
            logLine(ZYN_logger::makeLogMessage,
                    m_logPrefix + "Trying to restore connection to source relay as backup source did not work.");
            target() = config::urlObj(gOptions.streamrelayurl(sid));
        }
    }
    m_freshAttempt = false;
    takeTarget();
    // Skipped on a relay turn, when the target is the relay URL itself and would match. It also
    // runs after a redirect, so a backup that redirects to the relay source is refused too.
    if (!m_tryRelaySource && isSameAsRelay(target(), m_streamConfig.relayUrl)) {
        logLine(ZYN_logger::makeErrorMessage,
                m_logPrefix + "Backup source rejected. The backup cannot be the same as the original relay source.");
        // A refused backup never ends the relay: its connector comes back
        // after the wait.
        m_relayAfterWait = true;
        return waitForNextAttempt();
    }
    m_state = &protocol_backup::state_ResolveServer;
    // Without a relay URL the state is not raised to 1, which is why stopBeforeSlice() ends a
    // local source's backup after its first attempt. A state of 2 is kept.
    if (!m_streamConfig.relayUrl.url.empty()) {
        bool notFound = false;
        const int state = relayState(sid, notFound);
        if (state != 2 && !notFound) streamData::setRelayState(sid, 1);
    }
    timeSliceResult r;
    r.runAgain();
    return r;
}

bool protocol_backup::stopBeforeConnect(timeSliceResult& result) {
    const size_t sid = m_streamConfig.streamID;
    bool connected = false;
    if (streamData* s = streamData::accessStream(sid, connected)) {
        // s is not used after this call; the decision below rests on the connected flag that
        // accessStream() filled in.
        streamData::streamClientLost(m_logPrefix, s);
        if (connected && !streamData::hasRelayUrl(sid)) {
            result = timeSliceResult::finished();  // the source is back
            return true;
        }
    }
    // The first attempt and redirect hops log nothing here; with m_retryCount 1 the line says
    // attempt #2.
    if (m_retryCount > 0 && !m_afterRedirect)
        logLine(ZYN_logger::makeLogMessage, m_logPrefix + "Connecting to source backup [attempt #" +
                                                stringUtil::tos(m_retryCount + 1) + "]");
    return false;
}

utf8 protocol_backup::userAgent() const { return gServerIdent + " Relay" + (m_tryRelaySource ? "" : " Backup"); }

// Unlike the relay connector, this one starts no other connector on a refusal. The method has no
// return of its own, so it relies on fail() not coming back.
runnable::timeSliceResult protocol_backup::sourceRefused(const utf8& text) { fail(text); }

relayHandOff::lostSource protocol_backup::lostSourceForPump() const {
    relayHandOff::lostSource l;
    l.bitrate = m_lostBitrate;
    l.contentType = m_lostContentType;
    // False when the connection was made to the relay URL on a relay turn.
    l.backup = !m_tryRelaySource;
    return l;
}
