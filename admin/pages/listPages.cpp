// The ban list and reserved list pages: the entries of the list the stream
// uses, a remove link each, and two add forms.

#include <vector>

#include "admin/pages/adminPageReply.h"
#include "admin/protocol_admincgi.h"
#include "base/stringUtil.h"
#include "base/urlUtils.h"
#include "base/xmlEscape.h"
#include "http/httpAdmission.h"
#include "server/banList.h"
#include "server/ripList.h"

using utf8 = uniString::utf8;
using result_t = runnable::timeSliceResult;

namespace {

// Both pages here share one layout: a list on the left and two add forms beside it. Each send
// method fetches its entries, builds the list HTML with a remove link per entry, and describes its
// forms as two addForm values. listPage then assembles the page, calling formCell for each form.
// Adding and removing are not done here: the forms and links send new requests to /admin.cgi,
// whose mode value names the action.
struct addForm {
    const char* heading;
    const char* prompt;
    const char* example;
    const char* mode;
    // Ready-made HTML for the inputs, placed in the form as it stands. Any hidden values the
    // action needs go here too.
    utf8 fields;
    const char* submit;
};

// The form uses GET, so its inputs end up in the query string, with mode and sid sent as hidden
// fields. None of the addForm text is escaped, so callers must pass only fixed text or finished
// HTML.
utf8 formCell(const char* cellStyle, const char* align, size_t sid, const addForm& f) {
    return utf8("<td style=\"") + cellStyle + "\"><br><table class=\"ent\" border=\"0\" cellspacing=\"0\" cellpadding=\"3\" "
           "align=\"" + align + "\"><tr class=\"ent\"><td align=\"center\" class=\"inp\">" + f.heading +
           "</td></tr><tr><td><form method=\"GET\" action=\"/admin.cgi\"><input type=\"hidden\" name=\"mode\" value=\"" +
           f.mode + "\"><input type=\"hidden\" name=\"sid\" value=\"" + adminPage::sidText(sid) +
           "\"><table cellspacing=\"0\" cellpadding=\"3\" border=\"0\"><tr><td align=\"center\">" + f.prompt +
           "<br><i>" + f.example + "</i></td></tr><tr><td align=\"center\">" + f.fields +
           "</td></tr><tr><td align=\"center\" colspan=\"2\"><input class=\"submit\" type=\"submit\" value=\"" + f.submit +
           "\">&nbsp;<input class=\"submit\" type=\"reset\" value=\"Clear\"></td></tr></table></form></td></tr></table></td>";
}

// Numbering starts at 1, giving the names ip1, ip2 and so on, with a dot between boxes but none
// after the last. The size sets only the visible width; three characters are enough for an address
// part up to 255.
utf8 ipFields(int count, int size) {
    utf8 t;
    for (int i = 1; i <= count; ++i) {
        if (i > 1) t += ".";
        t += "<input type=\"text\" name=\"ip" + stringUtil::tos(i) + "\" size=\"" + stringUtil::tos(size) +
             "\" maxlength=\"3\">";
    }
    return t;
}

// The list is inserted unchanged, so the caller must already have escaped the entry text inside
// it.
utf8 listPage(const char* title, size_t sid, const utf8& list, const addForm& first, const addForm& second, bool gzip) {
    utf8 body = adminPage::frameTop(adminPage::streamFrame(title, sid));
    body += "<table width=\"100%\" border=\"0\" cellpadding=\"0\" cellspacing=\"0\"><tr valign=\"top\"><td>" + list + "</td>";
    body += formCell("padding:0 10px 0 10px;", "right", sid, first);
    body += formCell("padding: 0 10px 0 0;", "left", sid, second);
    body += "</tr></table></body></html>";
    body += serverUptimeScript(false);
    return adminPage::reply(body, gzip, adminPage::lengthLine::tight, false);
}

}  // namespace

void protocol_admincgi::sendBanListPage(size_t sid, result_t& result) {
    std::vector<banList::entry> entries;
    // The list id comes from the stream id but is used only for this lookup; the links and forms
    // below send the stream id itself.
    banList::getEntries(entries, httpAdmission::banListId(sid));
    const utf8 s = adminPage::sidText(sid);
    utf8 list;
    if (entries.empty()) {
        list = "<b>&nbsp;No Banned Entries</b><br>";
    } else {
        list = "<b>&nbsp;Ban Entry List:</b><ol>";
        for (const auto& e : entries) {
            list += "<li><b>" + escapeXML(e.address) + "</b>";
            // The comment is optional, and without this test an empty one would leave a stray
            // colon.
            if (!e.comment.empty()) list += " : <b>" + escapeXML(e.comment) + "</b>";
            // A mask of 255 is labelled as a single address and any other value as a subnet. The
            // remove link sends the mask along with the address, so the request says which kind of
            // ban is meant. The address is URL-encoded here because it sits in a query string,
            // unlike the HTML-escaped copy shown as text.
            list += utf8(" - ") + (e.mask == 255 ? "Single&nbsp;IP" : "Subnet") +
                    "&nbsp;ban&nbsp;-&nbsp;<a href=\"/admin.cgi?sid=" + s + "&mode=unbandst&bandst=" +
                    urlUtils::urlEncode(e.address) + "&banmsk=" + stringUtil::tos(e.mask) + "\">remove</a>";
        }
        list += "</ol>";
    }
    // The hidden mask of 255 matches the value the list above labels as a single IP.
    const addForm single{"Ban a Single IP", "Enter&nbsp;the&nbsp;IP&nbsp;address:", "(example 127.0.0.1)", "banip",
                         ipFields(4, 3) + "<input type=\"hidden\" name=\"banmsk\" value=\"255\">", "Ban Single IP"};
    // Only three parts are typed, and hidden fields supply the rest. Entering 10, 1 and 2 sends
    // ip1=10, ip2=1, ip3=2, ip4=0 and banmsk=0, so both ban forms send the same set of names to
    // banip.
    const addForm subnet{"Ban an Entire Subnet", "Enter the Subnet address:", "(example 255.255.255)", "banip",
                         ipFields(3, 1) + ".0-255<input type=\"hidden\" name=\"ip4\" value=\"0\"><input type=\"hidden\" "
                                          "name=\"banmsk\" value=\"0\">",
                         "Ban Whole Subnet"};
    sendMessageAndClose(listPage("Ban List", sid, list, single, subnet, clientAcceptsGzip()), result);
}

void protocol_admincgi::sendReservedListPage(size_t sid, result_t& result) {
    std::vector<ripList::entry> entries;
    ripList::getEntries(entries, httpAdmission::ripListId(sid));
    const utf8 s = adminPage::sidText(sid);
    utf8 list;
    if (entries.empty()) {
        list = "<b>&nbsp;No Reserved Entries</b><br>";
    } else {
        list = "<b>&nbsp;Reserved Entry List:</b><ol>";
        for (const auto& e : entries) {
            list += "<li><b>" + escapeXML(e.address) + "</b>";
            // The resolved text appears in brackets only when the entry has one.
            if (!e.resolved.empty()) list += " (" + escapeXML(e.resolved) + ")";
            // Unlike a ban, a reserved entry is named in its remove link by address alone.
            list += " - <a href=\"/admin.cgi?sid=" + s + "&mode=unripdst&ripdst=" + urlUtils::urlEncode(e.address) +
                    "\">remove</a>";
        }
        list += "</ol>";
    }
    // Both forms here submit the mode ripip and differ in their fields: this one sends ip1 to ip4,
    // the other a single host value.
    const addForm byAddress{"Reserve&nbsp;Connection Slot by IP", "Enter the IP address:", "(example 127.0.0.1)", "ripip",
                            ipFields(4, 3), "Reserve IP"};
    const addForm byHost{"Reserve Connection Slot by Host", "Enter the hostname:", "(example studio.example.com)", "ripip",
                         "<input type=\"text\" name=\"host\" size=\"30\" maxlength=\"256\">", "Reserve Host"};
    sendMessageAndClose(listPage("Reserved List", sid, list, byAddress, byHost, clientAcceptsGzip()), result);
}
