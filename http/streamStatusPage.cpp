/*
 * Builds and sends the status page of one stream. sendStreamStatus checks the hide setting and
 * gathers navigation, figures, description and options into one input; body then formats that
 * input alone, with the full table when a source is connected and a short notice when none is. The
 * stream's text fields go through escapeXML, urlEncode or urlLink on their way into the markup,
 * and any added field needs the same treatment.
 */
#include "http/streamStatusPage.h"

#include "base/serviceUtil.h"
#include "base/stringUtil.h"
#include "base/urlUtils.h"
#include "base/xmlEscape.h"
#include "config/config.h"
#include "http/protocol_HTTPStyle.h"
#include "http/statsDocument.h"
#include "http/streamSnapshot.h"
#include "http/urlRouting.h"

namespace streamStatusPage {

namespace {

std::string decimal(long n) { return stringUtil::tos(n); }

// The cell is inserted as finished markup, because some callers pass links; plain text must be
// escaped before it gets here.
uniString::utf8 row(const char* label, const uniString::utf8& cell) {
    uniString::utf8 out("<tr><td valign=\"top\">");
    out += label;
    out += ": </td><td><b>";
    out += cell;
    out += "</b></td></tr>";
    return out;
}

// The server's listing state, as the word after "up and " and its note.
uniString::utf8 listingText(const input& in) {
    // The order of the tests matters: a private stream returns before any Directory state is
    // looked at, and a nonzero ypStatus wins over any error code. Codes other than -1 and 505, 0
    // included, end in the waiting text.
    if (!in.info.isPublic) return "private";
    if (in.extra.ypStatus != 0) return "public";
    if (in.extra.ypErrorCode == -1)
        return "unable to connect to the Directory.<br>Listeners are allowed and the server will act like it is "
               "private.";
    if (in.extra.ypErrorCode == 505)
        return "received a Directory maintenance notification.<br>Listeners are allowed to connect and the server "
               "will act like it is private.";
    return "waiting on a Directory response.";
}

// An empty value and the field's placeholder both count as not set, and the caller then leaves the
// row out.
bool present(const uniString::utf8& value, const char* placeholder) {
    return !value.empty() && value != placeholder;
}

// body uses this only without a connected source, so a moved stream whose source is still
// connected gets the status table and no moved notice.
uniString::utf8 downBox(const input& in) {
    uniString::utf8 out(
        "<br><table cellpadding=\"2\" cellspacing=\"0\" border=\"0\" align=\"center\"><tr><td valign=\"top\" "
        "width=\"120\" valign=\"top\">Stream Status: </td><td><b>");
    if (!in.movedUrl.empty())
        out += "Stream has been moved to " + urlLink(in.movedUrl, false);
    else
        out += "Stream is currently down.<br>There is no source connected or no stream is configured for stream #" +
               decimal(static_cast<long>(in.nav.streamId));
    out += "</b></td></tr></table>";
    return out;
}

uniString::utf8 statusTable(const input& in) {
    const streamInfo& i = in.info;
    const std::string s = decimal(static_cast<long>(in.nav.streamId));
    // maxUsers can be zero or negative, and both are passed as 0. A direct cast would turn -1 into
    // the largest size_t and so into an enormous limit.
    const size_t limit = statsDocument::listenerLimit(i.maxUsers > 0 ? static_cast<size_t>(i.maxUsers) : 0,
                                                      in.serverMaxUser);

    uniString::utf8 out(
        "<br><table cellpadding=\"2\" cellspacing=\"0\" border=\"0\" align=\"center\"><tr><td width=\"120\" "
        "valign=\"top\">Server Status: </td><td><b>Server is currently up and ");
    out += listingText(in);
    out += "</b></td></tr><tr><td valign=\"top\">Stream Status: </td><td><b>Stream is up at " + decimal(i.bitrate) +
           " kbps with " + decimal(in.figures.listeners) + " of " + decimal(static_cast<long>(limit)) + " listeners";
    // The unique count appears only when it differs: 5 listeners with 3 unique add " (3 unique)",
    // while 5 with 5 add nothing.
    if (in.figures.unique != in.figures.listeners) out += " (" + decimal(in.figures.unique) + " unique)";
    out += "</b></td></tr>";

    if (in.figures.peak != 0) out += row("Listener Peak", decimal(in.figures.peak));
    // The text itself decides about the row: when durationText returns nothing, the row is left
    // out.
    const uniString::utf8 average = durationText(in.figures.averageTime);
    if (!average.empty()) out += row("Average Listen Time", average);

    // The visible name is cut to printable text first and escaped second. The Directory link below
    // encodes the unaltered i.name instead, so its query carries the name as the stream holds it.
    uniString::utf8 name = escapeXML(stringUtil::printableText(i.name));
    // The same condition makes listingText say "public"; change both together, or the link and the
    // status line will disagree.
    if (i.isPublic && in.extra.ypStatus != 0)
        name = uniString::utf8("<a target=\"_blank\" href=\"") + publicPages::directoryListingAddress +
               urlUtils::urlEncode(i.name.toStdString()) + "\">" + name + "</a>";
    out += row("Stream Name", name);
    // Shows the full type, such as "audio/mpeg", where the stream list shows the short label
    // "MP3".
    out += row("Content Type", i.contentType.empty() ? uniString::utf8("unknown") : escapeXML(i.contentType));
    out += row("Stream Genre", escapeXML(i.genre));
    out += row("Stream URL", urlLink(i.url, false));

    // This field has two placeholders and present takes only one, so "N/A" is tested separately.
    if (present(i.icq, "0") && i.icq != "N/A")
        out += row("Stream ICQ", uniString::utf8("<a href=\"") + publicPages::icqContactAddress +
                                     urlUtils::urlEncode(i.icq.toStdString()) + "\">" + escapeXML(i.icq) + "</a>");
    if (present(i.xmv, "N/A"))
        out += row("Stream XMV", "<a href=\"xmv:goim?screenname=" + uniString::utf8(urlUtils::urlEncode(
                                                                         i.xmv.toStdString())) +
                                     "\">" + escapeXML(i.xmv) + "</a>");
    if (present(i.irc, "N/A")) {
        // Only a value that is an irc: address becomes a link; one that
        // merely contains it could carry any other scheme in front.
        if (i.irc.startsWith("irc://"))
            out += row("Stream IRC",
                       "<a href=\"" + escapeXML(i.irc) + "\">" + escapeXML(i.irc.substr(6)) + "</a>");
        else
            out += row("Stream IRC", escapeXML(i.irc));
    }
    // The link is relative and carries the stream ID, so the song page it opens is about this
    // stream and not a default one.
    if (!i.currentTitle.empty())
        out += row("Current Song", "<a href=\"currentsong?sid=" + uniString::utf8(s) + "\">" +
                                       escapeXML(i.currentTitle) + "</a>");
    if (!i.comingSoon.empty())
        out += row("Next Song",
                   "<a href=\"nextsong?sid=" + uniString::utf8(s) + "\">" + escapeXML(i.comingSoon) + "</a>");
    out += "</table>";
    return out;
}

}  // namespace

uniString::utf8 body(const input& in) {
    uniString::utf8 out = publicPages::pageFrame("Stream Status", in.nav);
    out += "<br><table cellpadding=\"5\" cellspacing=\"0\" border=\"0\" width=\"100%\"><tr><td class=\"tsp\" "
           "colspan=\"2\" align=\"center\">Current Stream Information</td></tr></table>";
    // Both functions close the table they open, so only the body and html elements are left to
    // close afterwards.
    out += in.extra.sourceIsConnected ? statusTable(in) : downBox(in);
    out += "</body></html>";
    return out;
}

}  // namespace streamStatusPage

// Shared with the recently played page. Any nonzero history setting turns songHistory on, and
// listen holds the admission result for the client of this request, so the value must not be
// reused for another client.
publicPages::navigation protocol_HTTPStyle::pageNavigation(size_t streamId) {
    publicPages::navigation nav;
    nav.streamId = streamId;
    nav.songHistory = gOptions.getStreamSongHistory(streamId) != 0;
    nav.listen = isClientAllowed(streamId, false);
    return nav;
}

void protocol_HTTPStyle::sendStreamStatus(size_t streamId, timeSliceResult& result) {
    // Checked before anything is read. As a content page it is hidden by "all" but stays visible
    // under "stats".
    if (urlRouting::hidesPage(streamId, false)) {
        redirectToIndex(streamId, false, false, result);
        return;
    }
    streamStatusPage::input in;
    in.nav = pageNavigation(streamId);
    in.figures = stats::getStats(streamId, false);
    // Taken in a separate step after the figures, so the listener count and the source state can
    // come from slightly different moments.
    const streamSnapshot s(streamId);
    in.info = s.info;
    in.extra = s.extra;
    in.movedUrl = gOptions.streammovedurl(streamId);
    in.serverMaxUser = gOptions.maxuser();
    sendMessageAndClose(httpReply("HTTP/1.1 200 OK\r\nContent-Type:text/html;charset=utf-8\r\n",
                                      streamStatusPage::body(in), m_request.gzipAccepted()),
                        result);
}
