/*
 * Copies a stream's image under its lock and builds the HTTP reply from that copy, so the lock is
 * not held while the reply is built or sent. sendArtwork joins the two steps and closes the
 * connection afterwards.
 */
#include "http/artwork.h"

#include <mutex>

#include "base/serviceUtil.h"
#include "http/protocol_HTTPStyle.h"
#include "server/streamData.h"

namespace artwork {

image copy(size_t streamId, bool playing) {
    image art;
    streamData* stream = streamData::accessStream(streamId);
    if (!stream) return art;
    {
        std::lock_guard<std::mutex> g(stream->streamLock);
        art.bytes = playing ? stream->playingArtworkData : stream->streamArtworkData;
        art.kind = playing ? stream->playingArtworkType : stream->streamArtworkType;
    }
    // Pairs with the successful accessStream above and comes after the guard's scope, so the
    // stream's mutex is already unlocked when the stream is given back.
    streamData::streamClientLost("", stream);
    return art;
}

const char* contentType(int kind) {
    static const char* const types[] = {"image/jpeg", "image/png", "image/bmp", "image/gif"};
    return kind >= 0 && kind < 4 ? types[kind] : "application/octet-stream";
}

uniString::utf8 reply(const image& art) {
    uniString::utf8 out("HTTP/1.1 200 OK\r\n");
    if (!art.bytes.empty()) {
        out += "Content-Type:";
        out += contentType(art.kind);
        out += "\r\nX-Content-Type-Options:nosniff\r\n";
    }
    return httpReply(out, uniString::utf8(art.bytes.data(), art.bytes.size()), false);
}

}  // namespace artwork

void protocol_HTTPStyle::sendArtwork(size_t streamId, bool playing, timeSliceResult& result) {
    sendMessageAndClose(artwork::reply(artwork::copy(streamId, playing)), result);
}
