// The titles a stream has played, newest first, with the local time each
// began.

#include <cstdio>
#include <ctime>

#include "admin/pages/adminPageReply.h"
#include "admin/protocol_admincgi.h"
#include "base/xmlEscape.h"
#include "server/streamData.h"

using utf8 = uniString::utf8;
using result_t = runnable::timeSliceResult;

// Copies the stream's details into local objects, then writes one table row for each song history
// entry, in the order stored. The "Current Song" mark goes on the first row, so it is right only
// while the history stays newest first.
void protocol_admincgi::sendHistoryPage(size_t sid, result_t& result) {
    streamInfo info;
    streamData::extraInfo extra;
    streamData::getStreamInfo(sid, info, extra);
    utf8 body = adminPage::frameTop(adminPage::streamFrame("Recently Played", sid));
    body += "<table width=\"100%\" border=\"0\" cellpadding=\"0\" cellspacing=\"0\"><tr valign=\"top\"><td>"
            "<table border=\"0\" cellpadding=\"2\" cellspacing=\"2\"><tr><td><b>Played @</b></td><td><b>Song Title</b>"
            "</td></tr>";
    // The loop below then adds nothing, leaving this as the sole row under the headings.
    if (info.songHistory.empty()) body += "<tr><td>No Songs Played</td></tr>";
    bool first = true;
    for (const auto& e : info.songHistory) {
        // Zeroed so the fields start with defined values.
        struct tm t {};
        const time_t when = e.when;
        // Reentrant: other threads format times at the same moment.
        localtime_r(&when, &t);
        // "23:59:59" needs nine bytes with its terminator, so this leaves room.
        char clock[16];
        std::snprintf(clock, sizeof clock, "%02d:%02d:%02d", t.tm_hour, t.tm_min, t.tm_sec);
        // The title is escaped so that markup characters in it show as text.
        body += utf8("<tr><td>") + clock + "</td><td>" + escapeXML(e.title) + "</td>";
        if (first) body += "<td style=\"padding: 0 10px;\"><b>Current Song</b></td>";
        body += "</tr>";
        first = false;
    }
    body += "</table></td></tr></table></body></html>";
    body += serverUptimeScript(false);
    sendMessageAndClose(adminPage::reply(body, clientAcceptsGzip(), adminPage::lengthLine::tight, false), result);
}
