/*
 * Builds the top part of the public HTML pages as one string, from doctype to navigation bar. Both
 * frames append the same pieces in a fixed order: doctype, document head, title, version link,
 * then their own row of links. The markup is nested across these pieces, with tags opened in one
 * and closed in a later one, so a change to one piece has to be matched in the others. The frames
 * close their tables but leave body and html open for whatever the caller appends.
 */
#include "http/publicPageFrame.h"

#include "base/stringUtil.h"
#include "config/serverIdentity.h"
#include "http/builtinImages.h"

namespace publicPages {

const char homePageAddress[] = "https://www.example.org/mv_serv/";
const char helpForumAddress[] = "https://www.example.org/mv_serv/forum/";
const char documentationAddress[] = "https://www.example.org/mv_serv/docs/";
const char directoryListingAddress[] = "https://www.example.org/directory/?s=";
const char icqContactAddress[] = "https://www.example.org/icq/?uin=";

// The preprocessor fills in the date when this file is compiled, so a build that reuses its object
// file keeps the older date. A day below 10 is padded with a blank, as in "Nov  9 2013".
const char* buildDate() { return __DATE__; }

namespace {

// Starts with a blank because it follows the public identifier, and closes the doctype tag the
// caller opened.
const char dtdIdentifier[] = " \"http://www.w3.org/TR/html4/loose.dtd\">";
// Ends inside the open logo font tag, so the text appended next becomes the banner title.
const char documentHead[] =
    "<html><head><title>Marovia Server</title><link href=\"index.css\" rel=\"stylesheet\" type=\"text/css\"></head>"
    "<body style=\"margin: 0px;\"><table width=\"100%\" border=\"0\" cellpadding=\"0\" cellspacing=\"0\"><tr><td>"
    "<font class=\"logo\">&nbsp;Marovia ";

// Closes the font, cell and row left open by documentHead, adds the version row, then opens a
// third row holding an inner table. The caller must supply that table's rows and close both
// tables.
uniString::utf8 versionLink() {
    uniString::utf8 out("</font></td></tr><tr><td align=\"right\"><a target=\"_blank\" title=\"Built: ");
    out += buildDate();
    out += "\" href=\"";
    out += homePageAddress;
    out += "\">Marovia Server v";
    out += getVersionString();
    out += "/posix(linux x86)</a>&nbsp;</td></tr><tr><td class=\"thr\" align=\"center\">"
           "<table width=\"100%\" border=\"0\" cellpadding=\"0\" cellspacing=\"0\">";
    return out;
}

}  // namespace

uniString::utf8 listenIcon() {
    uniString::utf8 out(
        "<img border=\"0\" title=\"Listen to Stream\" alt=\"Listen to Stream\" style=\"vertical-align:middle\" "
        "src=\"data:image/png;base64,");
    // The image data is embedded in the page, so the browser makes no further request for it.
    out += builtinImages::listenIconBase64;
    out += "\">";
    return out;
}

uniString::utf8 pageFrame(const char* title, const navigation& nav) {
    const std::string s = stringUtil::tos(static_cast<unsigned long>(nav.streamId));
    // Ends one entry and adds the separator cell. The last entry closes its own link and cell
    // instead, so no separator trails the bar.
    const char* bar = "</a></td><td>&nbsp;|&nbsp;</td>";
    uniString::utf8 out("<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\"");
    out += dtdIdentifier;
    out += documentHead;
    out += title;
    out += versionLink();
    out += "<tr align=\"center\" class=\"tnl\">";
    out += "<td><a href=\"index.html?sid=" + s + "\">Status" + bar;
    // Optional entries bring their own separator, so leaving one out leaves no gap: with only
    // listen set, the bar reads Status | Listen | Stream URL | Admin Login | Server Login.
    if (nav.songHistory) out += "<td><a href=\"played.html?sid=" + s + "\">Song History" + bar;
    if (nav.listen) out += "<td><a href=\"listen.pls?sid=" + s + "\">Listen" + listenIcon() + bar;
    out += "<td><a target=\"_blank\" href=\"home.html?sid=" + s + "\">Stream URL" + bar;
    out += "<td><a href=\"admin.cgi?sid=" + s + "\">Admin Login" + bar;
    // Carries no sid, unlike the other links, as it is not tied to one stream. The closing tags
    // end the inner table, its cell and row, and the outer table.
    out += "<td><a href=\"admin.cgi\">Server Login</a></td></tr></table></td></tr></table>";
    return out;
}

uniString::utf8 streamListFrame() {
    uniString::utf8 out("<!DOCTYPE html PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\"");
    out += dtdIdentifier;
    out += documentHead;
    out += "Stream Summary";
    out += versionLink();
    out += "<tr class=\"tnl\"><td align=\"left\">&nbsp;<a target=\"_blank\" href=\"";
    out += helpForumAddress;
    out += "\">Help</a>&nbsp;&nbsp;|&nbsp;&nbsp; <a target=\"_blank\" href=\"";
    out += documentationAddress;
    out += "\">Documentation</a></td><td align=\"right\"><a href=\"admin.cgi\">Server Login&nbsp;</a></td></tr>"
           "</table></td></tr></table>";
    return out;
}

}  // namespace publicPages
