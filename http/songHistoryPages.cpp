/*
 * Turns a stream's song history, coming songs and current title into complete HTTP replies. Each
 * request writer takes a snapshot of the stream, lets a page builder write the body from that
 * snapshot, and sends the result with a head before the connection closes. Whether the history may
 * be seen and whether a source is connected reach the builders as plain flags, so the decisions
 * stay in the request writers and the builders only format.
 */
#include "http/songHistoryPages.h"

#include "base/serviceUtil.h"
#include "base/jsonp.h"
#include "base/stringUtil.h"
#include "base/xmlEscape.h"
#include "http/protocol_HTTPStyle.h"
#include "http/streamSnapshot.h"

namespace songHistoryPages {

// These heads stop after their last header line, without the blank line that ends a head, because
// httpReply completes them. Code that bypasses httpReply has to add that blank line itself.
const char xmlHead[] = "HTTP/1.1 200 OK\r\nContent-Type:text/xml\r\n";
const char jsonHead[] = "HTTP/1.1 200 OK\r\nContent-Type:application/json;charset=utf-8\r\n";
const char textHead[] = "HTTP/1.1 200 OK\r\nContent-Type:text/plain;charset=utf-8\r\nConnection:close\r\n";

namespace {

// The root element opened here is closed by the last literal of each XML builder, so its name has
// to change in those places too.
const char xmlStart[] = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?><DIROVIZIZIVIV>";

std::string decimal(long long n) { return stringUtil::tos(static_cast<long>(n)); }

}  // namespace

uniString::utf8 playedXML(const streamInfo& info, bool listEntries) {
    uniString::utf8 out(xmlStart);
    out += "<SONGHISTORY>";
    // Without permission the document stays well formed: the SONGHISTORY element is simply empty,
    // and the client gets no error.
    if (listEntries)
        for (const auto& e : info.songHistory) {
            out += "<SONG><PLAYEDAT>" + decimal(e.when) + "</PLAYEDAT><TITLE>";
            out += escapeXML(e.title);
            out += "</TITLE></SONG>";
        }
    out += "</SONGHISTORY></DIROVIZIZIVIV>";
    return out;
}

uniString::utf8 playedJSON(const streamInfo& info, bool listEntries, const uniString::utf8& callback) {
    uniString::utf8 out("[");
    if (listEntries)
        for (const auto& e : info.songHistory) {
            // The array starts as "[", which is size 1, so a larger size means an entry is already
            // there and a comma is due. The first entry gets none.
            if (out.size() > 1) out += ",";
            out += "{\"playedat\":" + decimal(e.when) + ",\"title\":\"";
            out += escapeJSONString(e.title);
            out += "\"}";
        }
    out += "]";
    // Wrapping comes after the closing bracket, so that a callback receives the whole array as one
    // argument.
    return jsonpWrap(callback, out);
}

uniString::utf8 nextSongsXML(const streamInfo& info, bool sourceConnected) {
    uniString::utf8 out(xmlStart);
    out += "<NEXTSONGS>";
    if (sourceConnected)
        for (size_t i = 0; i < info.nextSongs.size(); ++i) {
            // Positions count from 1: index 0 goes out as seq 1.
            out += "<TITLE seq=\"" + decimal(static_cast<long long>(i + 1)) + "\">";
            out += escapeXML(info.nextSongs[i]);
            out += "</TITLE>";
        }
    out += "</NEXTSONGS></DIROVIZIZIVIV>";
    return out;
}

uniString::utf8 nextSongsJSON(const streamInfo& info, bool sourceConnected, const uniString::utf8& callback) {
    uniString::utf8 out("[");
    // The JSON form has no seq value, so a song's place in the array is the only sign of its turn.
    if (sourceConnected)
        for (const auto& title : info.nextSongs) {
            if (out.size() > 1) out += ",";
            out += "{\"title\":\"";
            out += escapeJSONString(title);
            out += "\"}";
        }
    out += "]";
    return jsonpWrap(callback, out);
}

// A which of 0 picks currentTitle and any other value picks comingSoon.
uniString::utf8 currentSongReply(const streamInfo& info, bool sourceConnected, int which, bool gzip) {
    // The extra line break ends the head. With no Content-Length in textHead, its Connection:close
    // tells the client that the empty body ends with the connection.
    if (!sourceConnected) return uniString::utf8(textHead) + "\r\n";
    // The title goes out as stored: a text/plain body is not markup.
    return httpReply(textHead, which == 0 ? info.currentTitle : info.comingSoon, gzip);
}

}  // namespace songHistoryPages

// ---- the request object's writers ----

void protocol_HTTPStyle::sendPlayedXML(size_t streamId, bool authorized, timeSliceResult& result) {
    const streamSnapshot s(streamId);
    // isClientAllowed is asked only when the request is not already authorized. A refused client
    // still gets a 200 reply, with an empty list.
    const bool list = authorized || isClientAllowed(streamId, false);
    sendMessageAndClose(httpReply(songHistoryPages::xmlHead, songHistoryPages::playedXML(s.info, list),
                                      m_request.gzipAccepted()),
                        result);
}

void protocol_HTTPStyle::sendPlayedJSON(size_t streamId, bool authorized, const uniString::utf8& callback,
                                        timeSliceResult& result) {
    const streamSnapshot s(streamId);
    // The same rule as in sendPlayedXML; keep both in step, or one format would show a history
    // that the other hides.
    const bool list = authorized || isClientAllowed(streamId, false);
    sendMessageAndClose(httpReply(songHistoryPages::jsonHead, songHistoryPages::playedJSON(s.info, list, callback),
                                      m_request.gzipAccepted()),
                        result);
}

void protocol_HTTPStyle::sendNextSongsXML(size_t streamId, timeSliceResult& result) {
    // The titles and the source flag come from the same snapshot, and no permission is checked for
    // this list.
    const streamSnapshot s(streamId);
    sendMessageAndClose(httpReply(songHistoryPages::xmlHead,
                                      songHistoryPages::nextSongsXML(s.info, s.extra.sourceIsConnected),
                                      m_request.gzipAccepted()),
                        result);
}

void protocol_HTTPStyle::sendNextSongsJSON(size_t streamId, const uniString::utf8& callback, timeSliceResult& result) {
    const streamSnapshot s(streamId);
    sendMessageAndClose(httpReply(songHistoryPages::jsonHead,
                                      songHistoryPages::nextSongsJSON(s.info, s.extra.sourceIsConnected, callback),
                                      m_request.gzipAccepted()),
                        result);
}

void protocol_HTTPStyle::sendCurrentSong(size_t streamId, int which, timeSliceResult& result) {
    const streamSnapshot s(streamId);
    sendMessageAndClose(songHistoryPages::currentSongReply(s.info, s.extra.sourceIsConnected, which,
                                                          m_request.gzipAccepted()),
                        result);
}
