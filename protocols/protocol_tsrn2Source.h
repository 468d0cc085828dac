#pragma once
// The server side of the v2 source protocol: a broadcasting tool speaks
// Tessaron frames. It asks for the cipher key, logs in with its stream ID and
// enciphered user and password, announces its stream message by message and,
// after the standby message, sends audio, metadata, artwork and intro or
// backup files until it disconnects. Every request frame gets at most one
// reply frame of its own type.
//
// States, in the order a connection passes through them:
//   state_SendCrypto -> state_SendBuffer -> state_ConfirmPasswordGet ->
//   state_GetPacket -> state_ConfirmPassword -> state_SendBuffer ->
//   state_StreamConfigurationGet -> state_GetPacket -> state_StreamConfiguration
//   (once per configuration message) -> state_StreamDataGet ->
//   state_GetPacket <-> state_StreamData. state_HoldReply holds the answer
//   to the password while the address has refusals waiting (loginThrottle);
//   a refusal sends its reply and ends in state_CloseConnection.

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "base/socketOps.h"
#include "base/uniString.h"
#include "config/config.h"
#include "protocols/protocol_tsrn2SourceMetadata.h"
#include "server/headPhase.h"
#include "server/idleTimer.h"
#include "server/refusalLog.h"
#include "server/replyDelay.h"
#include "server/runnable.h"
#include "server/socketIO.h"
#include "server/streamData.h"
#include "server/tsrnStreamConfig.h"

class protocol_tsrn2Source : public runnable {
public:
    static constexpr size_t sendBufferSize = 16384;
    // Bytes one recv() may take, and the most one slice reads before the
    // other connections of the thread get their turn.
    static constexpr size_t receiveChunk = 32768;
    static constexpr size_t maxBytesPerSlice = 256 * 1024;

    // frame: the first frame as the sniffer read it. Throws (after closing the
    // socket) when it is larger than a whole frame can be. firstByte: when
    // its first byte arrived (monotonicMicroseconds(); 0: now); the log-in
    // and the stream configuration must be over within the idle limit of it.
    // received: what came after the first frame, read before the socket.
    protocol_tsrn2Source(socketOps::tSOCKET s, const std::string& hostName, const std::string& address,
                         int peerPort, const uint8_t* frame, size_t length, long long firstByte = 0,
                         socketInput received = {});
    ~protocol_tsrn2Source() override;
    protocol_tsrn2Source(const protocol_tsrn2Source&) = delete;
    protocol_tsrn2Source& operator=(const protocol_tsrn2Source&) = delete;

    timeSliceResult timeSlice() override;
    uniString::utf8 name() const override { return "protocol_tsrn2Source"; }
    uniString::utf8 peerAddress() const override { return m_address; }

    // ---- the protocol's rules, apart from the socket ----

    // A decimal number as strtol reads it (white space, sign, digits),
    // saturated to the 32-bit range; 0 without digits.
    static int readNumber(const uniString::utf8& text);
    // The mime type a tool announced, with the common aliases normalised.
    static uniString::utf8 normaliseMimeType(const uniString::utf8& announced);
    // The mime type an audio frame type implies; empty when none.
    static uniString::utf8 impliedMimeType(unsigned type);
    // The image type named by the low byte of an artwork type.
    static const char* artworkMimeType(unsigned type);
    // Control bytes shown as \xNN, so outside text cannot forge log lines.
    static uniString::utf8 forLog(const uniString::utf8& text);
    static uniString::utf8 forLog(const uint8_t* bytes, size_t length);

private:
    using state = timeSliceResult (protocol_tsrn2Source::*)();

    timeSliceResult state_SendCrypto();
    timeSliceResult state_SendBuffer();
    timeSliceResult state_ConfirmPasswordGet();
    timeSliceResult state_GetPacket();
    timeSliceResult state_ConfirmPassword();
    timeSliceResult state_HoldReply();
    timeSliceResult state_StreamConfigurationGet();
    timeSliceResult state_StreamConfiguration();
    timeSliceResult state_StreamDataGet();
    timeSliceResult state_StreamData();
    timeSliceResult state_CloseConnection();

    // Frames text and its NUL as a reply of the given type and goes to
    // state_SendBuffer, then to then.
    timeSliceResult sendMessage(const uniString::utf8& text, unsigned type, state then);
    // The log-in's answer once m_answerDelay is due.
    timeSliceResult holdReply(const char* text, state then);
    // Logs the text as ERROR, marks the tool refused and replies.
    timeSliceResult refuseLogin(const uniString::utf8& text, const char* reply, unsigned type);
    // A refusal that lets the tool go on: counted, logged, answered.
    timeSliceResult refuseAndGoOn(const uniString::utf8& text, const char* reply, state then);
    timeSliceResult readNext(state then);
    timeSliceResult readOn();
    // Drops bytes before the next possible frame start; false when any went.
    bool resyncFrameStart();
    // now: monotonicMicroseconds().
    timeSliceResult waitToRead(long long now) const;
    timeSliceResult standby();
    void handleCacheable(unsigned type);
    timeSliceResult specialFileHeader();
    void specialFileData();
    [[noreturn]] void sourceEnded();

    unsigned frameType() const;
    unsigned framePayloadLength() const;
    const uint8_t* framePayload() const { return m_recv.data() + 6; }
    uniString::utf8 payloadText() const;

    // A line this source's peer caused: prefixed and thinned per address.
    void peerLine(ZYN_logger::message (*make)(const uniString::utf8&), refusalLog::reason why,
                  const uniString::utf8& text) const;
    bool debugOn() const;
    void debugLog(const uniString::utf8& text) const;
    void debugState(const char* stateName) const;
    uniString::utf8 debugText(const uniString::utf8& text) const;

    socketOps::tSOCKET m_socket;
    headPhase m_headPhase;
    std::string m_hostName;
    uniString::utf8 m_address;
    int m_port;
    uniString::utf8 m_logPrefix;
    std::vector<uint8_t> m_send;
    const char* m_sendPtr = nullptr;
    unsigned int m_sendLeft = 0;
    std::vector<uint8_t> m_recv;  // never more than one frame
    socketInput m_input;
    // Every byte either way renews it; the shared send helper renews it too.
    idleTimer m_idle;
    streamData* m_stream = nullptr;
    streamData::writerToken m_token = 0;

    size_t m_fileExpected = 0;
    std::vector<uint8_t> m_fileBytes;
    std::string m_fileKind;

    int m_nakCount = 0;
    std::string m_version;
    // Until the log-in names a stream no stream is meant: the server-wide key
    // applies and no backup source starts.
    size_t m_streamID = 0;
    uniString::utf8 m_userName;
    uniString::utf8 m_password;
    tsrnStreamConfig m_config;
    uniString::utf8 m_cipherKey;
    bool m_flushPending = false;
    tsrnMetadataAssembler m_metadata;

    state m_state;
    state m_returnState = nullptr;
    bool m_rejected = false;
    bool m_loggedIn = false;  // the password was right
    bool m_badTailWarned = false;
    replyDelay m_answerDelay;
    const char* m_heldReply = "";
    state m_heldThen = nullptr;
};
