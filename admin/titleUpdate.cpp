// Mode updinfo: a broadcasting tool or script sets the title, song URL and DJ
// of a stream with one request, and is told whether it took.

#include <memory>

#include "admin/adminInput.h"
#include "admin/protocol_admincgi.h"
#include "base/logSafe.h"
#include "base/logger.h"
#include "base/stringUtil.h"
#include "base/xmlNode.h"
#include "server/streamData.h"

using result_t = runnable::timeSliceResult;
using uniString::utf8;

namespace {

const char* const updatedReply = "HTTP/1.1 200 OK\r\nContent-Type:text/plain\r\nConnection:close\r\nContent-Length:0\r\n\r\n";
// Without a length, the end of this reply is marked by the connection closing.
const char* const noStreamReply = "HTTP/1.1 404 Not Found\r\nConnection:close\r\n\r\n";
const char* const badXmlReply = "HTTP/1.1 400 Bad Request\r\nConnection:close\r\n\r\n";

void info(const utf8& text) { gLogger.log(ZYN_logger::makeLogMessage(text)); }
void error(const utf8& text) { gLogger.log(ZYN_logger::makeErrorMessage(text)); }

// A null root counts as a failure just as an exception does. The tree is built only for this test
// and freed on return.
bool wellFormed(const utf8& document) {
    try {
        std::unique_ptr<xmlNode> root(xmlNode::parse(document));
        return root != nullptr;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

// Cleans the three fields into members, then takes one of two paths: a song holding an XML
// declaration goes out as v2 metadata, anything else as a plain title, URL and DJ. Each path sends
// one reply and returns.
void protocol_admincgi::updateTitle(size_t sid, result_t& result) {
    m_updateStreamId = sid;
    m_updateSong = adminInput::cleanTitleText(m_request.queryValue("song"));
    m_updateUrl = adminInput::cleanTitleText(m_request.queryValue("url"));
    m_updateDJ = adminInput::cleanTitleText(m_request.queryValue("dj"));
    const utf8 id = stringUtil::tos(static_cast<unsigned long>(sid));
    utf8 agent = m_request.header("user-agent");
    if (agent.empty()) agent = "Legacy / Unknown";

    // The marker counts wherever it stands in the song text. On this path the url and dj fields
    // are not applied.
    if (m_updateSong.find("<?xml ") != utf8::npos) {
        if (!wellFormed(m_updateSong)) {
            // Broadcast, it would give every v2 listener a document that does not parse.
            error("[ADMINCGI] XML title update rejected - not well-formed");
            sendMessageAndClose(badXmlReply, result);
            return;
        }
        info("[ADMINCGI] XML title update [" + logSafe(m_updateSong) + "]");
        streamData* stream = streamData::accessStream(sid);
        if (!stream) {
            error("[ADMINCGI] Title rejected. Stream does not exist");
            sendMessageAndClose(noStreamReply, result);
            return;
        }
        stream->setSourceAgent(agent, false);
        // The cleaned document goes out as its bytes alone, with no terminating zero added.
        stream->addV2Metadata(0x3902, std::vector<uint8_t>(m_updateSong.begin(), m_updateSong.end()));
        // Pairs with the successful accessStream above; the pointer is not used after this call. A
        // path that got null has nothing to pair and skips it.
        streamData::streamClientLost("[ADMINCGI] ", stream);
        sendMessageAndClose(updatedReply, result);
        return;
    }

    // An empty field only skips its log line; the empty value is still passed to the stream below.
    if (!m_updateSong.empty()) info("[ADMINCGI] Title update for stream #" + id + " [" + logSafe(m_updateSong) + "]");
    if (!m_updateUrl.empty()) info("[ADMINCGI] Song url update for stream #" + id + " [" + logSafe(m_updateUrl) + "]");
    if (!m_updateDJ.empty()) info("[ADMINCGI] DJ update for stream #" + id + " [" + logSafe(m_updateDJ) + "]");
    streamData* stream = streamData::accessStream(sid);
    // The log lines above come before this test, so a request for an absent stream logs its fields
    // and then the rejection.
    if (!stream) {
        error("[ADMINCGI] Metadata update rejected as stream #" + id + " does not exist");
        sendMessageAndClose(noStreamReply, result);
        return;
    }
    stream->setSourceAgent(agent, false);
    stream->updateSongTitle(m_updateSong, m_updateUrl);
    stream->setStreamDJ(m_updateDJ);
    streamData::streamClientLost("[ADMINCGI] ", stream);
    sendMessageAndClose(updatedReply, result);
}
