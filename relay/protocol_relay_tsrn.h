#pragma once
// The v2 relay pump: feeds a stream that another server sends as Tessaron
// frames over HTTP into the registry. The stream's description comes from
// the tessaron-* response headers; frames are cut from one input buffer
// (resynchronising on the sync byte), audio goes into the stream, cacheable
// metadata is reassembled from its parts, pass-through metadata goes into the
// v2 ring unchanged. Bytes that are not the frame their head says (the
// last is not 0, or it is longer than Tessaron-Max-Msg allows) are dropped up
// to the next sync byte. A refused stream or an unhandled request type is
// answered with a NAK frame.
//
// States: state_Initial -> state_StreamData (frames) ; a refusal goes
// state_SendBuffer -> state_CloseConnection, an unhandled type
// state_SendBuffer -> state_StreamData; any failure leads to state_Fail.

#include "protocols/protocol_tsrn2SourceMetadata.h"
#include "relay/relayPump.h"
#include "server/tsrnFrame.h"
#include "server/tsrnStreamConfig.h"

class protocol_relay_tsrn : public relayPump {
public:
    static constexpr size_t receiveSize = 16384;
    static constexpr size_t sendBufferSize = 16384;
    static constexpr size_t maxUnfinishedMessages = 32;
    static constexpr size_t maxUnfinishedBytes = 1u << 20;

    explicit protocol_relay_tsrn(relayHandOff&& h);
    ~protocol_relay_tsrn() override;

    uniString::utf8 name() const override { return "protocol_relay_tsrn"; }

    // ---- the protocol's rules, apart from the socket ----

    // The mime type a tessaron-class-type (hexadecimal) stands for; the
    // content type for any other class.
    static uniString::utf8 mimeTypeFor(const uniString::utf8& classType, const uniString::utf8& contentType);
    // A bitrate header: absent or empty is 0, a negative or non-numeric
    // value is bad.
    static bool readBitrate(const uniString::utf8& text, bool present, int& out);
    // The stream record the headers describe; throws the refusal texts
    // (without the prefix) for bad ones.
    static tsrnStreamConfig configFromHeaders(const std::map<uniString::utf8, uniString::utf8>& headers,
                                              bool allowPublicRelay);

private:
    using state = timeSliceResult (protocol_relay_tsrn::*)();

    timeSliceResult runState() override { return (this->*m_state)(); }
    bool debugOn() const override;
    int lostBitrateForSuccessor() const override;
    uniString::utf8 contentTypeForSuccessor() const override { return m_config.mimeType; }
    int restoringForSuccessor() const override { return 1; }
    void setSourceAgentFromHeader(const char* key) override;

    timeSliceResult state_Initial();
    timeSliceResult state_StreamData();
    timeSliceResult state_SendBuffer();
    timeSliceResult state_CloseConnection();

    timeSliceResult sendMessage(const char* text, unsigned type, state then);
    timeSliceResult refuse(const uniString::utf8& text, const char* nak);
    // Frames from the buffer; a result when one must be returned (a reply to
    // send, a refused write), else nothing and the caller reads on.
    bool takeInput(timeSliceResult& result) override;
    bool frame(const uint8_t* f, unsigned type, unsigned length, timeSliceResult& result);
    void cacheable(const uint8_t* f, unsigned type, unsigned length);

    tsrnStreamConfig m_config;
    tsrnMetadataAssembler m_metadata;
    repeatedLogLine m_badFrameLine;
    repeatedLogLine m_oversizedFrameLine;
    repeatedLogLine m_unknownFrameLine;
    repeatedLogLine m_badMetadataLine;
    repeatedLogLine m_droppedMetadataLine;
    std::vector<uint8_t> m_send;
    const char* m_sendPtr = nullptr;
    unsigned int m_sendLeft = 0;
    // The reply's own send clock: a reply is no audio, and renews no idle limit.
    long long m_sendSince = 0;
    state m_state;
    state m_nextState = nullptr;
};
