/*
 * Turns single stream values into small HTML fragments, and a pair of limits into the one that
 * applies, without keeping state between calls. Displayed names and IRC texts are escaped, while a
 * name that becomes part of a link is url-encoded.
 */
#include "admin/pages/pageTexts.h"

#include "admin/pages/adminPageReply.h"
#include "base/serviceUtil.h"
#include "base/stringUtil.h"
#include "base/urlUtils.h"
#include "base/xmlEscape.h"
#include "http/builtinImages.h"

using utf8 = uniString::utf8;

const char* const stationDirectoryPage = "http://directory.marovia.example/Internet-Radio/";
const char* const directoryErrorsPage = "index.html";
const char* const authhashForumThread = "http://forums.marovia.example/authhash";

utf8 stationNameText(const utf8& name, bool listed) {
    const utf8 shown = escapeXML(stringUtil::printableText(name));
    if (!listed) return shown;
    return utf8("<a target=\"_blank\" href=\"") + stationDirectoryPage + urlUtils::urlEncode(name) + "\">" + shown +
           "</a>";
}

utf8 directoryErrorLink(int code) {
    return utf8("<a target=\"_blank\" href=\"") + directoryErrorsPage + "\">" + stringUtil::tos(code) + "</a>";
}

utf8 listenIcon(size_t sid) {
    return "<a href=\"listen.pls?sid=" + adminPage::sidText(sid) +
           "\"><img border=\"0\" title=\"Listen to Stream\" alt=\"Listen to Stream\" style=\"vertical-align:middle\" "
           "src=\"data:image/png;base64," + builtinImages::listenIconBase64 + "\"></a>";
}

size_t listenerLimit(int streamLimit, size_t maxUser) {
    // The cast turns a negative limit into a very large number: with maxUser 512, both -1 and 0
    // give 512, while 32 gives 32.
    const unsigned own = static_cast<unsigned>(streamLimit);
    return own != 0 && own < maxUser ? own : maxUser;
}

utf8 songUrlLink(const utf8& url) { return "<a target=\"_blank\" href=\"" + linkTarget(url) + "\">view</a>"; }

utf8 ircText(const utf8& irc) {
    // The link shows the text without its six-character scheme, but its target keeps the whole.
    if (!irc.startsWith("irc://")) return escapeXML(irc);
    return "<a href=\"" + escapeXML(irc) + "\">" + escapeXML(irc.substr(6)) + "</a>";
}
