/*
 * Pumps a v1 relay connection into a stream, separating the audio from the metadata blocks mixed
 * into it. state_Initial() checks the reply headers against the lost source and the bitrate limit,
 * then either creates the stream or moves to state_CloseConnection(). After that
 * state_GetStreamData() reads, and takeInput() passes the buffered bytes to consume(), which
 * writes audio to the stream and collects metadata for metadataBlockDone(). m_metaLeft and
 * m_bytesSinceMeta hold the position in the framing, so a read may end at any byte.
 */
#include "relay/protocol_relay_marovia.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/stringUtil.h"
#include "protocols/protocol_tsrn2Source.h"
#include "server/bandwidth.h"

using uniString::utf8;

namespace {

utf8 dec(long long v) { return utf8(stringUtil::tos(v)); }

// strtol base 10, saturated to int; 0 without digits.
long long readDecimal(const utf8& text) { return std::strtoll(text.c_str(), nullptr, 10); }

// Finds the text between key and the next "';". In "StreamTitle='A - B';" the key "itle='" gives
// the value "A - B" and an end of 20. A quote not followed by ";" stays part of the value. On
// false, end tells the two cases apart: npos means the key was there but its value was not closed,
// while a missing key leaves end untouched, so callers set it to 0 first.
bool valueAfter(const utf8& text, const char* key, utf8& value, size_t& end) {
    const size_t at = text.find(key);
    if (at == utf8::npos) return false;
    const size_t start = at + std::string(key).size();
    const size_t stop = text.find("';", start);
    if (stop == utf8::npos) {
        end = utf8::npos;
        return false;
    }
    value = text.substr(start, stop - start);
    end = stop + 2;
    return true;
}

}  // namespace

// ---------------------------------------------------------------- rules

utf8 protocol_relay_marovia::normaliseContentType(const utf8& type) {
    // Types are compared as exact strings in state_Initial(), so different names for one format
    // must become one here. A missing type counts as MP3. Running a result through again does not
    // change it.
    if (type.empty() || type == "mp3" || type == "audio/mp3") return "audio/mpeg";
    if (type == "audio/aac") return "audio/aacp";
    return type;
}

// The URL is searched for only behind the title's end, so a "mUrl='" inside the title is not
// mistaken for it. A missing key is no error; badParts counts only values that were opened and not
// closed, so it is at most 2.
protocol_relay_marovia::titleAndUrl protocol_relay_marovia::parseMetadata(const utf8& text) {
    titleAndUrl out;
    utf8 rest = text;
    size_t end = 0;
    if (valueAfter(rest, "itle='", out.title, end)) {
        out.hasTitle = true;
        rest = rest.substr(end);
    } else if (end == utf8::npos) {
        ++out.badParts;
    }
    end = 0;
    if (valueAfter(rest, "mUrl='", out.url, end))
        out.hasUrl = true;
    else if (end == utf8::npos)
        ++out.badParts;
    return out;
}

utf8 protocol_relay_marovia::metadataForLog(const utf8& text) {
    // Metadata comes in 16-byte units padded with zero bytes; the padding is dropped so that it
    // does not fill the log line.
    size_t n = text.size();
    while (n > 0 && text[n - 1] == 0) --n;
    return protocol_tsrn2Source::forLog(text.data(), n);
}

// ---------------------------------------------------------------- object

protocol_relay_marovia::protocol_relay_marovia(relayHandOff&& h)
    : relayPump(std::move(h), 1, bandwidth::RELAY_V1_RECV), m_state(&protocol_relay_marovia::state_Initial) {
    debugLog(m_logPrefix + "protocol_relay_marovia");
}

protocol_relay_marovia::~protocol_relay_marovia() {
    debugLog(m_logPrefix + "~protocol_relay_marovia");
    cleanup();
}

bool protocol_relay_marovia::debugOn() const { return gOptions.relaymaroviadebug(); }

// The header counts in thousands, the result in bits per second: "128" gives 128000. A missing
// header or one without digits gives 0.
int protocol_relay_marovia::lostBitrateForSuccessor() const {
    return static_cast<int>(std::clamp<long long>(readDecimal(header("icy-br")) * 1000, INT_MIN, INT_MAX));
}

utf8 protocol_relay_marovia::contentTypeForSuccessor() const { return normaliseContentType(header("content-type")); }

// Keeps only the part before the first "<BR>"; a missing header leaves the agent as it was.
// m_stream is used unchecked, so a stream must be attached before this is called.
void protocol_relay_marovia::setSourceAgentFromHeader(const char* key) {
    utf8 value = header(key);
    if (value.empty()) return;
    const size_t br = value.find("<BR>");
    if (br != utf8::npos) value = value.substr(0, br);
    m_stream->setSourceAgent(value, false);
}

// ---------------------------------------------------------------- states

runnable::timeSliceResult protocol_relay_marovia::state_Initial() {
    debugLog(m_logPrefix + "state_Initial");
    m_idle.renew();
    const long long interval = readDecimal(header("icy-metaint"));
    // A negative interval would make every read size negative.
    if (interval < 0 || interval > INT_MAX)
        throwRuntimeError(m_logPrefix + "Bad icy-metaint header [" + protocol_tsrn2Source::forLog(header("icy-metaint")) +
                          "]");
    // Without an icy-metaint header this is 0, and consume() then treats every byte as audio.
    m_metaInterval = static_cast<int>(interval);
    m_bytesSinceMeta = 0;

    const utf8 type = normaliseContentType(header("content-type"));
    // Written back because createStreamV1() below receives m_headers, so the stream gets the same
    // type that was checked here.
    m_headers["content-type"] = type;
    const utf8 shownType = protocol_tsrn2Source::forLog(type);
    timeSliceResult refused;
    // Asks for another slice, so that state_CloseConnection() gets its turn after a refusal.
    refused.runAgain();
    if (m_backup && !m_lostContentType.empty() && !(m_lostContentType == type)) {
        logLine(ZYN_logger::makeErrorMessage, m_logPrefix +
                                                  "Backup source rejected. The content type does not match the "
                                                  "original stream source - detected `" +
                                                  shownType + "' instead of `" + m_lostContentType + "'.");
        m_state = &protocol_relay_marovia::state_CloseConnection;
        return refused;
    }
    const int bitrate = lostBitrateForSuccessor();
    // A lost bitrate of 0 means there is nothing to compare with. With 128000 lost, a backup that
    // sends "icy-br: 64" comes to 64000 and is refused.
    if (m_backup && m_lostBitrate > 0 && m_lostBitrate != bitrate) {
        logLine(ZYN_logger::makeErrorMessage, m_logPrefix +
                                                  "Backup source rejected. The bitrate does not match the original "
                                                  "stream source - detected " +
                                                  dec(bitrate) + "bps instead of " + dec(m_lostBitrate) + "bps.");
        m_state = &protocol_relay_marovia::state_CloseConnection;
        return refused;
    }
    // Applies to relay and backup alike; a limit of 0 or less switches the check off.
    const int limit = bitrateLimit();
    if (limit > 0 && bitrate > limit) {
        logLine(ZYN_logger::makeErrorMessage, m_logPrefix + (m_backup ? "Backup" : "Relay") +
                                                  " source rejected. Only bitrates up to " + dec(limit) +
                                                  "bps are allowed - detected " + dec(bitrate) + "bps.");
        m_state = &protocol_relay_marovia::state_CloseConnection;
        return refused;
    }
    const size_t sid = m_streamConfig.streamID;
    const bool publicRelay =
        gOptions.streamallowpublicrelay_set(sid) ? gOptions.streamallowpublicrelay(sid) : gOptions.allowpublicrelay();
    // Replaces whatever the source sent: the stream's own setting decides if there is one,
    // otherwise the server-wide one. It must be set before the headers go to createStreamV1().
    m_headers["icy-pub"] = publicRelay ? "1" : "0";

    // Identifies this pump as the stream's writer: consume() hands m_token in with each write, and
    // a refused write means that another source has taken over.
    streamData::writerToken token = 0;
    streamData* s = streamData::createStreamV1(
        m_logPrefix, sid, utf8(), directoryKey(), m_headers, m_streamConfig.relayUrl.server,
        m_streamConfig.relayUrl.port, publicUrl(), m_streamConfig.relayUrl.url, m_streamConfig.backupUrl.url,
        static_cast<int>(std::min<size_t>(m_streamConfig.maxStreamUser, INT_MAX)), m_streamConfig.maxStreamBitrate,
        m_streamConfig.allowPublicRelay, m_backup, token);
    attached(s, token, bitrate);
    m_state = &protocol_relay_marovia::state_GetStreamData;
    timeSliceResult r;
    r.runAgain();
    return r;
}

runnable::timeSliceResult protocol_relay_marovia::state_GetStreamData() {
    return readAndTake(receiveSize);
}

bool protocol_relay_marovia::takeInput(timeSliceResult& result) {
    if (consume()) return false;
    result = timeSliceResult::finished();  // the stream refused a write: taken over
    return true;
}

// Each pass handles one piece: audio up to the interval, the length byte, or metadata. With an
// interval of 8192, a buffer of 10000 bytes gives 8192 audio bytes, a length byte of 2, 32 bytes
// of metadata and 1775 more of audio. A negative m_metaLeft means that no metadata block is open.
// On a refused write m_inPos stays at the refused bytes.
bool protocol_relay_marovia::consume() {
    while (m_inPos < m_in.size()) {
        const uint8_t* p = m_in.data() + m_inPos;
        const size_t n = m_in.size() - m_inPos;
        if (m_metaLeft < 0 && (m_metaInterval == 0 || m_bytesSinceMeta < m_metaInterval)) {
            const size_t take =
                m_metaInterval == 0 ? n : std::min(n, static_cast<size_t>(m_metaInterval - m_bytesSinceMeta));
            if (!m_stream->writeV1Source(p, static_cast<int>(take), m_token)) return false;
            audioTaken();
            m_bytesSinceMeta += static_cast<int>(take);
            m_inPos += take;
        } else if (m_metaLeft < 0) {
            // The length byte: 16-byte units.
            m_metaLeft = p[0] * 16;
            // One length byte announces at most 255 * 16 = 4080 bytes, which bounds m_metaText.
            m_metaText.clear();
            ++m_inPos;
            // An empty block has no bytes to wait for, so it is closed at once and the next byte
            // is audio again.
            if (m_metaLeft == 0) metadataBlockDone();
        } else {
            const size_t take = std::min(n, static_cast<size_t>(m_metaLeft));
            m_metaText.append(p, take);
            m_metaLeft -= static_cast<int>(take);
            m_inPos += take;
            if (m_metaLeft == 0) metadataBlockDone();
        }
    }
    return true;
}

// An empty block leaves the current title alone. The counters are reset in either case, or
// consume() would not return to audio.
void protocol_relay_marovia::metadataBlockDone() {
    if (!m_metaText.empty()) {
        const titleAndUrl t = parseMetadata(m_metaText);
        // A lambda, so the log text is built only if peerLine() calls for it.
        const auto bad = [&] { return m_logPrefix + "Bad metadata string [" + metadataForLog(m_metaText) + "]"; };
        for (int i = 0; i < t.badParts; ++i) peerLine(m_badMetadataLine, ZYN_logger::makeErrorMessage, bad);
        // One part is enough for an update; the missing one is passed as an empty text. A block
        // with neither gets a log line instead.
        if (t.hasTitle || t.hasUrl)
            m_stream->updateSongTitle(t.title, t.url);
        else
            peerLine(m_badMetadataLine, ZYN_logger::makeErrorMessage, bad);
    }
    m_metaText.clear();
    m_metaLeft = -1;
    m_bytesSinceMeta = 0;
}

// Entered from the refusals in state_Initial(), which all come before createStreamV1(), so this
// pump has not created a stream at this point.
runnable::timeSliceResult protocol_relay_marovia::state_CloseConnection() {
    debugLog(m_logPrefix + "state_CloseConnection");
    return refusedEnd();
}
