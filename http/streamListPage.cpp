/*
 * Builds two HTML pages as strings, the list of streams with a connected source and one stream's
 * song history, and sends them. The handlers at the end copy the stream data through
 * streamSnapshot first, and the body functions format only what they are given. The list handler
 * may answer with a redirect instead, when the server-wide setting hides the page or when exactly
 * one stream is connected.
 */
#include "http/streamListPage.h"

#include <cstdio>

#include "base/serviceUtil.h"
#include "base/stringUtil.h"
#include "base/xmlEscape.h"
#include "http/protocol_HTTPStyle.h"
#include "http/streamSnapshot.h"
#include "http/urlRouting.h"

namespace streamListPage {

namespace {
// Stops after the Content-Type line without a blank line, so the header block is still open when
// it is handed to httpReply.
const char pageHead[] = "HTTP/1.1 200 OK\r\nContent-Type:text/html;charset=utf-8\r\n";
std::string decimal(long n) { return stringUtil::tos(n); }
}  // namespace

uniString::utf8 contentTypeLabel(const uniString::utf8& contentType) {
    static const struct { const char* type; const char* label; } labels[] = {
        {"audio/mpeg", "MP3"},        {"audio/aacp", "HE-AAC"}, {"audio/ogg", "OGG Vorbis"},
        {"application/ogg", "OGG Vorbis"}, {"video/vzx", "VZX"},    {"", "unknown"},
    };
    // Escaping comes before the look-up so that the fallback can be returned as it stands. The
    // types in the table hold no character that XML escaping changes, so they still match. The
    // match is on the whole text: a type with parameters after it is returned in full.
    const uniString::utf8 escaped = escapeXML(contentType);
    for (const auto& l : labels)
        if (escaped == l.type) return l.label;
    return escaped;
}

// Writes the rows in the order given. The heading counts these rows, so a stream the caller
// skipped is missing from the number too.
uniString::utf8 listBody(const std::vector<row>& rows) {
    uniString::utf8 out = publicPages::streamListFrame();
    out += "<br><table cellpadding=\"5\" cellspacing=\"0\" border=\"0\" width=\"100%\"><tr><td class=\"tsp\" "
           "colspan=\"2\" align=\"center\">Available Streams: " +
           decimal(static_cast<long>(rows.size())) +
           "</td></tr></table><br><table cellpadding=\"5\" cellspacing=\"0\" border=\"0\" width=\"100%\">";
    for (const row& r : rows) {
        const std::string n = decimal(static_cast<long>(r.streamId));
        out += "<tr><td colspan=\"2\" align=\"center\" class=\"tnl\"><a href=\"index.html?sid=" + n + "\" title=\"";
        out += contentTypeLabel(r.contentType);
        out += " @ " + decimal(r.bitrate) + " kbps\">Stream #" + n + "</a> <a href=\"admin.cgi?sid=" + n +
               "\">(Admin Login)</a>";
        // The listen link depends on the client's admission check, while the admin link above is
        // written for every row.
        if (r.listen) out += " <a href=\"listen.pls?sid=" + n + "\">" + publicPages::listenIcon() + "</a>";
        out += "</td></tr>";
    }
    // Every row closed its own "</tr>"; browsers ignore this stray one.
    out += "</tr></table></body></html>";
    return out;
}

uniString::utf8 localTimeOfDay(time_t when) {
    // localtime_r fills this local struct, so threads formatting pages at once do not share the
    // static buffer that localtime uses.
    struct tm t {};
    if (!localtime_r(&when, &t)) return "00:00:00";
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", t.tm_hour, t.tm_min, t.tm_sec);
    return buf;
}

uniString::utf8 recentlyPlayedBody(const streamInfo& info, const publicPages::navigation& nav) {
    uniString::utf8 out = publicPages::pageFrame("Recently Played", nav);
    out += "<table border=\"0\" cellpadding=\"2\" cellspacing=\"2\"><tr><td><b>Played @</b></td><td><b>Song "
           "Title</b></td></tr>";
    if (info.songHistory.empty()) out += "<tr><td>No Songs Played</td></tr>";
    // Marks the first entry only, so the label is right only while songHistory is ordered newest
    // first.
    bool newest = true;
    for (const auto& e : info.songHistory) {
        // The title cell is left open, as browsers render it.
        out += "<tr><td>" + localTimeOfDay(e.when) + "</td><td>" + escapeXML(e.title);
        if (newest) out += "<td style=\"padding: 0 10px;\"><b>Current Song</b></td>";
        newest = false;
        out += "</tr>";
    }
    out += "</table><br></body></html>";
    return out;
}

}  // namespace streamListPage

// singleStream asks for the list even when one stream is connected. The index route passes true
// when the request carried the stream number 0; without it, the redirect below would send
// "/index.html" back to itself.
void protocol_HTTPStyle::sendStreamList(timeSliceResult& result, bool singleStream) {
    // ID 0 selects the server-wide setting, and false marks this as a content page, so "all" hides
    // the list but "stats" does not.
    if (urlRouting::hidesPage(0, false)) {
        redirectToIndex(0, true, false, result);
        return;
    }
    std::vector<streamListPage::row> rows;
    // Kept apart from rows.size(): with streams 1 and 2 connected and 2 hidden, this is 2 while
    // rows holds one entry, so the list is sent and no redirect happens.
    size_t connected = 0;
    for (const auto& entry : streamData::getStreamIDs()) {
        const size_t id = entry.first;
        const streamSnapshot s(id);
        if (!s.extra.sourceIsConnected) continue;
        ++connected;
        // A stream whose own page is hidden is not listed either.
        if (urlRouting::hidesPage(id, false)) continue;
        rows.push_back({id, s.info.contentType, s.info.bitrate, isClientAllowed(id, false)});
    }
    // Counted with the hidden ones: "/index.html" sends a single stream's
    // listener to its page, and only when that is the only stream at all.
    if (connected == 1 && !singleStream) {
        sendMessageAndClose(redirect("/index.html", m_request.gzipAccepted()), result);
        return;
    }
    sendMessageAndClose(
        httpReply(streamListPage::pageHead, streamListPage::listBody(rows), m_request.gzipAccepted()), result);
}

// Makes no hide check of its own; the "/played.html" route decides that before calling here.
void protocol_HTTPStyle::sendPlayedHTML(size_t streamId, timeSliceResult& result) {
    const streamSnapshot s(streamId);
    sendMessageAndClose(httpReply(streamListPage::pageHead,
                                      streamListPage::recentlyPlayedBody(s.info, pageNavigation(streamId)),
                                      m_request.gzipAccepted()),
                        result);
}
