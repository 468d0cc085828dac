#pragma once
// The v1 relay pump: feeds a stream that another server sends in the legacy
// form (raw audio with ICY headers and, every icy-metaint bytes, an in-band
// metadata block) into the registry like a local v1 source. Made by a
// connector on a 200 answer that is not v2; serves relays and backups.
//
// States: state_Initial (check the response, attach) -> state_GetStreamData
// (audio and metadata blocks from one input buffer); a refused response ends
// in state_CloseConnection; any failure leads to state_Fail, which starts a
// connector again.

#include "relay/relayPump.h"

class protocol_relay_marovia : public relayPump {
public:
    static constexpr size_t receiveSize = 32768;

    explicit protocol_relay_marovia(relayHandOff&& h);
    ~protocol_relay_marovia() override;

    uniString::utf8 name() const override { return "protocol_relay_marovia"; }

    // ---- the protocol's rules, apart from the socket ----

    // "" , "mp3" and "audio/mp3" are "audio/mpeg"; "audio/aac" is "audio/aacp".
    static uniString::utf8 normaliseContentType(const uniString::utf8& type);
    // What a metadata block names. Returns false when neither key is usable;
    // badParts counts the keys whose value has no end.
    struct titleAndUrl {
        bool hasTitle = false, hasUrl = false;
        uniString::utf8 title, url;
        int badParts = 0;
    };
    static titleAndUrl parseMetadata(const uniString::utf8& text);
    // The text as logged: without the zero bytes that pad the block, control
    // bytes escaped.
    static uniString::utf8 metadataForLog(const uniString::utf8& text);

private:
    using state = timeSliceResult (protocol_relay_marovia::*)();

    timeSliceResult runState() override { return (this->*m_state)(); }
    bool debugOn() const override;
    int lostBitrateForSuccessor() const override;
    uniString::utf8 contentTypeForSuccessor() const override;
    int restoringForSuccessor() const override { return 0; }
    void setSourceAgentFromHeader(const char* key) override;
    bool takeInput(timeSliceResult& result) override;

    timeSliceResult state_Initial();
    timeSliceResult state_GetStreamData();
    timeSliceResult state_CloseConnection();

    // Takes the buffered bytes: audio into the stream, metadata blocks into
    // titles. False when the stream refused a write.
    bool consume();
    void metadataBlockDone();

    int m_metaInterval = 0;
    int m_bytesSinceMeta = 0;
    int m_metaLeft = -1;  // -1: not inside a block
    uniString::utf8 m_metaText;
    repeatedLogLine m_badMetadataLine;
    state m_state;
};
