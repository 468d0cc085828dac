/*
 * Builds the listener section as one HTML string from client records, in one of two layouts picked
 * by comparing the listener and unique figures. The flat layout turns each record into a finished
 * row at once. The grouped layout gathers records by IP address, leaves place-holders in their
 * cells, sorts the groups by connect time and fills the holders in when each group's size is
 * known. Both layouts draw on the same cell helpers, which escape text for display and url-encode
 * it for links, and both pass over records marked as kicked.
 */
#include "admin/pages/listenerTable.h"

#include <algorithm>
#include <map>

#include "admin/pages/adminIcons.h"
#include "admin/pages/adminPageReply.h"
#include "base/serviceUtil.h"
#include "base/stringUtil.h"
#include "base/urlUtils.h"
#include "base/xmlEscape.h"

using utf8 = uniString::utf8;

namespace {

// Bytes no escaped text can hold, so the place-holders stand apart from
// listener texts.
constexpr const char* openHolder = "\x01open\x01";
// Written once in a group, by its first listener, so the cells that span the whole group are put
// in once, at the end of the first row.
constexpr const char* closeHolder = "\x01close\x01";

utf8 icon(const char* data, const char* title) {
    return utf8("<img border=\"0\" src=\"data:image/png;base64,") + data + "\" style=\"float:right\" alt=\"" + title +
           "\" title=\"" + title + "\">";
}

// An exact match on two texts. A match turns the row italic and replaces its ban and reserve links
// with N/A.
bool isLocal(const utf8& address) { return address == "127.0.0.1" || address == "127.0.1.1"; }

utf8 italic(bool on) { return on ? " style=\"font-style:italic;\"" : ""; }

// A host equal to the address means there is no separate name to show, so the address is written
// once instead of twice.
utf8 addressText(const utf8& host, const utf8& address) {
    return host != address ? escapeXML(host) + " (" + escapeXML(address) + ")" : escapeXML(address);
}

struct linkBase {
    utf8 prefix;  // "/admin.cgi?sid=N&mode="
};

utf8 agentCell(const stats::clientData& c) {
    return "<td style=\"max-width:0;\">" + escapeXML(c.userAgent) + " " + clientTypeIcon(static_cast<unsigned>(c.clientType)) +
           "</td>";
}

utf8 durationCell(const stats::clientData& c, time_t now) {
    const utf8 d = durationText(static_cast<int>(now - c.connectTime));
    return "<td>" + (d.empty() ? utf8("Starting...") : d) + "</td>";
}

// Ban IP, Ban Subnet and reserve cells; span is the rowspan attribute.
utf8 addressCells(const linkBase& b, const utf8& host, const utf8& address, const utf8& kick, bool reserved,
                  const utf8& span) {
    // Three cells are written here as well, so the row keeps the same number of columns as a row
    // with links.
    if (isLocal(address)) return "<td" + span + ">N/A</td><td" + span + ">N/A</td><td" + span + ">N/A</td>";
    // Both ban links share this start and differ only in banmsk: 255 in the Ban IP column, 0 in
    // the Ban Subnet column.
    const utf8 ban = b.prefix + "bandst&bandst=" + urlUtils::urlEncode(address);
    const utf8 kickPart = "&kickdst=" + urlUtils::urlEncode(kick);
    utf8 rip = b.prefix + (reserved ? "unripdst" : "ripdst") + "&ripdst=";
    // With a separate host name, ripdst carries the name and ripdstraw the address; otherwise
    // ripdst alone carries the address.
    rip += host != address ? urlUtils::urlEncode(host) + "&ripdstraw=" + urlUtils::urlEncode(address)
                           : urlUtils::urlEncode(address);
    return "<td" + span + "><a href=\"" + ban + "&banmsk=255" + kickPart + "\">Ban</a></td><td" + span + "><a href=\"" +
           ban + "&banmsk=0" + kickPart + "\">Ban </a></td><td" + span + "><a href=\"" + rip + "\">" +
           (reserved ? "Unreserve" : "Reserve") + "</a></td>";
}

utf8 uidText(size_t uid) { return stringUtil::tos(static_cast<unsigned long>(uid)); }

}  // namespace

utf8 clientIconV2() { return icon(adminIcons::clientV2, "v2 Client"); }
utf8 clientIconV1() { return icon(adminIcons::clientV1, "v1 Client"); }
utf8 clientIconVLC() { return icon(adminIcons::clientVLC, "VLC Client"); }
utf8 clientIconIcecast() { return icon(adminIcons::clientIcecast, "Icecast Client / Relay"); }
utf8 clientIconHTML5() { return icon(adminIcons::clientHTML5, "HTML5 Client"); }
utf8 clientIconRelay() { return icon(adminIcons::clientRelay, "Relay Connection"); }
utf8 clientIconFoobar2000() { return icon(adminIcons::clientFoobar2000, "Foobar2000 Client"); }
utf8 clientIconPlyora() { return icon(adminIcons::clientPlyora, "Plyora Client"); }

// The tests run in order of priority and the first match decides the main icon; 0x08 counts both
// alone and together with 0x01. 0x04 is apart from that choice and puts the relay icon in front.
// So 0x0D (0x01, 0x04, 0x08) gives relay and Plyora, 0x06 gives relay and HTML5, and 0 gives v1.
utf8 clientTypeIcon(unsigned flags) {
    utf8 main;
    if (flags & 0x01)
        main = (flags & 0x08) ? clientIconPlyora() : clientIconV2();
    else if (flags & 0x02)
        main = clientIconHTML5();
    else if (flags & 0x10)
        main = clientIconIcecast();
    else if (flags & 0x20)
        main = clientIconVLC();
    else if (flags & 0x08)
        main = clientIconPlyora();
    else if (flags & 0x40)
        main = clientIconFoobar2000();
    else
        main = clientIconV1();
    return (flags & 0x04) ? clientIconRelay() + main : main;
}

// Strictly less, as std::stable_sort requires: groups with equal times compare as equivalent and
// keep the order they had.
bool listenerRowLess(const listenerTableRow& a, const listenerTableRow& b) {
    return a.firstConnectTime < b.firstConnectTime;
}

utf8 listenerTable(size_t sid, const std::vector<stats::clientData>& records, int listeners, int unique, time_t now) {
    if (records.empty()) return {};
    const utf8 s = adminPage::sidText(sid);
    const linkBase b{"/admin.cgi?sid=" + s + "&mode="};
    // The layout follows the figures passed in, not the records: 5 listeners with 4 unique groups
    // the table, 5 with 5 does not.
    const bool grouped = listeners != unique;
    utf8 rows;
    int written = 0;

    if (!grouped) {
        for (const auto& c : records) {
            if (c.kicked) continue;
            rows += "<tr" + italic(c.reservedIP || isLocal(c.ipAddr)) + "><td>" + addressText(c.hostName, c.ipAddr) +
                    "</td>" + agentCell(c) + durationCell(c, now) + "<td><a href=\"" + b.prefix + "kickdst&kickdst=" +
                    uidText(c.uid) + "\">Kick</a></td>" + addressCells(b, c.hostName, c.ipAddr, uidText(c.uid), c.reservedIP, "") +
                    "</tr>";
            ++written;
        }
    } else {
        // The map walks its keys in address text order, and the stable sort below keeps that order
        // among groups with the same connect time.
        std::map<utf8, listenerTableRow> groups;
        for (const auto& c : records) {
            if (c.kicked) continue;
            auto it = groups.find(c.ipAddr);
            if (it == groups.end()) {
                listenerTableRow r;
                // Time, host name and address come from the first record met for this address;
                // later records add only cells, the count and the reserved mark.
                r.firstConnectTime = c.connectTime;
                r.hostName = c.hostName;
                r.address = c.ipAddr;
                r.listenerCount = 1;
                it = groups.emplace(c.ipAddr, r).first;
            } else {
                // Each further listener ends the row before it and opens its own. The group's
                // first row is opened at the end, where its address cell is added.
                it->second.listenerCells += "</tr><tr" + italic(c.reservedIP || isLocal(c.ipAddr)) + ">";
                ++it->second.listenerCount;
            }
            listenerTableRow& r = it->second;
            // The kick cell's opening tag depends on the final size of the group, so a holder
            // stands in for it. Listeners after the first close their cell at once, as nothing
            // follows it in their row.
            r.listenerCells += agentCell(c) + durationCell(c, now) + openHolder + "<a href=\"" + b.prefix +
                               "kickdst&kickdst=" + uidText(c.uid) + "\">Kick</a>" +
                               (r.listenerCount == 1 ? utf8(closeHolder) : utf8("</td>"));
            if (c.reservedIP) r.anyReserved = true;
            r.kickTarget = c.ipAddr;
        }
        std::vector<listenerTableRow> ordered;
        for (const auto& g : groups) ordered.push_back(g.second);
        std::stable_sort(ordered.begin(), ordered.end(), listenerRowLess);
        for (auto& r : ordered) {
            const int n = r.listenerCount;
            const utf8 span = n >= 2 ? utf8(" rowspan=\"" + stringUtil::tos(n) + "\"") : utf8();
            // The grouped header has a Kick Client and a Kick IP column. A lone listener's single
            // link spans both; with two or more, each gets its own cell and one Kick IP cell
            // covers the group. For 3 listeners the first row has 8 cells, five of them with
            // rowspan 3, and the other two rows have 3 cells each.
            utf8 cells = stringUtil::replaceAll(r.listenerCells, openHolder, n == 1 ? "<td colspan=\"2\">" : "<td>");
            utf8 close = "</td>";
            if (n >= 2)
                close += "<td" + span + "><a href=\"" + b.prefix + "kickdst&kickdst=" + urlUtils::urlEncode(r.kickTarget) +
                         "\">Kick</a></td>";
            close += addressCells(b, r.hostName, r.address, r.kickTarget, r.anyReserved, span);
            // The holder also stood for the end of the first kick cell, which is why its
            // replacement begins with a closing tag.
            cells = stringUtil::replaceAll(cells, closeHolder, close);
            rows += "<tr" + italic(r.anyReserved || isLocal(r.address)) + "><td" + span + ">" +
                    addressText(r.hostName, r.address) + "</td>" + cells;
            written += n;
        }
    }
    // Records can be present and still give no row when all of them are kicked; the section is
    // then left out, heading included.
    if (written == 0) return {};

    utf8 t = "<br><div style=\"overflow:auto;max-height:500px;\"><table class=\"en\" style=\"border:0;text-align:center;"
             "word-wrap:break-word;\" cellpadding=\"3\" cellspacing=\"0\" width=\"100%\" align=\"center\">"
             "<col width=\"15%\"><col width=\"50%\"><col width=\"15%\">"
             "<tr><td colspan=\"8\" class=\"inp\" style=\"padding: 2px 0px;\">Current Listener List</td></tr>"
             "<tr class=\"tll\"><td>Client<br>Address</td><td>User Agent<br>(Type)</td><td>Connected<br>Duration</td>";
    if (grouped) t += "<td>Kick<br>Client</td>";
    t += "<td>Kick<br>IP</td><td>Ban<br>IP</td><td>Ban<br>Subnet</td><td>Reserve<br>Client</td></tr>";
    t += rows;
    // Kick All is offered from two listeners up. Three blank cells place it under the kick column,
    // or under both kick columns when grouped.
    if (written > 1)
        t += "<tr><td style=\"border:0;\"></td><td style=\"border:0;\"></td><td style=\"border:0;\"></td><td" +
             utf8(grouped ? " colspan=\"2\"" : "") + "><b><a href=\"" + b.prefix + "kickdst&kickdst=all\">Kick All</a></b></td>";
    t += "</table></div>";
    return t;
}
