#pragma once
// The relay connector: pulls a configured stream from its relay URL
// (streamrelayurl_N) and hands the connection to a v1 or v2 pump. It retries
// after relayreconnecttime (at least a second) until relayconnectretries
// failures, and fails over to the stream's backup source when the source
// refuses or redirects too often.
//
// It sets the stream's relay state to 1 when made; an abort (the state is no
// longer 1, or a reload removed the stream), the retry limit or a moved
// stream sets it back to 0.

#include "relay/relayConnector.h"

class protocol_relay : public relayConnector {
public:
    // restoring: made to take the stream back from a playing backup source;
    // only the wording of the connect line differs.
    protocol_relay(const config::streamConfig& stream, int restoring);
    ~protocol_relay() override;

    uniString::utf8 name() const override { return "protocol_relay"; }

private:
    bool stopBeforeSlice() override;
    timeSliceResult attemptFailed(const std::string& text) override;
    config::urlObj& target() override { return m_streamConfig.relayUrl; }
    timeSliceResult state_Initial() override;
    bool stopBeforeConnect(timeSliceResult& result) override;
    uniString::utf8 userAgent() const override;
    timeSliceResult sourceRefused(const uniString::utf8& text) override;
    relayHandOff::lostSource lostSourceForPump() const override { return {}; }

    timeSliceResult abort();

    bool m_restoring;
};
