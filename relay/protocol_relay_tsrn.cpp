/*
 * Turns the response of an upstream server that answers in v2 frames into a local stream. The
 * headers become a stream configuration, which state_Initial checks against the bitrate limit and,
 * for a backup, against the lost source before the stream is created. From then on takeInput cuts
 * whole frames from m_in, and frame passes each one on as audio, as pass-through data or to the
 * metadata assembler. Replies go through sendMessage, which keeps the state to continue with in
 * m_nextState until state_SendBuffer has written the last byte.
 */
#include "relay/protocol_relay_tsrn.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "base/stringUtil.h"
#include "protocols/protocol_tsrn2Source.h"
#include "server/bandwidth.h"
#include "server/socketIO.h"

using uniString::utf8;

namespace {

utf8 dec(long long v) { return utf8(stringUtil::tos(v)); }

// Signs, blanks and decimal points are refused like letters, so "-1" never reaches strtoll in
// readBitrate. Empty text is refused too.
bool allDigits(const utf8& t) {
    if (t.empty()) return false;
    for (uint8_t c : t)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

// ---------------------------------------------------------------- rules

utf8 protocol_relay_tsrn::mimeTypeFor(const utf8& classType, const utf8& contentType) {
    // Text that does not start with a hexadecimal number parses as 0, and that value goes through
    // the same look-up as any other class.
    const unsigned long type = std::strtoul(classType.c_str(), nullptr, 16);
    // A value above 0xFFFF is no class at all: it skips the look-up, so the content type decides.
    const utf8 implied = type <= 0xFFFF ? protocol_tsrn2Source::impliedMimeType(static_cast<unsigned>(type)) : utf8();
    return implied.empty() ? contentType : implied;
}

// out is 0 whenever the result is false, so a caller that goes on after a bad header works with
// "unknown" and not with a stale number.
bool protocol_relay_tsrn::readBitrate(const utf8& raw, bool present, int& out) {
    out = 0;
    const utf8 text = stringUtil::stripWhitespace(raw);
    if (!present || text.empty()) return true;
    // Ten digits are enough for INT_MAX (2147483647) and keep strtoll far from overflow. A
    // ten-digit value such as 2147483648 still gets past this line and is stopped by the INT_MAX
    // test.
    if (!allDigits(text) || text.size() > 10) return false;
    const long long v = std::strtoll(text.c_str(), nullptr, 10);
    if (v > INT_MAX) return false;
    out = static_cast<int>(v);
    return true;
}

// The keys are looked up in lower case, which is how relayConnector::analyzeLine stores them. The
// first bad header throws, so a configuration that is returned has passed every check.
tsrnStreamConfig protocol_relay_tsrn::configFromHeaders(const std::map<utf8, utf8>& headers, bool allowPublicRelay) {
    const auto get = [&](const char* key, bool& present) {
        const auto it = headers.find(key);
        present = it != headers.end();
        return present ? it->second : utf8();
    };
    // One flag serves all look-ups, so a test of it must come before the next get overwrites it.
    // That is why each readBitrate directly follows the get of its own header.
    bool present = false;
    tsrnStreamConfig c;
    const utf8 classType = get("tessaron-class-type", present);
    const utf8 contentType = get("content-type", present);
    c.mimeType = mimeTypeFor(classType, contentType);
    if (c.mimeType.empty()) throwRuntimeError(std::string("No mime-type specified."));

    const utf8 maxMsg = get("tessaron-max-msg", present);
    if (maxMsg.empty()) throwRuntimeError(std::string("Missing Tessaron-Max-Msg header"));
    // Text without a number gives 0 and fails the range test. The upper bound also keeps the later
    // sum of payload size and frame overhead in takeInput small.
    const long long mps = std::strtoll(maxMsg.c_str(), nullptr, 10);
    if (mps < 1 || mps > tsrn::maxPayloadSize)
        throwRuntimeError("Bad Tessaron-Max-Msg value " + dec(static_cast<long long>(static_cast<uint32_t>(mps))));
    c.maxPayloadSize = static_cast<size_t>(mps);

    int avg = 0, max = 0, bitrate = 0;
    const utf8 avgText = get("tessaron-avg-bitrate", present);
    const bool avgOk = readBitrate(avgText, present, avg);
    const utf8 maxText = get("tessaron-max-bitrate", present);
    const bool maxOk = readBitrate(maxText, present, max);
    const utf8 brText = get("tessaron-bitrate", present);
    const bool brOk = readBitrate(brText, present, bitrate);
    // A usable tessaron-bitrate overrides the other two headers, even malformed ones, because
    // avgOk and maxOk are tested only in the other branch. With a bitrate of 128000 and an average
    // of "abc", both values become 128000.
    if (brOk && bitrate >= 1) {
        avg = max = bitrate;
    } else {
        // All three absent or 0 is a stream whose tool announced no bitrate:
        // relayed with the bitrate unknown, as such a local source is served.
        if (!avgOk) throwRuntimeError("Bad avg bitrate specified (" + protocol_tsrn2Source::forLog(avgText) + ")");
        if (!maxOk) throwRuntimeError("Bad max bitrate specified (" + protocol_tsrn2Source::forLog(maxText) + ")");
        if (!brOk) throwRuntimeError("Bad bitrate specified (" + protocol_tsrn2Source::forLog(brText) + ")");
    }
    c.avgBitrate = avg;
    c.maxBitrate = max;
    c.desiredBufferSize = c.minimumBufferSize = 0;
    c.icyName = get("tessaron-title", present);
    c.icyGenre = get("tessaron-genre", present);
    // present still belongs to the genre here: a missing header becomes "Misc", while one that was
    // sent empty stays empty.
    if (!present) c.icyGenre = "Misc";
    c.icyURL = get("tessaron-url", present);
    c.icyPub = allowPublicRelay ? 1 : 0;
    return c;
}

// ---------------------------------------------------------------- object

protocol_relay_tsrn::protocol_relay_tsrn(relayHandOff&& h)
    : relayPump(std::move(h), 2, bandwidth::RELAY_V2_RECV),
      m_metadata(tsrnMetadataAssembler::limits{maxUnfinishedMessages, maxUnfinishedBytes, true}),
      m_send(sendBufferSize),
      m_state(&protocol_relay_tsrn::state_Initial) {
    debugLog(m_logPrefix + "protocol_relay_tsrn");
}

protocol_relay_tsrn::~protocol_relay_tsrn() {
    debugLog(m_logPrefix + "~protocol_relay_tsrn");
    // This must run in this destructor and not in the base class's: here virtual calls still reach
    // the overrides of this class, and m_config, which they read, is still alive.
    cleanup();
}

bool protocol_relay_tsrn::debugOn() const { return gOptions.relaytsrndebug(); }

// The larger value stands for the stream, and 0 means that the headers announced none.
// state_Initial uses the same figure for its checks, so a source and its successor are compared by
// one measure.
int protocol_relay_tsrn::lostBitrateForSuccessor() const { return std::max(m_config.maxBitrate, m_config.avgBitrate); }

// An absent or empty header leaves the source agent as it is. "Tessaron/2.1 Foo/1.0<BR>" is cut at
// the <BR> and then loses the 13 characters of its prefix, which leaves "Foo/1.0". It needs
// m_stream, so it can only be used once a stream is attached.
void protocol_relay_tsrn::setSourceAgentFromHeader(const char* key) {
    utf8 value = header(key);
    if (value.empty()) return;
    const size_t br = value.find("<BR>");
    if (br != utf8::npos) value = value.substr(0, br);
    if (value.startsWith("Tessaron/2.1 ")) value = value.substr(13);
    m_stream->setSourceAgent(value, true);
}

// ---------------------------------------------------------------- states

runnable::timeSliceResult protocol_relay_tsrn::sendMessage(const char* text, unsigned type, state then) {
    const std::string payload(text);
    const unsigned length = static_cast<unsigned>(payload.size() + 1);  // with its terminating zero
    tsrnFormFrame(reinterpret_cast<const uint8_t*>(payload.c_str()), length, tsrn::maxPayloadSize, type,
                  m_send.data(), static_cast<unsigned>(m_send.size()));
    // m_sendPtr points into m_send, so the buffer must not be touched until state_SendBuffer is
    // done. There is room for one reply at a time.
    m_sendPtr = reinterpret_cast<const char*>(m_send.data());
    // "NAK:Bit Rate Error" has 18 characters, so length is 19 and the frame is 19 bytes plus the
    // overhead.
    m_sendLeft = length + tsrn::frameOverhead;
    m_sendSince = monotonicMicroseconds();
    bandwidth::add(bandwidth::RELAY_V2_SENT, m_sendLeft);
    m_state = &protocol_relay_tsrn::state_SendBuffer;
    m_nextState = then;
    timeSliceResult r;
    r.write(m_socket);
    return r;
}

// The log gets the full reason, the peer only the short NAK. state_Initial calls this before it
// creates the stream, so a refused source never shows up in the registry.
runnable::timeSliceResult protocol_relay_tsrn::refuse(const utf8& text, const char* nak) {
    logLine(ZYN_logger::makeErrorMessage, m_logPrefix + text);
    return sendMessage(nak, MSG_BITRATE, &protocol_relay_tsrn::state_CloseConnection);
}

runnable::timeSliceResult protocol_relay_tsrn::state_Initial() {
    m_idle.renew();
    // configFromHeaders is static and knows no prefix, so its texts get one here.
    try {
        m_config = configFromHeaders(m_headers, m_streamConfig.allowPublicRelay);
    } catch (const std::exception& ex) {
        throwRuntimeError(m_logPrefix + ex.what());
    }
    const utf8 shownType = protocol_tsrn2Source::forLog(m_config.mimeType);
    // An empty m_lostContentType means there is nothing to compare with, and any type is accepted.
    if (m_backup && !m_lostContentType.empty() && !(m_lostContentType == m_config.mimeType))
        return refuse("Backup source rejected. The content type does not match the original stream source - "
                      "detected `" +
                          shownType + "' instead of `" + m_lostContentType + "'.",
                      "NAK:Unsupported mime type");
    const int bitrate = lostBitrateForSuccessor();
    // The match must be exact: after a lost source of 128000 a backup of 96000 is refused, and so
    // is one that announces no bitrate (0). A lost bitrate of 0 skips the test.
    if (m_backup && m_lostBitrate > 0 && m_lostBitrate != bitrate)
        return refuse("Backup source rejected. The bitrate does not match the original stream source - detected " +
                          dec(bitrate) + "bps instead of " + dec(m_lostBitrate) + "bps.",
                      "NAK:Bit Rate Error");
    const int limit = bitrateLimit();
    // A limit of 0 or less switches the test off. An unknown bitrate is 0 and passes any limit.
    if (limit > 0 && limit < bitrate)
        return refuse(utf8(m_backup ? "Backup" : "Relay") + " source rejected. Only bitrates up to " + dec(limit) +
                          "bps are allowed - detected " + dec(bitrate) + "bps.",
                      "NAK:Bit Rate Error");

    streamData::writerToken token = 0;
    streamData* s = streamData::createStreamV2(
        m_logPrefix, m_streamConfig.streamID, utf8(), directoryKey(), m_config, m_streamConfig.relayUrl.server,
        m_streamConfig.relayUrl.port, publicUrl(), m_streamConfig.relayUrl.url, m_streamConfig.backupUrl.url,
        static_cast<int>(std::min<size_t>(m_streamConfig.maxStreamUser, INT_MAX)), m_streamConfig.maxStreamBitrate,
        m_streamConfig.allowPublicRelay, m_backup, token);
    if (s) debugLog(m_logPrefix + "Stream configuration [" + protocol_tsrn2Source::forLog(m_config.toLogString()) + "]");
    attached(s, token, bitrate);
    m_state = &protocol_relay_tsrn::state_StreamData;
    timeSliceResult r;
    r.runAgain();
    return r;
}

runnable::timeSliceResult protocol_relay_tsrn::state_StreamData() {
    return readAndTake(receiveSize);
}

// Returns false when more bytes are needed and true when frame has set a result to return. Every
// pass either moves m_inPos forward or returns, and an unfinished frame stays at m_inPos for the
// next call.
bool protocol_relay_tsrn::takeInput(timeSliceResult& result) {
    const unsigned maxFrame = static_cast<unsigned>(m_config.maxPayloadSize) + tsrn::frameOverhead;
    for (;;) {
        // Bytes before a sync byte are dropped.
        const auto sync = std::find(m_in.begin() + static_cast<long>(m_inPos), m_in.end(), tsrn::syncByte);
        // Without a sync byte the search stops at the end of m_in, so all bytes count as used and
        // have becomes 0.
        m_inPos = static_cast<size_t>(sync - m_in.begin());
        const size_t have = m_in.size() - m_inPos;
        const uint8_t* f = m_in.data() + m_inPos;
        if (!tsrnCouldBeFrameHead(f, have)) {
            ++m_inPos;  // a cut head: on to the next sync byte
            continue;
        }
        // The head takes six bytes, and the length cannot be read before they are all there.
        if (have < 6) return false;
        const unsigned length = tsrnFramePayloadLength(f);
        const unsigned size = length + tsrn::frameOverhead;
        // This has to come before the wait for the whole frame: a false head with a huge length
        // would otherwise hold up the real frames behind it.
        if (size > maxFrame) {
            // Longer than the upstream said its frames are: one it should not
            // have sent, or a false head met while resynchronising. Either
            // way none starts here; the next sync byte may start one.
            peerLine(m_oversizedFrameLine, ZYN_logger::makeWarnMessage, [&] {
                return m_logPrefix + "TSRN packet is too large [got: " + dec(size) + " bytes, max: " + dec(maxFrame) +
                       " bytes] - dropped";
            });
            // Only one byte is skipped, not size bytes, since a real frame may start inside the
            // span the false head claimed.
            ++m_inPos;
            continue;
        }
        if (have < size) return false;
        if (!tsrnFrameEndsWell(f, size)) {
            // Not the frame its head says (a length that falls short of or
            // runs past the payload): none starts here, the next sync byte
            // may start one.
            peerLine(m_badFrameLine, ZYN_logger::makeWarnMessage, [&] {
                return m_logPrefix + "Dropped a frame of type 0x" + stringUtil::tohex(tsrnFrameType(f)) +
                       " whose last byte is not 0";
            });
            ++m_inPos;
            continue;
        }
        // The position moves on before frame runs, so that after a NAK reply the reading resumes
        // behind this frame. f stays valid because m_in itself is not changed.
        m_inPos += size;
        if (frame(f, tsrnFrameType(f), length, result)) return true;
    }
}

// True means that the caller must stop and return result: either a reply has to be sent, or the
// stream refused the write and the pump is finished.
bool protocol_relay_tsrn::frame(const uint8_t* f, unsigned type, unsigned length, timeSliceResult& result) {
    const size_t size = length + tsrn::frameOverhead;
    if (tsrnIsMetadataType(type) || tsrnIsArtworkType(type)) {
        debugLog(m_logPrefix + "Cacheable metadata");
        cacheable(f, type, length);
        return false;
    }
    if (tsrnIsPassThroughType(type)) {
        debugLog(m_logPrefix + "Pass thru metadata");
        if (m_stream->writeV2Data(f, size, m_token)) return false;
        result = timeSliceResult::finished();
        return true;
    }
    if (tsrnIsDataType(type)) {
        if (m_stream->writeV2Source(f, size, m_token)) {
            // Called only for audio the stream has accepted. Metadata and pass-through frames do
            // not count as audio.
            audioTaken();
            return false;
        }
        result = timeSliceResult::finished();
        return true;
    }
    peerLine(m_unknownFrameLine, ZYN_logger::makeErrorMessage,
             [&] { return m_logPrefix + "Unknown or out of sequence packet " + dec(type); });
    // Types up to 0x1FFF get a NAK, after which the pump goes back to reading frames.
    // MSG_FILE_TRANSFER_DATA and types from 0x2000 up are logged and skipped without a reply.
    if (type <= 0x1FFF && type != MSG_FILE_TRANSFER_DATA) {
        result = sendMessage("NAK:Unsupported packet type", type, &protocol_relay_tsrn::state_StreamData);
        return true;
    }
    return false;
}

void protocol_relay_tsrn::cacheable(const uint8_t* f, unsigned type, unsigned length) {
    using st = tsrnMetadataAssembler::status;
    tsrnMetadataAssembler::outcome o = m_metadata.add(static_cast<uint16_t>(type), f + 6, length);
    if (o.result == st::tooSmall) {
        peerLine(m_badMetadataLine, ZYN_logger::makeErrorMessage, [&] {
            return m_logPrefix + "Badly formed metadata packet type=" + dec(type) +
                   " content of packet is too small payloadsize=" + dec(length);
        });
        return;
    }
    if (o.result == st::badHead) {
        peerLine(m_badMetadataLine, ZYN_logger::makeErrorMessage, [&] {
            return m_logPrefix + "Badly formed metadata packet type=" + dec(type) + " id=" + dec(o.id) +
                   " span=" + dec(o.span) + " index=" + dec(o.index);
        });
        return;
    }
    // Unfinished messages can be dropped whether or not this part completes its own, so this is
    // tested before the return below.
    if (o.evicted)
        peerLine(m_droppedMetadataLine, ZYN_logger::makeWarnMessage, [&] {
            return m_logPrefix + "Too much metadata in progress: dropped " +
                   dec(static_cast<long long>(o.evicted)) + " unfinished message(s)";
        });
    if (o.result != st::complete) return;
    m_stream->addV2Metadata(static_cast<uint16_t>(type), o.whole);
    if (debugOn()) {
        utf8 line = m_logPrefix + "Got complete metadata message type=0x" + stringUtil::tohex(type) + " [" +
                    dec(static_cast<long long>(o.whole.size())) + " bytes]" + " id=" + dec(o.id) +
                    " span=" + dec(o.span);
        if (type < MSG_ARTWORK_FIRST)
            line = line + " content=" + protocol_tsrn2Source::forLog(o.whole.data(), o.whole.size());
        logLine(ZYN_logger::makeLogMessage, line);
    } else if (type < MSG_ARTWORK_FIRST) {
        // The title is read back from the registry, so the line shows what the stream now has as
        // its title. It therefore has to follow addV2Metadata.
        streamInfo info;
        streamData::extraInfo extra;
        streamData::getStreamInfo(m_streamConfig.streamID, info, extra);
        logLine(ZYN_logger::makeLogMessage,
                m_logPrefix + "Title update [" + protocol_tsrn2Source::forLog(info.currentTitle) + "]");
    }
}

runnable::timeSliceResult protocol_relay_tsrn::state_SendBuffer() {
    debugLog(m_logPrefix + "state_SendBuffer");
    // 0 means that the whole frame is out; any other value is the time in microseconds the peer
    // still has to take more of it.
    const long long left = sendDataBuffer(m_socket, m_sendPtr, m_sendLeft, m_sendSince, m_logPrefix);
    timeSliceResult r;
    if (left != 0) {
        r.write(m_socket);
        r.timeoutAfter(left);
        return r;
    }
    m_state = m_nextState;
    r.runAgain();
    return r;
}

// Only refuse leads here, by way of state_SendBuffer, so the NAK has been written in full before
// the connection ends.
runnable::timeSliceResult protocol_relay_tsrn::state_CloseConnection() {
    debugLog(m_logPrefix + "state_CloseConnection");
    return refusedEnd();
}
