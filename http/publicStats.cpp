// "/stats" and "/statistics": the public statistics documents.

#include <utility>

#include "base/jsonp.h"
#include "base/serviceUtil.h"
#include "config/config.h"
#include "http/protocol_HTTPStyle.h"
#include "http/statsDocument.h"
#include "http/statsSnapshot.h"

using uniString::utf8;

namespace {

// The document of either form; nothing of it is kept.
utf8 statsBody(size_t streamId, bool allStreams, const utf8& streamPath, bool showSource, bool json) {
    // Taken ahead of the branch because all four documents, one stream or all streams in XML or
    // JSON, include the server's part.
    const statsServerSnapshot server = statsSnapshot::takeServer();
    // On this branch streamId and streamPath are not used.
    if (allStreams) {
        // Streams hidden on their own show only to the same password.
        const statsAllStreamsSnapshot all = statsSnapshot::takeAllStreams(showSource, showSource);
        return json ? statsDocument::allStreamsJSON(all, server, showSource)
                    : statsDocument::allStreamsXML(all, server, showSource);
    }
    statsStreamSnapshot s = statsSnapshot::takeStream(streamId, gOptions.getStreamConfigs(true), showSource);
    // The snapshot call is given the stream's id but not its path, so the path has to be filled in
    // before the document is rendered.
    s.streamPath = streamPath;
    return json ? statsDocument::streamJSON(s, server, showSource) : statsDocument::streamXML(s, server, showSource);
}

}  // namespace

// Shares statsBody with the JSON reply, so both formats follow the same rules on what showSource
// reveals. The two differ in the content type, the final json argument and the callback wrapping.
void protocol_HTTPStyle::sendStatsXML(size_t streamId, bool allStreams, const utf8& streamPath, bool showSource,
                                      timeSliceResult& result) {
    // The flag test becomes a plain bool telling httpReply whether this client takes gzip.
    sendMessageAndClose(httpReply(statsDocument::replyHead(statsDocument::xmlContentType),
                                  statsBody(streamId, allStreams, streamPath, showSource, false),
                                  (m_request.flags & httpRequestInfo::acceptsGzip) != 0),
                        result);
}

void protocol_HTTPStyle::sendStatsJSON(size_t streamId, bool allStreams, const utf8& streamPath, bool showSource,
                                       const utf8& callback, timeSliceResult& result) {
    // The document is finished first, because jsonpWrap has to put the callback around the whole
    // text; compression is left to httpReply, after the wrapping.
    const utf8 body = statsBody(streamId, allStreams, streamPath, showSource, true);
    sendMessageAndClose(httpReply(statsDocument::replyHead(statsDocument::jsonContentType), jsonpWrap(callback, body),
                                  (m_request.flags & httpRequestInfo::acceptsGzip) != 0),
                        result);
}
