// What a broadcasting tool needs to feed each configured stream. No
// password is ever written: only whether one is set, and a placeholder
// where an example would hold it.

#include "admin/pages/adminPageReply.h"
#include "admin/protocol_admincgi.h"
#include "base/serviceUtil.h"
#include "base/stringUtil.h"
#include "base/xmlEscape.h"
#include "config/config.h"
#include "server/serverStartup.h"
#include "server/streamData.h"

using utf8 = uniString::utf8;
using result_t = runnable::timeSliceResult;

namespace {

// Already escaped, so it goes into markup and link targets as it stands; escaping it again would
// show the entities themselves.
constexpr const char* passwordPlaceholder = "&lt;your source password&gt;";

utf8 passwordIndication(const utf8& password) { return password.empty() ? "not set" : "set (not shown)"; }

// Heading and content are inserted as markup, so callers must escape any outside text first.
utf8 box(const char* style, const utf8& heading, const utf8& content) {
    return utf8("<div class=\"infb\" style=\"") + style + "\"><div align=\"center\" class=\"infh\"><b>" + heading +
           "</b></div>" + content + "</div>";
}

utf8 bold(const utf8& t) { return "<b>" + t + "</b>"; }

// The cap is divided by 1000 in whole numbers: 128000 gives "128 kbps" and 128500 gives the same.
// Zero or less means no cap.
utf8 bitrateCapText(int cap) {
    return cap <= 0 ? utf8("Unlimited") : utf8(stringUtil::tos(static_cast<unsigned>(cap) / 1000u) + " kbps");
}

// The id and bitrate arrive ready for markup, since a caller may pass an escaped hint such as "any
// value" in place of a number. The line breaks count because the text sits inside a pre element.
utf8 exampleBlock(const utf8& id, const utf8& address, int port, const utf8& bitrate) {
    return "<br><br><br>mv_trans example:<pre><b>streamid_x=" + id + "\nserverip_x=" + address + "\nserverport_x=" +
           stringUtil::tos(port) + "\npassword_x=" + passwordPlaceholder + "\nprotocol_x=2\nbitrate_x=" + bitrate +
           "</b></pre>";
}

// The playlist links need only the stream number. The history and statistics links also carry the
// password placeholder, which the reader has to replace before they can work. Base must already be
// escaped, as it goes straight into href attributes.
utf8 streamLinks(const utf8& base, const utf8& id) {
    auto a = [](const utf8& target, const char* text) { return "<a href=\"" + target + "\">" + text + "</a>"; };
    const utf8 q = "?sid=" + id;
    const utf8 qp = q + "&pass=" + passwordPlaceholder;
    const char* sp = "&nbsp;&nbsp;";
    return "<br>Listen:<br><b>" + a(base + "/listen.pls" + q, "PLS") + sp + a(base + "/listen.m3u" + q, "M3U") + sp +
           a(base + "/listen.asx" + q, "ASX") + sp + a(base + "/listen.xspf" + q, "XSPF") + sp +
           a(base + "/listen.qtl" + q, "QTL") + "</b><br><br>Song History:<br><b>" +
           a(base + "/played" + qp + "&type=xml", "XML") + sp + a(base + "/played" + qp + "&type=json", "JSON") + sp +
           a(base + "/played" + qp + "&type=json&callback=func", "JSON-P") + "</b><br><br>Stream Statistics:<br><b>" +
           a(base + "/stats" + qp, "XML") + sp + a(base + "/stats" + qp + "&json=1", "JSON") + sp +
           a(base + "/stats" + qp + "&json=1&callback=func", "JSON-P") + "</b><br>";
}

}  // namespace

// Writes an information box, then one box for each configured stream that has not been moved, and
// last a general box if sources may also use other stream IDs. Stream values win over server-wide
// ones where the stream sets them. The page is built as one string and sent in a single reply.
void protocol_admincgi::sendSourceDetailsPage(const utf8& hostName, result_t& result) {
    const auto configs = gOptions.getStreamConfigs(true);
    const int portbase = gOptions.portbase();
    const int maxbitrate = gOptions.maxbitrate();
    const bool required = gOptions.requirestreamconfigs();
    // Without a host name a hint in angle brackets takes its place. Escaping keeps the browser
    // from reading it as a tag; the same is done for the example and the link base below.
    const utf8 address = escapeXML(hostName.empty() ? utf8("<enter_server_address>") : hostName);
    const utf8 exampleAddress = escapeXML(hostName.empty() ? utf8("<enter server address>") : hostName);
    const utf8 base =
        escapeXML("http://" + (hostName.empty() ? utf8("<enter_server_address>") : hostName) + ":" + stringUtil::tos(portbase));
    const utf8 star = " <b>(<font color=\"red\">*</font>)</b>";

    adminPage::frame f;
    f.kind = adminPage::frameKind::server;
    f.title = "Server Source Login Details";
    utf8 body = adminPage::frameTop(f);
    body += utf8("<br><table width=\"100%\" cellpadding=\"5\" cellspacing=\"0\" border=\"0\"><tr><td align=\"center\" "
                 "class=\"tsp\">") +
            (required ? "Sources are only able to connect on the configured streams shown"
                      : "Sources are able to connect on any stream ID (using the appropriate details)") +
            "</td></tr></table>";
    body += "<div style=\"padding-left:10px;padding-right:10px;\"><br><table width=\"100%\" align=\"center\"><tr "
            "valign=\"top\"><td><table border=\"0\" cellspacing=\"0\" cellpadding=\"0\" style=\"padding-left:10px;\"><tr><td>";
    body += box("width:215px;", "Information",
                "Here are the login details to enter in your chosen source software so it can then be used to connect to "
                "the server.<br><br><b>Note:</b> Names of options in the source software may vary from those shown.<br><br>"
                "<b><font color=\"red\">*</font></b> This may not be correct and is a best guess from the current "
                "connection.<br><br><hr>For the mv_trans examples, replace <b>_x</b> with the encoder number appropriate "
                "for your setup e.g. for encoder 1 change <b>_x</b> to <b>_1</b> like <b>serverip_1=1</b><br><br><hr>The "
                "example JSON-P response uses callback=func which can be changed to a custom value as required for usage.");

    // Collects the number of every configured stream, for the "other than" hint in the general
    // box.
    utf8 ids;
    for (const auto& entry : configs) {
        const config::streamConfig& c = entry.second;
        const utf8 n = adminPage::sidText(entry.first);
        if (!ids.empty()) ids += ", ";
        ids += n;
        // A moved stream gets no box, but its number is already in ids, so the general box still
        // excludes it.
        if (!gOptions.streammovedurl(entry.first).empty()) continue;
        bool notFound = false;
        const utf8 relay = c.relayUrl.url;
        // Any state other than 0 counts as active here. Since source connections are then blocked,
        // the box names the relay and its backup in place of ports and an encoder example, and the
        // loop goes on to the next stream.
        if (!relay.empty() && streamData::getRelayState(entry.first, notFound) != 0) {
            utf8 t = "This stream has been configured for use as a relay which is currently active.<br><br>Any source "
                     "connections attempted will be blocked whilst the relay is active.<br><br>Password: " +
                     bold(passwordIndication(c.password)) + "<br>Source: " + bold(displayUrlLink(relay));
            if (!c.backupUrl.url.empty()) t += "<br>Backup Source: " + bold(displayUrlLink(c.backupUrl.url));
            body += box("max-width:215px;word-wrap:break-word;", "Stream #" + n, t + streamLinks(base, n));
            continue;
        }
        // Stream 1 takes the legacy port from the global value; the other streams use the one in
        // their own configuration.
        const int legacy = entry.first == 1 ? gLegacyPort : c.portLegacy;
        // A positive stream cap wins, otherwise the server's applies, and that may be unlimited
        // too. With a stream cap of 0 and a server value of 192000, the box says "192 kbps".
        const int cap = c.maxStreamBitrate > 0 ? c.maxStreamBitrate : maxbitrate;
        utf8 t;
        if (!relay.empty())
            t += "<b>Note:</b> Configured as a relay to use:<br>" + bold(urlForDisplay(relay)) + "<br><br>";
        // A v1 encoder is given the port before the one it connects to.
        const utf8 legacyText = legacy < 1 ? bold("Disabled")
                                           : bold(stringUtil::tos(legacy - 1)) + " (the encoder connects to " +
                                                 stringUtil::tos(legacy) + ")";
        // The v1 mode is offered for stream 1 alone, and only with a legacy port. Another stream
        // with a legacy port still shows that port but reads "v2". For a legacy port of 8001 the
        // number to enter is given as 8000.
        t += "Stream ID: " + bold(n) + "<br>Server Address: " + bold(address) + star + "<br>Source Port: " +
             bold(stringUtil::tos(portbase)) + "<br>Legacy Source Port: " + legacyText + "<br>Password: " +
             bold(passwordIndication(c.password)) + "<br>Max Bitrate Allowed: " + bold(bitrateCapText(cap)) +
             "<br>Protocol Mode: " + bold(entry.first == 1 && legacy >= 1 ? "v1 or v2" : "v2");
        // The example takes the cap undivided, so the 192 kbps above appears as 192000.
        t += exampleBlock(n, exampleAddress, portbase,
                          cap <= 0 ? utf8("&lt;any valid bitrate&gt;") : utf8(stringUtil::tos(cap)));
        body += box("max-width:300px;word-wrap:break-word;", "Stream #" + n, t + streamLinks(base, n));
    }

    // Shown only when a source may use an ID that has no configuration; such streams go by the
    // server's own password and bitrate cap.
    if (!required) {
        // With streams 1 and 2 configured the hint reads "any value other than 1, 2"; with none it
        // is just "any value".
        const utf8 v = "&lt;any value" + (ids.empty() ? utf8() : " other than " + ids) + "&gt;";
        utf8 t = "Stream ID: " + bold(v) + "<br>Server Address: " + bold(address) + star + "<br>Server Port: " +
                 bold(stringUtil::tos(portbase)) + "<br>Password: " + bold(passwordIndication(gOptions.password())) +
                 "<br>Max Bitrate Allowed: " + bold(bitrateCapText(maxbitrate)) + "<br>Protocol Mode: " + bold("v2");
        t += exampleBlock(v, exampleAddress, portbase,
                          maxbitrate <= 0 ? utf8("&lt;any valid bitrate&gt;") : utf8(stringUtil::tos(maxbitrate)));
        // No single number fits these links, so "xx" stands in for it and the note asks the reader
        // to replace it.
        t += streamLinks(base, "xx") + "<br><b>Note:</b> Replace the '<b>xx</b>' in '<b>sid=xx</b>' from all of the "
             "example links with the stream number required.<br>";
        body += box("max-width:300px;word-wrap:break-word;", utf8("All") + (ids.empty() ? "" : " Other") + " Streams", t);
    }
    body += "</td></tr></table></td></tr></table></div></body></html>";
    body += serverUptimeScript(false);
    sendMessageAndClose(adminPage::reply(body, clientAcceptsGzip(), adminPage::lengthLine::spaced, false), result);
}
