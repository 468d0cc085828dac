/*
 * Builds the HTML parts the administration pages have in common, each returned as text that the
 * caller joins up. A page starts with frameTop, which writes the document head, the header block
 * and the menu bar its frame kind asks for; the caller appends its content and the closing tags
 * and hands the whole body to reply. The uptime script fills a cell frameTop left empty, so it has
 * to come after the frame in the page. The URL functions at the end turn a relay address into
 * display text, from which the escaped and linked forms are made.
 */
#include "admin/pages/adminPageReply.h"

#include <ctime>

#include "base/serviceUtil.h"
#include "base/stringUtil.h"
#include "base/urlUtils.h"
#include "base/xmlEscape.h"
#include "config/config.h"
#include "config/serverIdentity.h"
#include "server/serverStartup.h"

using utf8 = uniString::utf8;

namespace adminPage {

namespace {

// Fixed, so that a rebuild of the same sources gives the same pages.
constexpr const char* buildDate = "Nov 29 2013";
constexpr const char* helpAddress = "index.html";
constexpr const char* documentationAddress = "index.html";
constexpr const char* directoryKeyHelpAddress = "index.html";

// A table cell of its own, so it can stand only between the cells of a menu row.
constexpr const char* sep = "<td>&nbsp;|&nbsp;</td>";

// Opens a table and leaves it open. frameTop nests two of them, the header and the menu inside it,
// and closes both at the end.
utf8 headerTable() { return "<table width=\"100%\" border=\"0\" cellpadding=\"0\" cellspacing=\"0\">"; }

utf8 buildLink() {
    return utf8("<a target=\"_blank\" title=\"Built: ") + buildDate + "\" href=\"" + helpAddress +
           "\">Marovia Server v" + getVersionString() + "/posix(linux x86)</a>&nbsp;";
}

utf8 helpLinks(const char* between) {
    return utf8("<a target=\"_blank\" href=\"") + helpAddress + "\">Help</a>" + between + "<a target=\"_blank\" href=\"" +
           documentationAddress + "\">Documentation</a>";
}

// Yields only cells; frameTop supplies the row and the table around them. The last cell is not
// followed by sep.
utf8 serverMenu() {
    return "<td align=\"left\">&nbsp;" + helpLinks("&nbsp;&nbsp;|&nbsp;&nbsp;&nbsp;") + "</td>" + sep +
           "<td><a href=\"admin.cgi?mode=bandwidth\">Bandwidth Use</a></td>" + sep +
           "<td><a href=\"admin.cgi\">Server Summary</a></td>" + sep +
           "<td><a href=\"admin.cgi?mode=viewlog&server=1\">Log</a> (<a href=\"admin.cgi?mode=viewlog&server=1"
           "&viewlog=tail\">Tailing</a>&nbsp;|&nbsp;<a href=\"admin.cgi?mode=viewlog&server=1&viewlog=save\">Save</a>)"
           "</td>" + sep + "<td><a href=\"index.html\">Server Logout&nbsp;</a></td>";
}

// Here sid goes into every link but the last, Server Login, which leads to the whole server's
// page.
utf8 streamMenu(size_t sid, bool log) {
    const utf8 s = sidText(sid);
    utf8 m = "<td><a href=\"admin.cgi?sid=" + s + "\">Listeners</a></td>" + sep;
    // The Log cell brings its own separator, so leaving it out doubles none.
    if (log)
        m += "<td><a href=\"admin.cgi?sid=" + s + "&mode=viewlog\">Log</a> (<a href=\"admin.cgi?sid=" + s +
             "&mode=viewlog&viewlog=tail\">Tailing</a>&nbsp;|&nbsp;<a href=\"admin.cgi?sid=" + s +
             "&mode=viewlog&viewlog=save\">Save</a>)</td>" + sep;
    m += "<td><a href=\"admin.cgi?sid=" + s + "&mode=history\">Song History</a></td>" + sep + "<td><a href=\"admin.cgi?sid=" +
         s + "&mode=viewban\">Ban List</a></td>" + sep + "<td><a href=\"admin.cgi?sid=" + s +
         "&mode=viewrip\">Reserved List</a></td>" + sep + "<td><a href=\"index.html?sid=" + s +
         "\">Admin Logout</a></td>" + sep + "<td><a href=\"admin.cgi\">Server Login</a></td>";
    return m;
}

}  // namespace

// A year counts as 52 weeks; zero parts are left out.
const char* const timeWordsFunction =
    "function time(t){"
    "var m=Math.floor(t/60);var s=t-60*m;"
    "var h=Math.floor(m/60);m-=60*h;"
    "var d=Math.floor(h/24);h-=24*d;"
    "var w=Math.floor(d/7);d-=7*w;"
    "var y=Math.floor(w/52);w-=52*y;"
    "var r=\"\";"
    "function p(n,u,l){if(n!=0){r+=n+\" \"+u+(n!=1?\"s\":\"\")+(l?\"\":\" \");}}"
    "p(y,\"year\");p(w,\"week\");p(d,\"day\");p(h,\"hour\");p(m,\"minute\");p(s,\"second\",1);"
    "return r;}";

// Leaves the script element open: the caller adds its statements and the closing tag.
const char* const scriptOpen =
    "<script type=\"text/javascript\" language=\"javascript\">function $(id){return document.getElementById(id);}";

utf8 sidText(size_t sid) { return stringUtil::tos(static_cast<unsigned long>(sid)); }

// Decides only whether the menu entry is drawn. The log mode does its own check of the caller in
// startLogView.
bool streamLogMenu(size_t sid) { return gOptions.streamadminpassword(sid).empty(); }

// The frame keeps the title pointer, not a copy, so the text must live until frameTop has run.
frame streamFrame(const char* title, size_t sid) {
    frame f;
    f.kind = frameKind::stream;
    f.title = title;
    f.sid = sid;
    f.streamLog = streamLogMenu(sid);
    return f;
}

utf8 metaRefresh(int seconds, const utf8& target) {
    return "<meta http-equiv=\"refresh\"content=\"" + stringUtil::tos(seconds) + "; url=" + target + "\">";
}

utf8 frameTop(const frame& f) {
    const char* documentTitle = f.kind == frameKind::server   ? "Marovia Server Administrator"
                                : f.kind == frameKind::stream ? "Marovia Administrator"
                                                              : "Marovia Authhash Management";
    utf8 t = "<!DOCTYPE html PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\" "
             "\"http://www.w3.org/TR/html4/loose.dtd\"><html><head><title>";
    t += documentTitle;
    t += "</title><link href=\"index.css\" rel=\"stylesheet\" type=\"text/css\">";
    t += f.extraHead;
    t += "</head><body style=\"margin: 0px;\">" + headerTable();
    // This kind has its own title and menu, so title, sid and streamLog go unread. It also has no
    // "up" cell, which the script of serverUptimeScript writes to.
    if (f.kind == frameKind::authhash) {
        t += "<tr><td><font class=\"logo\">&nbsp;Marovia Authhash Management</font></td></tr>"
             "<tr><td align=\"right\">" + buildLink() + "</td></tr>"
             "<tr><td class=\"thr\">" + headerTable() + "<tr class=\"tnl\"><td align=\"left\" style=\"width:40%\">&nbsp;" +
             helpLinks("&nbsp;&nbsp;|&nbsp;&nbsp; ") +
             "<font style=\"font-size:10pt;\">&rarr;</font><a target=\"_blank\" href=\"" + directoryKeyHelpAddress +
             "\">Authhash Management</a></td><td align=\"center\"><a href=\"admin.cgi\">Server Summary</a></td>"
             "<td align=\"right\"><a href=\"index.html\">Server Logout&nbsp;</a></td></tr></table></td></tr></table>";
        return t;
    }
    // The title goes in as markup, unescaped, so it must not carry outside text.
    t += utf8("<tr><td colspan=\"2\"><font class=\"logo\">&nbsp;Marovia ") + f.title + "</font></td></tr>";
    t += "<tr><td id=\"up\"></td><td align=\"right\">" + buildLink() + "</td></tr>";
    t += "<tr><td class=\"thr\" align=\"center\" colspan=\"2\">" + headerTable() + "<tr align=\"center\" class=\"tnl\">";
    t += f.kind == frameKind::server ? serverMenu() : streamMenu(f.sid, f.streamLog);
    t += "</tr></table></td></tr></table>";
    return t;
}

// The head ends after its last header line, without the blank line; httpReply gets it in that form
// together with the body.
utf8 reply(utf8 body, bool gzip, lengthLine length, bool noCache) {
    utf8 head = "HTTP/1.1 200 OK\r\nContent-Type:text/html;charset=utf-8\r\n";
    if (noCache) head += "Cache-Control:no-cache\r\n";
    return httpReply(head, std::move(body), gzip, length == lengthLine::spaced);
}

}  // namespace adminPage

// The server sends the seconds run so far and the browser counts on from there. count() adds one
// before it shows anything: at 59 seconds the first display is already "1 minute".
utf8 serverUptimeScript(bool bare) {
    const long long seconds = static_cast<long long>(::time(nullptr)) - static_cast<long long>(gStartTime);
    utf8 s;
    if (!bare) s += adminPage::scriptOpen;
    s += "var i=" + stringUtil::tos(seconds) + ";";
    s += adminPage::timeWordsFunction;
    // count() runs at once, not only after the first second, so the "up" element must already be
    // in the page above the script.
    s += "function count(){i++;$(\"up\").innerHTML=\"&nbsp;Uptime: \"+(i==0?\"Starting...\":time(i));}"
         "count();setInterval(count,1000);";
    if (!bare) s += "</script>";
    return s;
}

utf8 displayUrlText(const utf8& url) {
    // A relay's user name and password are for its source alone.
    const utf8 shown = urlUtils::withoutUserInfo(url);
    utf8 r = shown.startsWith("http://") ? shown.substr(7) : shown;
    const size_t stream = r.find("/stream/");
    const size_t last = r.rfind("/");
    // The slash goes only if it is the last character and comes after the start of "/stream/"; the
    // final slash of another path stays.
    if (stream != utf8::npos && last != utf8::npos && stream < last && last + 1 == r.size()) r = r.substr(0, last);
    return r;
}

utf8 urlForDisplay(const utf8& url) { return escapeXML(displayUrlText(url)); }

utf8 displayUrlLink(const utf8& url) { return urlLink(displayUrlText(url), false); }
