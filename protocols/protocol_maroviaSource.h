#pragma once
// The server side of the legacy v1 source protocol: the tool sends a
// password line (already read by the sniffer), gets one short reply, sends
// its icy-* header lines and then raw audio until it disconnects. The bytes
// go into the stream's v1 ring as they arrive.
//
// States, in the order a connection passes through them:
//   state_ConfirmPassword -> state_SendBuffer -> state_GetIcyHeaders ->
//   state_GetLine <-> state_AnalyzeIcyHeaders -> state_GetStreamData;
//   state_HoldReply holds the answer to the password while the address has
//   refusals waiting (loginThrottle); a refusal sends its reply and ends in
//   state_CloseConnection.

#include <cstdint>
#include <ctime>
#include <map>
#include <string>

#include "base/socketOps.h"
#include "base/uniString.h"
#include "server/headPhase.h"
#include "server/idleTimer.h"
#include "server/loginThrottle.h"
#include "server/replyDelay.h"
#include "server/runnable.h"
#include "server/socketIO.h"
#include "server/streamData.h"

class protocol_maroviaSource : public runnable {
public:
    using headerMap = std::map<uniString::utf8, uniString::utf8>;

    // Bytes one recv() takes, and the most one slice moves before the other
    // connections of the thread get their turn (less into a small ring:
    // streamData::sliceWriteLimit).
    static constexpr size_t receiveBufferSize = 32768;
    static constexpr size_t maxBytesPerSlice = 256 * 1024;
    // A slice that read less than this waits smallReadPause microseconds
    // before the next read.
    static constexpr size_t smallRead = 512;
    static constexpr int smallReadPause = 20000;

    // firstLine: the password line as the sniffer read it, trimmed.
    // firstByte: when its first byte arrived (monotonicMicroseconds(); 0:
    // now); the log-in and the header lines must be over within the idle
    // limit of it. received: what came after the password line (header
    // lines, even audio), read before the socket.
    protocol_maroviaSource(socketOps::tSOCKET s, const std::string& hostName, const std::string& address,
                           int peerPort, int listenPort, const uniString::utf8& firstLine, long long firstByte = 0,
                           socketInput received = {});
    ~protocol_maroviaSource() override;
    protocol_maroviaSource(const protocol_maroviaSource&) = delete;
    protocol_maroviaSource& operator=(const protocol_maroviaSource&) = delete;

    timeSliceResult timeSlice() override;
    uniString::utf8 name() const override { return "protocol_maroviaSource"; }
    uniString::utf8 peerAddress() const override { return m_address; }

    // ---- the protocol's rules, apart from the socket ----

    struct loginResult {
        bool accepted = false;
        // The user of a "user:password" line; for a refusal only where
        // that text cannot be a password, so that it may be logged.
        uniString::utf8 user;
        const char* reason = "";
    };
    // expected: the stream's password; an empty one never matches.
    static loginResult checkPassword(const uniString::utf8& line, const uniString::utf8& expected);
    // Whose turns a password line takes. An HTTP request line ("HEAD /x
    // HTTP/1.1") is what any web page can make a browser send to this port,
    // and no encoder's password looks like one: it waits in the turns of
    // browsers' HTTP requests that show no sender, not in the encoders'.
    static loginThrottle::kind loginKindOf(const uniString::utf8& line);

    // One trimmed, non-empty header line into the map; false: refused.
    static bool storeHeaderLine(const uniString::utf8& line, headerMap& headers, bool haveTitleFormat,
                                bool haveUrlFormat);
    // The format with its first "%s" replaced by value; a format without one
    // stands for itself.
    static uniString::utf8 applyFormat(const uniString::utf8& format, const uniString::utf8& value);
    // "icy-br" (kbit/s, leading digits) in bit/s; clamped so that a huge
    // value cannot wrap into a small or negative one.
    static int64_t sourceBitrate(const headerMap& headers);
    static constexpr int64_t maxSourceKbps = 2147483647LL / 1000;
    // The content type a backup source continues with.
    static uniString::utf8 backupContentType(const headerMap& headers);

private:
    timeSliceResult state_ConfirmPassword();
    timeSliceResult state_HoldReply();
    timeSliceResult state_SendBuffer();
    timeSliceResult state_GetIcyHeaders();
    timeSliceResult state_GetLine();
    timeSliceResult state_AnalyzeIcyHeaders();
    timeSliceResult state_GetStreamData();
    timeSliceResult state_CloseConnection();

    using state = timeSliceResult (protocol_maroviaSource::*)();

    timeSliceResult reply(size_t templateIndex, state then);
    // The reply once m_answerDelay is due.
    timeSliceResult holdReply(size_t templateIndex, state then);
    void debugState(const char* stateName) const;
    [[noreturn]] void reject(const uniString::utf8& text);
    [[noreturn]] void sourceEnded();
    timeSliceResult waitToRead() const;

    socketOps::tSOCKET m_socket;
    headPhase m_headPhase;
    uniString::utf8 m_hostName;  // kept for completeness; the address is what is logged
    uniString::utf8 m_address;
    int m_port;
    uniString::utf8 m_logPrefix;
    uniString::utf8 m_firstLine;
    size_t m_streamID = 1;
    uniString::utf8 m_userName;
    const char* m_sendPtr = nullptr;
    unsigned int m_bytesLeft = 0;
    uniString::utf8 m_lineBuffer;
    socketInput m_input;
    // Every byte either way renews it; the shared socket helpers renew it too.
    idleTimer m_idle;
    headerMap m_headers;
    streamData* m_stream = nullptr;
    streamData::writerToken m_token = 0;
    state m_state;
    state m_returnState = nullptr;
    bool m_rejected = false;
    replyDelay m_answerDelay;
    size_t m_heldReply = 0;
    state m_heldThen = nullptr;
};
