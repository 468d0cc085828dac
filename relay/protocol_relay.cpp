#include "relay/protocol_relay.h"

#include "base/serviceUtil.h"
#include "base/stringUtil.h"
#include "config/serverIdentity.h"
#include "relay/relayStarts.h"
#include "server/streamData.h"

using uniString::utf8;

namespace {

int relayState(size_t streamID) {
    bool notFound = false;
    return streamData::getRelayState(streamID, notFound);
}

}  // namespace

protocol_relay::protocol_relay(const config::streamConfig& stream, int restoring)
    : relayConnector(stream, restoring ? relayPresence::restoringConnector : relayPresence::relayConnector,
                     "[RELAY "),
      m_restoring(restoring != 0) {
    takeTarget();
    debugLog(m_logPrefix + "protocol_relay");
    // Made while a backup takes over: going back to the relay URL is a
    // switch of target, and every switch comes after the reconnect wait.
    if (m_restoring) {
        m_retryWait = true;
        m_failedAt = std::chrono::steady_clock::now();
    }
    streamData::setRelayState(stream.streamID, 1);
}

protocol_relay::~protocol_relay() { debugLog(m_logPrefix + "~protocol_relay"); }

bool protocol_relay::stopBeforeSlice() {
    if (getShutdownRequest() != 0) return true;
    // Checked before every step, so that an attempt waiting for its turn or
    // half-way through connecting ends too: its answer must not bring back
    // a stream that left the configuration.
    if (streamConfigured()) return false;
    abort();
    return true;
}

runnable::timeSliceResult protocol_relay::abort() {
    logAborting("relay");
    streamData::setRelayState(m_streamConfig.streamID, 0);
    return timeSliceResult::finished();
}

runnable::timeSliceResult protocol_relay::attemptFailed(const std::string& text) {
    const size_t sid = m_streamConfig.streamID;
    const int state = relayState(sid);
    const int limit = gOptions.relayconnectretries();
    debugLog(m_logPrefix + "timeSlice" + " m_retryCount:" + stringUtil::tos(m_retryCount) + " retryLimit:" +
             stringUtil::tos(limit));
    if (state != 1) return abort();
    if (retryLimitReached(m_retryCount, limit)) {
        streamData::setRelayState(sid, 0);
        // Attempt texts already carry the prefix; an empty one gets it alone.
        throwRuntimeError(utf8(text).startsWith("[RELAY ") ? utf8(text) : m_logPrefix + utf8(text));
    }
    if (!text.empty()) logLine(ZYN_logger::makeErrorMessage, utf8(text));
    return waitForNextAttempt();
}

runnable::timeSliceResult protocol_relay::state_Initial() {
    debugLog(m_logPrefix + "state_Initial");
    const size_t sid = m_streamConfig.streamID;
    if (!gOptions.streammovedurl(sid).empty()) {
        streamData::setRelayState(sid, 0);
        logLine(ZYN_logger::makeErrorMessage,
                m_logPrefix + "Relay connection aborted. Stream is configured as having moved.");
        return timeSliceResult::finished();
    }
    // A new attempt starts from what the configuration holds now (a reload
    // may have changed it); a redirect within the attempt keeps the URL it
    // was sent to.
    if (m_freshAttempt) target() = config::urlObj(gOptions.streamrelayurl(sid));
    m_freshAttempt = false;
    takeTarget();
    m_state = &protocol_relay::state_ResolveServer;
    bool notFound = false;
    const int state = streamData::getRelayState(sid, notFound);
    if (state != 2 && !notFound) streamData::setRelayState(sid, 1);
    timeSliceResult r;
    r.runAgain();
    return r;
}

bool protocol_relay::stopBeforeConnect(timeSliceResult& result) {
    if (m_afterRedirect) return false;
    if (relayState(m_streamConfig.streamID) != 1) {
        result = abort();
        return true;
    }
    const utf8 what = m_restoring ? "Trying to restore connection to source relay" : "Connecting to source relay";
    logLine(ZYN_logger::makeLogMessage,
            m_logPrefix + what +
                (m_retryCount == 0 ? utf8("...") : " [attempt #" + utf8(stringUtil::tos(m_retryCount + 1)) + "]"));
    return false;
}

utf8 protocol_relay::userAgent() const { return gServerIdent + " Relay"; }

runnable::timeSliceResult protocol_relay::sourceRefused(const utf8& text) {
    const size_t sid = m_streamConfig.streamID;
    if (relayState(sid) == 1 && !m_streamConfig.backupUrl.url.empty() && !streamData::isSourceBackup(sid)) {
        logLine(ZYN_logger::makeErrorMessage, m_logPrefix + text);
        if (relayStarts::backup(m_streamConfig, 0, utf8())) return timeSliceResult::finished();
    }
    fail(text);
}
