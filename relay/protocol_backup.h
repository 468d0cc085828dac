#pragma once
// The backup connector: connects a stream that lost its source (a local
// tool or a relay) to the stream's backup URL (streambackupurl_N) and hands
// the connection to a pump. For a stream with a relay URL it alternates:
// a failure that says the target does not work (look-up, connect, refusal,
// too many redirects) sends the next attempt, after the wait, to the relay
// URL instead, and back again. A backup of a local source makes one attempt.
//
// It refuses to start when the backup is the relay source itself. Unlike
// the relay connector it leaves the relay state alone when made. Like it,
// it ends at once when a reload removes the stream.

#include "relay/relayConnector.h"

class protocol_backup : public relayConnector {
public:
    protocol_backup(const config::streamConfig& stream, int lostBitrate, const uniString::utf8& lostContentType);
    ~protocol_backup() override;

    uniString::utf8 name() const override { return "protocol_backup"; }

    // A backup URL that names the relay source itself: the same host, port
    // and path, or the same host and port and the relay path's stream.
    static bool isSameAsRelay(const config::urlObj& backup, const config::urlObj& relay);

private:
    bool stopBeforeSlice() override;
    timeSliceResult attemptFailed(const std::string& text) override;
    config::urlObj& target() override { return m_streamConfig.backupUrl; }
    timeSliceResult state_Initial() override;
    bool stopBeforeConnect(timeSliceResult& result) override;
    // Only a stream with a relay URL has another target to switch to.
    void targetFailed() override {
        if (!m_streamConfig.relayUrl.url.empty()) m_tryRelaySource = !m_tryRelaySource;
    }
    uniString::utf8 userAgent() const override;
    timeSliceResult sourceRefused(const uniString::utf8& text) override;
    relayHandOff::lostSource lostSourceForPump() const override;

    int m_lostBitrate;
    uniString::utf8 m_lostContentType;
    bool m_tryRelaySource = false;
    bool m_relayAfterWait = false;  // refused: the stream's relay is tried again after the wait
};
