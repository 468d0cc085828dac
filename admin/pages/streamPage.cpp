// The stream page: listeners, the stream's files and artwork, its directory
// state, its descriptive fields and its source, or why it has none.

#include <ctime>
#include <vector>

#include "admin/directoryClient.h"
#include "admin/pages/adminIcons.h"
#include "admin/pages/adminPageReply.h"
#include "admin/pages/listenerTable.h"
#include "admin/pages/pageTexts.h"
#include "admin/protocol_admincgi.h"
#include "base/serviceUtil.h"
#include "base/stringUtil.h"
#include "base/urlUtils.h"
#include "base/xmlEscape.h"
#include "config/config.h"
#include "config/directoryTrust.h"
#include "server/stats.h"
#include "server/streamData.h"

using utf8 = uniString::utf8;
using result_t = runnable::timeSliceResult;

namespace {

// Left to us.
constexpr const char* icqContactPage = "http://wwp.icq.example/scripts/contact.dll?msgto=";

// What the page reads of the live stream object.
struct liveParts {
    // Stays false when there is no stream object; the other fields then keep their empty defaults.
    bool exists = false;
    // True when the file held by the stream has both raw data and frames; the page then says "from
    // source" whatever the configuration names.
    bool introFromSource = false;
    bool backupFromSource = false;
    // Only the sizes are kept, as the page needs to know no more than whether there is artwork: 0
    // means none.
    size_t streamArtwork = 0;
    size_t playingArtwork = 0;
    utf8 message;
};

// Copies what the page needs while it holds the stream object and then gives the object up, so the
// page is written without the stream or its lock.
liveParts readLive(size_t sid) {
    liveParts p;
    streamData* s = streamData::accessStream(sid);
    if (!s) return p;
    p.exists = true;
    const auto intro = s->introFile.get();
    const auto backup = s->backupFile.get();
    // Both parts must hold something: raw data without frames does not count as a file from the
    // source.
    p.introFromSource = !intro.rawData->empty() && !intro.frames->empty();
    p.backupFromSource = !backup.rawData->empty() && !backup.frames->empty();
    {
        // Artwork and message are read under one hold of the lock, so they belong to the same
        // moment. The inner block frees the lock before the stream is given up below.
        std::lock_guard<std::mutex> g(s->streamLock);
        p.streamArtwork = s->streamArtworkData.size();
        p.playingArtwork = s->playingArtworkData.size();
        p.message = s->info.message;
    }
    // Pairs with accessStream above. A new return between the two would have to make this call as
    // well, and s must not be used after it.
    streamData::streamClientLost("[ADMINCGI] ", s);
    return p;
}

// Cuts at the last forward slash: "logs/main.log" gives "main.log", a path without a slash comes
// back whole, and one that ends in a slash gives an empty name.
utf8 fileName(const utf8& path) {
    const size_t slash = path.rfind("/");
    return slash == utf8::npos ? path : path.substr(slash + 1);
}

// Shows the bare file name and keeps the full path in the tooltip. The path is escaped in both
// places, as one is an attribute and the other is text.
utf8 fileLine(const char* label, const utf8& path) {
    return utf8("&nbsp;") + label + ": <b><div style=\"display:inline;\" title=\"" + escapeXML(path) + "\">" +
           escapeXML(fileName(path)) + "</div></b><br>";
}

// A file supplied by the source hides the configured one, so the configured path shows only when
// the source gave none.
utf8 fileState(bool fromSource, const utf8& configured) {
    if (fromSource) return "from source";
    return configured.empty() ? utf8("empty") : escapeXML(configured);
}

// Label and value go in as markup, since some values are links; plain text must be escaped by the
// caller.
utf8 row(const utf8& label, const utf8& value) {
    return "<tr><td valign=\"top\">" + label + "</td><td><b>" + value + "</b></td></tr>";
}

}  // namespace

// The function adds one before it writes and is called once straight away, so a start of 59 first
// shows the time for 60 seconds and then goes up each second.
utf8 streamUptimeScript(long seconds) {
    utf8 s = adminPage::scriptOpen;
    s += "var is=" + stringUtil::tos(seconds) + ";";
    s += adminPage::timeWordsFunction;
    s += "function counts(){is++;$(\"up2\").innerHTML=\"<b>\"+(is==0?\"Starting...\":time(is))+\"</b>\";}"
         "counts();setInterval(counts,1000);</script>";
    return s;
}

// The tests go from the cause that rules out a listing to the more general ones: a bad authhash is
// reported first, whatever code is stored, then the codes with a text of their own, and last any
// other code as an error. The result is markup and continues the sentence "Server is currently up
// and ".
utf8 streamDirectoryText(const utf8& authhash, int ypStatus, int ypCode) {
    if (!isValidAuthhash(authhash)) {
        utf8 t = utf8("not listed due to an ") + (authhash.empty() ? "empty" : "invalid") +
                 " authhash.<br>Listeners are not allowed until ";
        t += authhash.empty() ? "an authhash has been created.<br><br>To create an authhash you need to go to the <a "
                                "href=\"admin.cgi\">Server Login</a> page.<br><br>"
                              : "the authhash issue is resolved.";
        return t;
    }
    // The page asks for this text only while the listing status is not 1, so a 200 here is shown
    // as still waiting and not as success.
    if (ypCode == 200) return "waiting on a Directory response.";
    if (ypCode == -1)
        return "unable to connect to the Directory.<br>Listeners are allowed and the server will act like it is private.";
    // Made only after 200 and -1 are dealt with, as their texts show no code number.
    const utf8 link = directoryErrorLink(ypCode);
    if (ypCode == 505)
        return "received a Directory maintenance notification: " + link +
               "<br>Listeners will be allowed though the stream will not be listed in the Directory.";
    // Status 2 adds that the failure came during an update, when the stream may already have been
    // in the Directory.
    return "received Directory error code: " + link + "<br>" +
           (ypStatus == 2 ? "during a listing update. The stream may no longer appear." : "") +
           "<br>Check the server log and / or contact the server administrator.";
}

// Gives one of two pages. With refresh set it is a short waiting page that leads back to this one
// without the flag. Otherwise it is the listener table followed by up to two cells side by side:
// the stream's details, left out for a moved stream, and either the source's status or the reason
// there is none.
void protocol_admincgi::sendStreamPage(size_t sid, bool refresh, result_t& result) {
    // Everything read first, then written without a lock.
    std::vector<stats::clientData> records;
    // Fills records and returns the figures in one call; the listener table needs both, the
    // figures to choose its layout and the records for its rows.
    const stats::figures fig = stats::getListeners(sid, records);
    streamInfo info;
    streamData::extraInfo extra;
    streamData::getStreamInfo(sid, info, extra);
    const liveParts live = readLive(sid);
    // One reading of the clock serves the listener durations and the stream uptime, so the times
    // on the page agree with each other.
    const time_t now = ::time(nullptr);
    const utf8 s = adminPage::sidText(sid);
    // True when streamLogMenu says no for this stream; the page then leaves out the names of the
    // log and configuration files.
    const bool ownAdmin = !adminPage::streamLogMenu(sid);

    adminPage::frame f = adminPage::streamFrame("Listeners and Status", sid);
    // This header does the actual reload after 5 seconds. Its target has no refresh flag, so the
    // waiting page does not come round again.
    if (refresh) f.extraHead = adminPage::metaRefresh(5, "admin.cgi?sid=" + s);
    utf8 body = adminPage::frameTop(f);
    const utf8 clickHere = "<a href=\"admin.cgi?sid=" + s + "\">click here.</a>";
    // The connect time is asked for only while a source is connected; without one the uptime stays
    // 0 and is not shown.
    const long uptime = extra.sourceIsConnected ? static_cast<long>(now - streamData::getStreamConnectTime(sid)) : 0;

    if (refresh) {
        body += "<table cellpadding=\"5\" cellspacing=\"0\" border=\"0\" width=\"100%\"><tr><td align=\"center\" "
                "id=\"counter\"><br>Waiting 5 seconds for any configuration changes to take effect.<br>If not "
                "automatically redirected or do not want to wait, " + clickHere + "<br><br></td></tr></table>";
        body += "</body></html>";
        // The script only redraws the text, for 4, 3, 2 and 1; at 0 it leaves the last text
        // standing while the reload happens. The quotes inside the link carry a backslash in the
        // script as well, or they would end its string early.
        body += utf8(adminPage::scriptOpen) +
                "var c=5;function countDown(){c--;if(c>0){$(\"counter\").innerHTML=\"<br>Waiting \"+c+\" seconds for "
                "any configuration changes to take effect.<br>If not automatically redirected or do not want to wait, "
                "<a href=\\\"admin.cgi?sid=" + s + "\\\">click here.</a><br><br>\";}}setInterval(countDown,1000);</script>";
        if (extra.sourceIsConnected) body += streamUptimeScript(0);
        body += serverUptimeScript(false);
        sendMessageAndClose(adminPage::reply(body, clientAcceptsGzip(), adminPage::lengthLine::spaced, false), result);
        return;
    }

    // Adds nothing when no listener makes a row, so the page then opens with the stream
    // information.
    body += listenerTable(sid, records, fig.listeners, fig.unique, now);
    body += "<br><table cellpadding=\"5\" cellspacing=\"0\" border=\"0\" width=\"100%\"><tr><td class=\"tsp\" "
            "colspan=\"2\" align=\"center\">Current Stream Information</td></tr></table>";
    body += "<div style=\"padding-left:10px;padding-right:10px;\"><br><table width=\"100%\" align=\"center\"><tr "
            "valign=\"top\">";

    const utf8 moved = gOptions.streammovedurl(sid);
    // A moved stream gets no details cell; its new address is given in the status cell, provided
    // no source is connected.
    if (moved.empty()) {
        utf8 d;
        if (!ownAdmin) {
            d += fileLine("Log file", gOptions.logfile());
            d += fileLine("Configuration file", gOptions.getConfigFile());
        }
        // The test is whether the stream has its own setting, not whether that setting holds a
        // path. A stream set to an empty path therefore shows "empty" and does not fall back to
        // the server's file.
        const utf8 intro = gOptions.streamintrofile_set(sid) ? gOptions.streamintrofile(sid) : gOptions.introfile();
        const utf8 backup = gOptions.streambackupfile_set(sid) ? gOptions.streambackupfile(sid) : gOptions.backupfile();
        d += "&nbsp;Intro file is <b>" + fileState(live.introFromSource, intro) + "</b><br>&nbsp;Backup file is <b>" +
             fileState(live.backupFromSource, backup) + "</b><br><br>&nbsp;Idle timeouts are <b>" +
             stringUtil::tos(gOptions.getStreamAutoDumpTime(sid)) + "s</b><br>";
        if (extra.sourceIsConnected) {
            d += utf8("&nbsp;Source connection type: <b>") + (info.sourceIsV2 ? "v2" : "v1");
            // Relay and backup are separate marks and can both appear, as in "v2 relay backup".
            if (extra.hasRelayUrl) d += "&nbsp;relay";
            if (extra.backupSourceActive) d += "&nbsp;backup";
            d += "</b>";
        }
        // Filled only for a live stream that has a message. It is kept apart from d because it
        // forms table rows of its own, added after the details row is closed.
        utf8 message;
        if (live.exists) {
            d += extra.sourceIsConnected ? "<br><br><hr><br>" : "<br>";
            d += live.streamArtwork == 0 ? utf8("&nbsp;Stream artwork <b>not available</b>")
                                         : "&nbsp;Stream artwork <b>available</b> [&nbsp;<a href=\"/streamart?sid=" + s +
                                               "\">view</a>&nbsp;]";
            d += "<br>";
            d += live.playingArtwork == 0 ? utf8("&nbsp;Playing artwork <b>not available</b>")
                                          : "&nbsp;Playing artwork <b>available</b> [&nbsp;<a href=\"/playingart?sid=" + s +
                                                "\">view</a>&nbsp;]";
            // The song link needs a live stream object but not a connected source, as it stands
            // outside the source test above.
            if (!info.currentUrl.empty())
                d += "<br>&nbsp;Song url from source [&nbsp;" + songUrlLink(info.currentUrl) + "&nbsp;]";
            if (!live.message.empty())
                message = "<tr><td style=\"border:0;\"></td></tr><tr><td align=\"center\" valign=\"top\" "
                          "style=\"display:block;max-width:300px;padding-top:1px;\"><br><div align=\"center\" "
                          "class=\"infh\"><b>Message Received</b></div>" + escapeXML(live.message) + "</td></tr>";
        }
        body += "<td><table class=\"en\" cellpadding=\"15px\" style=\"border:0;\"><tr><td valign=\"top\"><div "
                "align=\"center\" class=\"infh\"><b>Stream Details</b></div>" + d + "</td></tr>" + message +
                "</table></td>";
    }

    // The connected source decides this branch, so a moved stream whose source is still connected
    // shows its full status.
    if (extra.sourceIsConnected) {
        utf8 t = "<td><table cellspacing=\"0\" cellpadding=\"2\" border=\"0\" style=\"padding-left:10px;\">";
        utf8 status = "Server is currently up and ";
        // The listen icon goes with a private stream and with a listed one (status 1). A public
        // stream in another state gets the reason in its place.
        if (!info.isPublic)
            status += "private" + listenIcon(sid);
        else if (extra.ypStatus == 1)
            status += "public" + listenIcon(sid);
        else
            status += streamDirectoryText(info.authHash, extra.ypStatus, extra.ypErrorCode);
        t += "<tr><td valign=\"top\" width=\"120\">Server Status: </td><td style=\"white-space:nowrap;\"><b>" + status +
             "</b></td></tr>";
        // The figure after "of" is the lower of the two limits: a stream limit of 32 under a
        // server limit of 512 gives "of 32", and a stream limit of 0 gives "of 512".
        utf8 up = "Stream is up at " + stringUtil::tos(info.bitrate) + " kbps with " + stringUtil::tos(fig.listeners) +
                  " of " + stringUtil::tos(static_cast<unsigned long>(listenerLimit(info.maxUsers, gOptions.maxuser()))) +
                  " listeners";
        // Added only when some address has several listeners; otherwise it would repeat the first
        // number.
        if (fig.unique != fig.listeners) up += " (" + stringUtil::tos(fig.unique) + " unique)";
        t += row("Stream Status: ", up);
        if (fig.peak != 0) t += row("Listener Peak: ", stringUtil::tos(fig.peak));
        const utf8 average = durationText(fig.averageTime);
        // An empty duration text means there is no average to show, and the row is left out.
        if (!average.empty()) t += row("Average Listen Time: ", average);
        // Wider than the test for "public" above: any status but 0 counts. A stream whose listing
        // update failed (status 2) thus keeps its name link and its Directory ID row next to the
        // error text.
        const bool directoryKnown = info.isPublic && extra.ypStatus != 0;
        t += row("Stream Name: ", stationNameText(info.name, directoryKnown));
        if (directoryKnown) {
            const utf8 id = stringUtil::tos(theDirectoryClient().stationID(sid));
            t += "<tr><td valign=\"top\"><img border=\"0\" src=\"favicon.ico\" style=\"vertical-align:bottom\" "
                 "alt=\"Directory Station ID\" title=\"Directory Station ID\"> Directory ID: </td><td><b><a title=\""
                 "Directory ID\" href=\"http://" + escapeXML(gOptions.ypaddr()) + "/sbin/tunein-station.pls?id=" + id +
                 "\">" + id + "</a></b></td></tr>";
        }
        t += row("Content Type: ", info.contentType.empty() ? utf8("unknown") : escapeXML(info.contentType));
        t += row("Stream Genre: ", escapeXML(info.genre));
        if (!info.dj.empty()) t += row("Stream DJ: ", escapeXML(info.dj));
        t += row("Stream URL: ", urlLink(info.url, false));
        // "0" and "N/A" are treated as no entry, like an empty field; the rows below do the same
        // for "N/A".
        if (!info.icq.empty() && info.icq != "0" && info.icq != "N/A")
            t += row("Stream ICQ: ", utf8("<a target=\"_blank\" href=\"") + icqContactPage + urlUtils::urlEncode(info.icq) +
                                         "\">" + escapeXML(info.icq) + "</a>");
        if (!info.xmv.empty() && info.xmv != "N/A")
            t += row("Stream XMV: ", "<a href=\"xmv:goim?screenname=" + urlUtils::urlEncode(info.xmv) + "\">" +
                                         escapeXML(info.xmv) + "</a>");
        if (!info.irc.empty() && info.irc != "N/A") t += row("Stream IRC: ", ircText(info.irc));
        if (!info.currentTitle.empty())
            t += row("Current Song: ", "<a href=\"currentsong?sid=" + s + "\">" + escapeXML(info.currentTitle) + "</a>");
        if (!info.comingSoon.empty())
            t += row("Next Song: ", "<a href=\"nextsong?sid=" + s + "\">" + escapeXML(info.comingSoon) + "</a>");
        // A source's name shows only as its address: a reverse look-up here
        // would stall the network thread for as long as the resolver takes.
        utf8 source;
        // An active backup is tested first because the relay flag can be set at the same time, and
        // the address shown must be the one in use.
        if (extra.backupSourceActive)
            source = displayUrlLink(info.backupUrl);
        else if (extra.hasRelayUrl)
            source = displayUrlLink(info.relayUrl);
        else
            source = urlForDisplay(info.sourceAddress);
        utf8 note;
        // Here the relay flag comes first, so both flags together give "(relaying backup)". The
        // relay alone gives "(relaying)", the backup alone "(backup)", and a direct source no
        // note.
        if (extra.hasRelayUrl)
            note = utf8("(relaying") + (extra.backupSourceActive ? " backup" : "") + ") ";
        else if (extra.backupSourceActive)
            note = "(backup) ";
        // Both words lead to the same kicksrc request; "stop" is used where the server fetches the
        // stream itself, "kick" for a source that connected to it.
        t += "<tr><td valign=\"top\">Stream Source: </td><td><b>" + source + " " + note + "</b>[&nbsp;<a href=\"/admin.cgi?sid=" +
             s + "&mode=kicksrc\">" + (extra.hasRelayUrl || extra.backupSourceActive ? "stop" : "kick") +
             "</a>&nbsp;]</td></tr>";
        // The id is what the uptime script looks for. The duration written here shows until the
        // script first runs.
        t += "<tr><td valign=\"top\">Stream Uptime: </td><td id=\"up2\"><b>" + durationText(static_cast<int>(uptime)) +
             "</b></td></tr></table></td>";
        body += t;
    } else {
        // Centred for a moved stream, as there is no details cell beside it.
        utf8 t = utf8("<td") + (moved.empty() ? "" : " align=\"center\"") +
                 "><table cellspacing=\"0\" cellpadding=\"2\" border=\"0\"><tr><td valign=\"top\" width=\"120\">Stream "
                 "Status: </td><td style=\"white-space:nowrap;\"><b>";
        // The move is reported before anything else, since it also explains why no source can
        // connect.
        if (!moved.empty())
            t += "Stream has been moved to " + urlLink(moved, false) +
                 "<br>No source connections will be allowed for this stream.";
        else
            t += "Stream is currently down.<br>There is no source connected or no stream is configured for stream #" + s;
        t += "</b></td></tr>";
        const utf8 relay = gOptions.streamrelayurl(sid);
        // A moved stream accepts no source, so neither starting nor aborting a relay is offered
        // for it.
        if (!relay.empty() && moved.empty()) {
            bool notFound = false;
            // State 1 is a relay still connecting, which can be aborted through the same kicksrc
            // request as a running source. In the other states the link offers to start the relay.
            if (streamData::getRelayState(sid, notFound) == 1)
                t += "<tr><td valign=\"top\"><br>Starting Relay:</td><td><br><b>Connection pending to " +
                     displayUrlLink(relay) + "</b> [ <a href=\"/admin.cgi?sid=" + s + "&mode=kicksrc\">abort</a> ]</td></tr>";
            else
                t += "<tr><td valign=\"top\"><br>Start Relay:</td><td><br><b>" + displayUrlLink(relay) +
                     "</b> [ <a href=\"/admin.cgi?sid=" + s + "&mode=startrelay\">start relay</a> ]</td></tr>";
        }
        t += "</table></td>";
        body += t;
    }
    body += "</tr></table></div></body></html>";
    // Added under the same condition as the "up2" cell it updates, with the same uptime. It comes
    // after the table, so the cell exists when the script first runs.
    if (extra.sourceIsConnected) body += streamUptimeScript(uptime);
    body += serverUptimeScript(false);
    sendMessageAndClose(adminPage::reply(body, clientAcceptsGzip(), adminPage::lengthLine::spaced, false), result);
}
