/*
 * Builds the whole artwork reply in memory: the image is copied out under the stream's lock, then
 * headers and body are assembled from the copy with no lock held.
 */
#include "server/artworkReply.h"

#include <mutex>
#include <vector>

#include "base/stringUtil.h"
#include "server/streamData.h"

const char* artworkContentType(int kind) {
    static const char* const types[] = {"image/jpeg", "image/png", "image/bmp", "image/gif"};
    // The range is tested before the table is indexed, so -1 or 4 gives the opaque type instead of
    // a read outside the array.
    return kind >= 0 && kind < 4 ? types[kind] : "application/octet-stream";
}

uniString::utf8 artworkReply(size_t streamID, bool playing) {
    std::vector<uint8_t> bytes;
    int kind = 0;
    if (streamData* s = streamData::accessStream(streamID)) {
        {
            std::lock_guard<std::mutex> g(s->streamLock);
            bytes = playing ? s->playingArtworkData : s->streamArtworkData;
            kind = playing ? s->playingArtworkType : s->streamArtworkType;
        }
        // Comes after the inner scope, so the guard has unlocked streamLock before the stream is
        // let go.
        streamData::streamClientLost("[ADMINCGI] ", s);
    }
    uniString::utf8 reply("HTTP/1.1 200 OK\r\n");
    if (!bytes.empty())
        reply += uniString::utf8("Content-Type:") + artworkContentType(kind) + "\r\n" +
                 "X-Content-Type-Options:nosniff\r\n";
    reply += "Content-Length:" + stringUtil::tos(static_cast<unsigned long>(bytes.size())) + "\r\n\r\n";
    // Appended by length, since image data may hold zero bytes.
    reply.append(bytes.data(), bytes.size());
    return reply;
}
