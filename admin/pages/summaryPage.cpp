// The server summary: a block for every stream the server knows of, the
// server's listener totals, the management links and the setup and
// version notices.

#include "admin/pages/summaryPage.h"

#include <ctime>
#include <map>

#include "admin/pages/adminIcons.h"
#include "admin/pages/adminPageReply.h"
#include "admin/pages/pageTexts.h"
#include "admin/protocol_admincgi.h"
#include "base/scriptString.h"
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

// Divider between the links of one row. The non-breaking spaces keep a gap on both sides that the
// browser won't collapse.
constexpr const char* bar = "&nbsp;&nbsp;|&nbsp;&nbsp;";

// Pastes both arguments into the markup unescaped, so a caller must hand over text that is already
// HTML. Song titles, for example, go through escapeXML first, while labels such as
// "Song&nbsp;History" rely on their entities arriving intact.
utf8 link(const utf8& target, const utf8& text) { return "<a href=\"" + target + "\">" + text + "</a>"; }

utf8 bracket(const utf8& target, const utf8& text) { return "[&nbsp;" + link(target, text) + "&nbsp;]"; }

// s is the stream ID as text and ends up in both link targets. The icons follow the links inside
// the same cell; blocks of streams without a source pass an empty string for them.
utf8 titleRow(const utf8& s, const utf8& icons) {
    return "<tr><td align=\"center\" class=\"tnl\">" + link("index.html?sid=" + s, "Stream #" + s) + " " +
           link("admin.cgi?sid=" + s, "(Admin Login)") + icons + "</td></tr>";
}

// The icon's picture travels inside the page as a base64 data URI, so showing it costs the browser
// no further request. The artwork itself is fetched when someone follows target.
utf8 artworkIcon(const utf8& target, const char* title, const char* data) {
    return " <a href=\"" + target + "\"><img border=\"0\" title=\"" + title + "\" alt=\"" + title +
           "\" style=\"vertical-align:middle;padding-left:4px;\" src=\"data:image/png;base64," + data + "\"></a>";
}

// Returns bare cell content. Both callers open a row, a cell and a bold tag before it and close
// all three afterwards, so a closing tag added here would unbalance the table.
utf8 movedText(const utf8& moved) {
    return "This stream is configured as having been moved or retired.<br>No source connections will be allowed for "
           "this stream.<br><br>All client connections received will be redirected to:<br>" + urlLink(moved, false);
}

// The authhash row of an active block; listen tells whether the listen icon goes in the title.
utf8 keyRow(size_t sid, const streamInfo& info, bool& listen) {
    const utf8 s = adminPage::sidText(sid);
    const utf8 reg = "admin.cgi?sid=" + s + "&mode=register";
    utf8 r = "<tr><td align=\"center\">";
    // A note placed ahead of the links, not instead of them: the authhash of a private stream can
    // still be created, edited or removed.
    if (!info.isPublic) r += "<b>An authhash is not required for private streams.</b><br>";
    // The validity test splits the keys that are present, leaving the second branch for keys that
    // fail it and the last one for no key at all. A valid key earns the listen icon whether or not
    // the stream is public.
    if (!info.authHash.empty() && isValidAuthhash(info.authHash)) {
        r += link(reg + "&register=update", "Update Authhash") + bar + link(reg + "&register=remove", "Remove Authhash") +
             bar + link(reg + "&register=manual", "Manually Edit Authhash");
        listen = true;
    } else if (!info.authHash.empty()) {
        // The text passes through two layers. escapeScriptString keeps a quote in the key from
        // ending the script string, and escapeXML below then protects the whole call inside the
        // onclick attribute. The browser undoes them in reverse, attribute first, so the order
        // can't be swapped. The doubled backslashes leave a script-level \n, which becomes a line
        // break in the alert.
        const utf8 alert = "The read authhash is: " + escapeScriptString(info.authHash) +
                           "\\n\\nIf <enter_your_auth_key_here> is above, use the\\n[ Clear ] option to allow you to "
                           "create an authhash.\\n\\nIf you think this is a valid authhash then please go to:\\n" +
                           escapeScriptString(authhashForumThread);
        r += "Invalid Authhash Detected&nbsp;&nbsp;&nbsp;[&nbsp;" + link(reg + "&register=clear", "Clear") + bar +
             link(reg + "&register=manual", "Manually Edit") + "&nbsp;]&nbsp;&nbsp;&nbsp;<input class=\"submit\" "
             "type=\"button\" value=\"?\" onclick=\"" + escapeXML("alert('" + alert + "');") + "\">";
        listen = false;
    } else {
        r += link(reg, "Create Authhash") + bar + link(reg + "&register=manual", "Manually Edit Authhash");
        // With no key the icon depends on privacy: a private stream gets it, a public one doesn't.
        listen = !info.isPublic;
    }
    return r + "</td></tr>";
}

}  // namespace

// The comparisons are exact and case-sensitive. "audio/mpeg" gives "MP3", but "audio/mpeg; x=1"
// matches nothing and comes back escaped in full. The result is ready for HTML, so callers must
// not escape it again.
utf8 contentTypeName(const utf8& mime) {
    if (mime.empty()) return "unknown";
    if (mime == "audio/mpeg") return "MP3";
    if (mime == "audio/aacp") return "HE-AAC";
    if (mime == "audio/ogg" || mime == "application/ogg") return "OGG Vorbis";
    if (mime == "video/vzx") return "VZX";
    return escapeXML(mime);
}

// The order of the tests decides the answer: privacy comes first, then an existing listing, then
// problems with the key, and the directory's code last. A public stream with ypStatus 0, an empty
// authhash and ypCode 200 therefore reads "Not listed - Empty authhash" and not "Waiting on a
// Directory response".
utf8 summaryStatusText(bool isPublic, int ypStatus, const utf8& authhash, int ypCode, bool activeBlock, int stationId,
                       const utf8& ypaddr) {
    if (!isPublic) return "Private";
    if (ypStatus == 1) {
        utf8 t = "Public";
        // Without activeBlock the station ID is ignored, which is why the relay block can pass 0
        // for it.
        if (activeBlock) {
            const utf8 id = stringUtil::tos(stationId);
            t += "<br><img border=\"0\" src=\"favicon.ico\" title=\"Directory ID\" alt=\"Directory ID\" "
                 "style=\"vertical-align:bottom\"> Directory ID: <b><a title=\"Directory ID\" href=\"http://" +
                 escapeXML(ypaddr) + "/sbin/tunein-station.pls?id=" + id + "\">" + id + "</a></b>";
        }
        return t;
    }
    if (authhash.empty()) return " Not listed - Empty authhash";
    if (!isValidAuthhash(authhash)) return " Not listed - Invalid authhash";
    if (ypCode == 200) return " Waiting on a Directory response";
    if (ypCode == -1) return "Unable to connect to the Directory.<br>The server will behave like it is private.";
    if (ypCode == 505)
        return "Directory is down for maintenance: " + directoryErrorLink(505) + "<br>Listeners are allowed, stream will not be listed";
    // Codes without a wording of their own end here. The explanation about a retry is added when
    // ypStatus is 2; with another status the text stops after the code and its line break.
    return " Directory returned error code: " + directoryErrorLink(ypCode) + "<br>" +
           (ypStatus == 2 ? "during a listing update. The stream may not<br>appear in the Directory due to the error. "
                            "The<br> server will attempt to re-list the stream."
                          : "");
}

// The caller appends the result unconditionally, so the empty string is what keeps the row off the
// page when there is no new version.
utf8 updateNotice(const versionInfo& v) {
    if (!v.newVersion) return {};
    // The version is shown as text and goes through escapeXML, while the URL stands in an href and
    // goes through linkTarget. The sentence is left open after the link for the next statement to
    // finish.
    utf8 n = "<tr><td align=\"center\" class=\"tnl\"><table cellspacing=\"0\" cellpadding=\"5\" "
             "style=\"padding-left:10px;\"><tr><td align=\"center\" class=\"infb\"><div align=\"center\" "
             "class=\"infh\"><b>New VRAN Version Available</b></div>A new version of the VRAN is now available: <b>" +
             escapeXML(v.version) + "</b><br><br>Click <b><a href=\"" + linkTarget(v.versionUrl) + "\">here</a></b>";
    // The same link serves two purposes. Once the new version has been downloaded, following it
    // installs and restarts, so the reader is warned that listeners will be dropped.
    n += v.downloaded ? " to install the new version of the VRAN.<br><br><b>Note:</b> This will restart the VRAN and "
                         "any current<br>listeners will be dropped during the installation."
                       : " to download the new version of the VRAN.";
    if (!v.versionLog.empty())
        n += "<br><br>For details of the changes in this version click <b><a target=\"_blank\" href=\"" +
             linkTarget(v.versionLog) + "\">here</a></b>.";
    return n + "</td></tr></table><br></td></tr>";
}

// The value of refresh picks the page. 0 builds the stream blocks, 1 or more shows a waiting row
// and sets a reload after that many seconds, and a negative value leaves just the update notice in
// the right-hand column. The totals summed here come from the blocks, so they stay 0 unless
// refresh is 0.
void protocol_admincgi::sendSummaryPage(int refresh, result_t& result) {
    // Three passes fill this map: connected sources, then relays without a source, then the
    // remaining configured streams. Keying by stream ID makes the page list them in ascending
    // order, whichever pass found them.
    std::map<size_t, utf8> blocks;
    // Moved streams get a block but don't count as available. With 5 blocks of which 2 are moved,
    // the header shows 3.
    int movedCount = 0;
    long listenerSum = 0;
    long peakSum = 0;
    const size_t maxUser = gOptions.maxuser();
    const utf8 ypaddr = gOptions.ypaddr();

    if (refresh == 0) {
        // Every index the registry holds: a dead entry (0) hides no later stream.
        const int total = streamData::totalStreams();
        // The index is a registry position, not a stream ID; the two are kept apart by looking up
        // the ID for each position.
        for (int index = 0; index < total; ++index) {
            const size_t sid = streamData::getStreamIDByIndex(static_cast<size_t>(index));
            if (sid == 0) continue;
            streamInfo info;
            streamData::extraInfo extra;
            streamData::getStreamInfo(sid, info, extra);
            const stats::figures fig = stats::getStats(sid, false);
            // A stream without a source isn't dropped from the page for good: the relay and
            // configuration passes below can still give it a block.
            if (!extra.sourceIsConnected) continue;
            const utf8 s = adminPage::sidText(sid);

            bool hasStreamArt = false, hasPlayingArt = false;
            utf8 message;
            // The live object is used when the lookup returns one; otherwise the artwork flags
            // stay false and the message empty. The fields are copied under streamLock, and the
            // inner scope releases that lock before streamClientLost is called. Don't touch live
            // after that call.
            if (streamData* live = streamData::accessStream(sid)) {
                {
                    std::lock_guard<std::mutex> g(live->streamLock);
                    hasStreamArt = !live->streamArtworkData.empty();
                    hasPlayingArt = !live->playingArtworkData.empty();
                    message = live->info.message;
                }
                streamData::streamClientLost("[ADMINCGI] ", live);
            }
            bool listen = false;
            // Has to run before the icons are put together, because it sets listen as well as
            // returning the row. The row itself is placed after the title further down.
            const utf8 keys = keyRow(sid, info, listen);
            utf8 icons;
            if (listen) icons += " " + listenIcon(sid);
            if (hasStreamArt) icons += artworkIcon("/streamart?sid=" + s, "View Stream Artwork", adminIcons::streamArtwork);
            if (hasPlayingArt)
                icons += artworkIcon("/playingart?sid=" + s, "View Playing Artwork", adminIcons::playingArtwork);

            utf8 b = titleRow(s, icons) + keys;
            const utf8 name = stationNameText(info.name, info.isPublic && extra.ypStatus != 0);
            utf8 type = contentTypeName(info.contentType);
            // Only the DJ name is escaped here, since contentTypeName has already returned HTML. A
            // DJ "Ann" on an MP3 stream gives "Ann - MP3".
            if (!info.dj.empty()) type = escapeXML(info.dj) + " - " + type;
            b += "<tr><td align=\"center\"><br>" + name + " (" + type + "&nbsp;@&nbsp;" + stringUtil::tos(info.bitrate) +
                 "&nbsp;kbps)</td></tr>";
            // The coming title is nested in this test, so it appears only beneath a current one.
            if (!info.currentTitle.empty()) {
                b += "<tr><td align=\"center\" style=\"padding-bottom:0;\">Playing:&nbsp;<b>" +
                     link("currentsong?sid=" + s, escapeXML(info.currentTitle)) + "</b></td></tr>";
                if (!info.comingSoon.empty())
                    b += "<tr><td align=\"center\" style=\"padding-top:0;\">Coming:&nbsp;<b>" +
                         link("nextsong?sid=" + s, escapeXML(info.comingSoon)) + "</b></td></tr>";
            }
            utf8 lt = fig.listeners == 0 ? utf8("0") : utf8(stringUtil::tos(fig.listeners));
            // The unique count is shown when it tells the reader something new. 12 listeners, 9 of
            // them unique, with a limit of 100 read "12 (9 unique) of 100"; 12 unique out of 12
            // read "12 of 100".
            if (fig.listeners != 0 && fig.unique != fig.listeners) lt += " (" + stringUtil::tos(fig.unique) + "&nbsp;unique)";
            lt += "&nbsp;of&nbsp;" + stringUtil::tos(static_cast<unsigned long>(listenerLimit(info.maxUsers, maxUser)));
            utf8 lc = "Listeners:&nbsp;<b>" + lt + "</b>";
            if (fig.peak != 0) lc += "<br>Peak:&nbsp;<b>" + stringUtil::tos(fig.peak) + "</b>";
            if (fig.listeners != 0) lc += " " + bracket("/admin.cgi?sid=" + s + "&mode=kickdst&kickdst=all", "kick all");
            // The words add up: a v2 source that is a relay and is running on its backup reads "v2
            // relay backup". Either addition changes the link's label from "kick" to "stop",
            // though the link still calls kicksrc.
            utf8 src = utf8("Source: <b>") + (info.sourceIsV2 ? "v2" : "v1");
            if (extra.hasRelayUrl) src += "&nbsp;relay";
            if (extra.backupSourceActive) src += "&nbsp;backup";
            src += "</b> " + bracket("/admin.cgi?sid=" + s + "&mode=kicksrc",
                                     extra.hasRelayUrl || extra.backupSourceActive ? "stop" : "kick");
            const utf8 spacer = "<td>&nbsp;&nbsp;&nbsp;</td>";
            b += "<tr><td><table align=\"center\"><tr valign=\"top\"><td align=\"center\">" + lc + "</td>" + spacer +
                 "<td align=\"center\">Status: <b>" +
                 summaryStatusText(info.isPublic, extra.ypStatus, info.authHash, extra.ypErrorCode, true,
                                   theDirectoryClient().stationID(sid), ypaddr) +
                 "</b></td>" + spacer + "<td>" + src + "</td></tr></table></td></tr>";
            const utf8 x = "admin.cgi?sid=" + s + "&mode=viewxml";
            b += "<tr><td align=\"center\">" + link(x, "Summary") + bar + link(x + "&page=3", "Listeners") + bar +
                 link(x + "&page=4", "Song&nbsp;History") + bar + link(x + "&page=5", "Metadata") + bar +
                 link("stats?sid=" + s, "Statistics") + "</td></tr>";
            if (!message.empty())
                b += "<tr><td><table class=\"ent\" cellspacing=\"0\" cellpadding=\"15px;\"><tr><td align=\"center\" "
                     "style=\"border:1px;display:block;max-width:320px;\"><br><div class=\"infh\" "
                     "style=\"margin-left:-15px;margin-right:-15px;margin-top:-14px;\"><b>Message Received</b></div>" +
                     escapeXML(message) + "</td></tr></table></td></tr>";
            // The block and both sums are updated together at the end, so a stream skipped earlier
            // in the loop adds nothing to the server totals.
            blocks[sid] = b;
            listenerSum += fig.listeners;
            peakSum += fig.peak;
        }

        for (const auto& relay : gOptions.getRelayList()) {
            const size_t sid = relay.streamID;
            // The connection is asked for afresh here instead of relying on the first pass.
            // Entries without a relay URL are left to the configuration pass.
            if (relay.relayUrl.url.empty() || streamData::isStreamSourceConnected(sid)) continue;
            const utf8 s = adminPage::sidText(sid);
            const utf8 moved = gOptions.streammovedurl(sid);
            utf8 b = titleRow(s, "") + "<tr><td align=\"center\" style=\"white-space:nowrap;\"><b>";
            if (!moved.empty()) {
                b += movedText(moved) + "</b></td></tr>";
                ++movedCount;
            } else {
                streamInfo info;
                streamData::extraInfo extra;
                streamData::getStreamInfo(sid, info, extra);
                b += "Authhash management not available<br>whilst the relay source is not active.</b></td></tr>";
                const utf8 relayLink = displayUrlLink(gOptions.streamrelayurl(sid));
                bool notFound = false;
                utf8 part;
                // State 1 means a connection attempt is under way, so the link aborts it through
                // kicksrc, the mode that also stops a running source. Any other state offers to
                // start the relay.
                if (streamData::getRelayState(sid, notFound) == 1)
                    part = "<b>Connection pending to " + relayLink + "</b> " +
                           bracket("/admin.cgi?sid=" + s + "&mode=kicksrc", "abort");
                else
                    part = "<b>Inactive relay</b> " + bracket("/admin.cgi?sid=" + s + "&mode=startrelay", "start&nbsp;relay") +
                           "<br>Using: <b>" + relayLink + "</b>";
                b += "<tr><td><table align=\"center\"><tr valign=\"top\"><td align=\"right\">Status: <b>" +
                     summaryStatusText(info.isPublic, extra.ypStatus, info.authHash, extra.ypErrorCode, false, 0, ypaddr) +
                     "</b></td><td>&nbsp;&nbsp;&nbsp;</td><td>Source: " + part + "</td></tr></table></td></tr>";
            }
            blocks[sid] = b;
        }

        for (const auto& c : gOptions.getStreamConfigs(true)) {
            const size_t sid = c.first;
            // Keeps the more detailed block an earlier pass has made, and stops a moved relay from
            // being counted in movedCount a second time.
            if (blocks.count(sid)) continue;
            const utf8 moved = gOptions.streammovedurl(sid);
            utf8 b = titleRow(adminPage::sidText(sid), "") + "<tr><td align=\"center\" style=\"white-space:nowrap;\"><b>";
            if (!moved.empty()) {
                b += movedText(moved);
                ++movedCount;
            } else {
                b += "This stream is configured but has no source connected.<br>Authhash management is not available "
                     "without a source.";
            }
            // Closes what both branches left open: the bold tag, the cell and the row.
            blocks[sid] = b + "</b></td></tr>";
        }
    }

    utf8 column = updateNotice(theDirectoryClient().updateInfo());
    if (refresh >= 1) {
        column += "<tr><td align=\"center\" id=\"counter\" style=\"white-space:nowrap;\">Waiting 5 seconds for any "
                  "configuration changes to take effect.<br>If not automatically redirected or do not want to wait, "
                  "<a href=\"admin.cgi?sid=0\">click here.</a><br><br></td></tr>";
    } else if (refresh == 0) {
        bool first = true;
        for (const auto& b : blocks) {
            // The rule goes in front of every block but the first, so none is left dangling at the
            // top or the end.
            if (!first)
                column += "<tr><td align=\"center\"><br><hr style=\"width:350px;\"><br></td></tr>";
            first = false;
            column += b.second;
        }
        if (!blocks.empty()) {
            // Any block at all clears the post-setup state. The setup message is asked for solely
            // when there is nothing to list, in the branch below.
            setPostSetup(0);
        } else {
            const utf8 none = "No stream sources are currently connected.<br>To find newly connected sources, "
                              "<a href=\"admin.cgi?sid=0\">click here.</a>";
            if (takePostSetupNotice())
                column += "<tr><td align=\"center\"><br><div class=\"infh\" style=\"border-bottom:0;top:-19px;\">Setup "
                          "Successfully Completed</div></td></tr><tr><td align=\"center\" style=\"white-space:nowrap;\">" +
                          none + "</td></tr>";
            else
                column += "<tr><td align=\"center\">" + none + "<br><br></td></tr>";
        }
    }

    adminPage::frame f;
    f.kind = adminPage::frameKind::server;
    f.title = "Server Summary";
    if (refresh >= 1) f.extraHead = adminPage::metaRefresh(refresh, "admin.cgi?sid=0");
    utf8 body = adminPage::frameTop(f);
    const char* gap = "&nbsp;&nbsp;&nbsp;|&nbsp;&nbsp;&nbsp;";
    // Listeners and peak are the sums built above, while the unique figure is requested for the
    // whole server. It can therefore be non-zero on the waiting page, where the sums are 0. The
    // cast makes the subtraction signed.
    body += "<br><table cellpadding=\"5\" cellspacing=\"0\" border=\"0\" width=\"100%\"><tr><td align=\"center\" "
            "class=\"tsp\">Available Streams: " + stringUtil::tos(static_cast<long>(blocks.size()) - movedCount) + gap +
            "Server Listeners: " + stringUtil::tos(listenerSum) + gap + "Peak Server Listeners: " + stringUtil::tos(peakSum) +
            gap + "Unique Listeners: " + stringUtil::tos(stats::getTotalUniqueListeners()) + "</td></tr></table>";

    const char* two = "<br><br>";
    const char* rule = "<br><br><hr><br>";
    // The management panel doesn't depend on refresh, so the waiting page offers the same links.
    // Its table stays open until the optional information row has been added.
    utf8 panel = "<table class=\"en\" cellpadding=\"15px\" style=\"border:0;display:block;max-width:260px;\"><tr><td>"
                 "<div align=\"center\" class=\"infh\"><b>Management Options</b></div>";
    panel += "Rotate Log File(s):&nbsp;" + bracket("admin.cgi?mode=rotate", "All") + "&nbsp;" +
             bracket("admin.cgi?mode=rotate&files=log", "Log") + "&nbsp;" + bracket("admin.cgi?mode=rotate&files=w3c", "W3C") +
             rule;
    panel += "Stream Configuration(s):&nbsp;" + bracket("admin.cgi?sid=1&mode=viewjson&page=6", "JSON") + "&nbsp;" +
             bracket("admin.cgi?sid=1&mode=viewxml&page=6", "XML") + two;
    panel += "View Source Login Details:&nbsp;" + bracket("admin.cgi?mode=sources", "View") + two;
    panel += "View Stream Statistics:&nbsp;" + bracket("statistics?json=1", "JSON") + "&nbsp;" +
             bracket("statistics", "XML") + rule;
    panel += "Reload Stream Configuration(s):<br>" + bracket("/admin.cgi?mode=reload", "Update") + "&nbsp;&nbsp;&nbsp;" +
             bracket("/admin.cgi?mode=reload&force=1", "Forced") + two;
    panel += "Reload Reserved List(s):&nbsp;" + bracket("/admin.cgi?mode=reservelist", "Update") + rule;
    panel += "Clear Resource Cache(s):&nbsp;" + bracket("/admin.cgi?mode=clearcache", "Clear") + "</td></tr>";
    if (gOptions.requirestreamconfigs())
        panel += "<tr><td style=\"border:0;\"></td></tr><tr><td valign=\"top\"><div align=\"center\" "
                 "class=\"infh\"><b>Information</b></div>Only configured streams are allowed on this server. See "
                 "<a href=\"admin.cgi?mode=sources\">here</a> for relevant details.</td></tr>";
    panel += "</table>";

    body += "<div style=\"padding-left:10px;padding-right:10px;\"><br><table width=\"100%\" align=\"center\"><tr "
            "valign=\"top\"><td>" + panel + "</td><td><table cellspacing=\"0\" cellpadding=\"5\" border=\"0\" "
            "style=\"padding-left:10px;\">" + column + "</table></td></tr></table></div></body></html>";
    body += adminPage::scriptOpen;
    // The script just repaints the text; the reload comes from the head entry set above. The first
    // tick, after one second, shows 4, and the text stops changing at 1 because c>0 then fails.
    // The tripled backslashes send an escaped quote to the browser, so the link's quotes don't end
    // the script string.
    if (refresh >= 1)
        body += "var c=5;function counter(){c--;if(c>0){$(\"counter\").innerHTML=\"Waiting \"+c+\" seconds for any "
                "configuration changes to take effect.<br>If not automatically redirected or do not want to wait, "
                "<a href=\\\"admin.cgi\\\">click here.</a><br><br>\";}}setInterval(counter,1000);";
    body += serverUptimeScript(true);
    body += "</script>";
    sendMessageAndClose(adminPage::reply(body, clientAcceptsGzip(), adminPage::lengthLine::spaced, false), result);
}
