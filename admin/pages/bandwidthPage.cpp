// How many bytes the server moved since it started, by traffic kind.

#include "admin/pages/bandwidthPage.h"

#include <cstdio>
#include <ctime>

#include "admin/pages/adminPageReply.h"
#include "admin/protocol_admincgi.h"
#include "base/stringUtil.h"
#include "server/bandwidth.h"
#include "server/serverStartup.h"

using utf8 = uniString::utf8;
using result_t = runnable::timeSliceResult;

namespace {

// Builds one HTML page from the server's traffic counters. The groups table below drives the
// detail rows: sendBandwidthPage walks it in order, fetches each counter through bandwidth::get
// and turns it into text with formatByteCount. The three headline figures also pass through
// perDayAverage, which needs the server's running time. Counters are read one at a time, so a
// total and its parts can come from slightly different moments.
struct group {
    const char* label;
    int total;
    struct item {
        const char* label;
        int type;
    } items[4];
};

// In page order; an item with no label ends its group.
const group groups[] = {
    {"Total Client Data Sent", bandwidth::CLIENT_SENT_TOTAL,
     {{"v2 Client(s)", bandwidth::CLIENT_V2_SENT}, {"v1 Client(s)", bandwidth::CLIENT_V1_SENT}}},
    {"Total Source Data Received", bandwidth::SOURCE_RECV_TOTAL,
     {{"v2 Source(s)", bandwidth::SOURCE_V2_RECV}, {"v1 Source(s)", bandwidth::SOURCE_V1_RECV}}},
    {"Total Source Data Sent", bandwidth::SOURCE_SENT_TOTAL,
     {{"v2 Source(s)", bandwidth::SOURCE_V2_SENT}, {"v1 Source(s)", bandwidth::SOURCE_V1_SENT}}},
    {"Total Relay Data Received", bandwidth::RELAY_RECV_TOTAL,
     {{"Handshaking", bandwidth::RELAY_MISC_RECV},
      {"v2 Relay(s)", bandwidth::RELAY_V2_RECV},
      {"v1 Relay(s)", bandwidth::RELAY_V1_RECV}}},
    {"Total Web Page, XML and Resoures&nbsp;&nbsp;", bandwidth::WEB_TOTAL,
     {{"Public (e.g. /stats or index.html)", bandwidth::WEB_PUBLIC},
      {"Private (e.g. /admin.cgi pages)", bandwidth::WEB_PRIVATE}}},
    {"Total Other", bandwidth::OTHER_TOTAL,
     {{"Flash Policy Server", bandwidth::FLASH_POLICY_SENT},
      {"v2 Relay(s) Sent", bandwidth::RELAY_V2_SENT},
      {"YP Sent", bandwidth::YP_SENT},
      {"YP Received", bandwidth::YP_RECV}}},
};

}  // namespace

// The unit is chosen by comparing the whole integer, and only the division uses floating point.
// For example, 1023 gives "1023 B", 1024 gives "1.00 KiB" and 1572864 gives "1.50 MiB".
utf8 formatByteCount(uint64_t bytes) {
    char buf[128];
    if (bytes < 1024) {
        // The cast makes the argument match %llu on platforms where uint64_t is unsigned long.
        std::snprintf(buf, sizeof buf, "%llu B", static_cast<unsigned long long>(bytes));
        return buf;
    }
    const float f = static_cast<float>(bytes);
    if (bytes < (1ull << 20))
        std::snprintf(buf, sizeof buf, "%.02f KiB", f / 1024.0f);
    else if (bytes < (1ull << 30))
        std::snprintf(buf, sizeof buf, "%.02f MiB", f / 1048576.0f);
    else if (bytes < (1ull << 40))
        std::snprintf(buf, sizeof buf, "%.02f GiB", f / 1073741824.0f);
    else
        std::snprintf(buf, sizeof buf, "%.02f TiB", f / 1099511627776.0f);
    return buf;
}

// The result starts with a space so it can be appended straight to a figure. With 1000000 bytes
// over 100 seconds, the rate is 10000 bytes a second, or 864000000 a day, giving " (~823.97 MiB /
// day)". Integer division drops the fraction, so 50 bytes over 100 seconds shows as "0 B".
utf8 perDayAverage(uint64_t bytes, long long runningSeconds) {
    // This must come before the division: zero seconds would divide by zero, and a negative time
    // cast to unsigned would become a huge divisor.
    if (bytes == 0 || runningSeconds < 1) return {};
    // Whole bytes a second first, then a day of them.
    const uint64_t perSecond = bytes / static_cast<uint64_t>(runningSeconds);
    return " (~" + formatByteCount(perSecond * 86400u) + " / day)";
}

void protocol_admincgi::sendBandwidthPage(size_t, int refresh, result_t& result) {
    const uint64_t total = bandwidth::get(bandwidth::TOTAL);
    const uint64_t sent = bandwidth::get(bandwidth::ALL_SENT);
    const uint64_t received = bandwidth::get(bandwidth::ALL_RECV);
    // Taken once, so the three averages on the page cover the same span.
    const long long running = static_cast<long long>(::time(nullptr)) - static_cast<long long>(gStartTime);

    adminPage::frame f;
    f.kind = adminPage::frameKind::server;
    f.title = "Server Bandwidth Usage";
    // A refresh of zero or less leaves the page static. Otherwise the reload address carries the
    // same interval, so the page keeps reloading after the first time.
    if (refresh >= 1)
        f.extraHead = adminPage::metaRefresh(refresh, "admin.cgi?sid=0&mode=bandwidth&refresh=" + stringUtil::tos(refresh));
    utf8 body = adminPage::frameTop(f);
    body += "<style type=\"text/css\">.s,.t,.st{border:solid #CCCCCC;padding-left:10px;padding-right:10px;"
            "text-align:center;}.s{border-width:1px;}.st{border-width:1px 1px 1px 0;}.t{border-width:1px 0 1px 1px;}"
            ".infh{position:static;}</style>";
    auto figure = [&](uint64_t x) { return formatByteCount(x) + perDayAverage(x, running); };
    // Starts by closing the bold tag opened before the preceding figure; the last figure closes
    // its own.
    const char* gap = "</b>&nbsp;&nbsp;&nbsp;|&nbsp;&nbsp;&nbsp;";
    body += "<br><table cellpadding=\"5\" cellspacing=\"0\" border=\"0\" width=\"100%\"><tr><td align=\"center\" "
            "class=\"tsp\">Total: <b>" + figure(total) + gap + "Sent: <b>" + figure(sent) + gap + "Received: <b>" +
            figure(received) + "</b></td></tr></table>";
    body += "<div><br><table align=\"center\" class=\"ent\" cellspacing=\"0\" cellpadding=\"1\" style=\"border:0;\">";
    bool first = true;
    for (const group& g : groups) {
        if (!first) body += "<tr><td style=\"border:0;\">&nbsp;</td></tr>";
        first = false;
        // Wrapping the first literal in utf8 makes + join strings rather than add pointers. Labels
        // go in unescaped because they are constants from the table, and one relies on its &nbsp;
        // entities.
        body += utf8("<tr class=\"infh\"><td class=\"t\">&nbsp;") + g.label + "</td><td class=\"st\"><b>" +
                formatByteCount(bandwidth::get(g.total)) + "</b></td></tr>";
        for (const auto& i : g.items) {
            // Unfilled slots are zero-initialised, so their label is null. A group using all four
            // slots has no such end mark and stops at the array bound.
            if (!i.label) break;
            body += utf8("<tr class=\"t\"><td>") + i.label + "</td><td class=\"s\">" + formatByteCount(bandwidth::get(i.type)) +
                    "</td></tr>";
        }
    }
    body += "</table></div></body></html>";
    body += serverUptimeScript(false);
    sendMessageAndClose(adminPage::reply(body, clientAcceptsGzip(), adminPage::lengthLine::spaced, false), result);
}
