// Mode register: the directory-key page for one of its actions, or the
// clearing of a stream's key.

#include "admin/protocol_admincgi.h"
#include "base/stringUtil.h"
#include "config/config.h"
#include "server/streamData.h"

using utf8 = uniString::utf8;

void protocol_admincgi::authhashRegister(size_t sid, const utf8& action, timeSliceResult& result) {
    if (!streamData::isStreamSourceConnected(sid)) {
        sendRedirect("/admin.cgi", result);
        return;
    }
    streamInfo info;
    streamData::extraInfo extra;
    streamData::getStreamInfo(sid, info, extra);
    if (action == "clear") {
        if (gOptions.writeStreamAuthhash(sid, "", true)) applyStreamAuthhash(sid, "");
        sendRedirect("/admin.cgi", result);
        return;
    }
    const bool hasKey = !info.authHash.empty();
    int page = -1;
    if (action == "manual")
        page = 3;
    else if (!hasKey && action != "update" && action != "remove")
        page = 0;
    else if (hasKey && action == "update")
        page = 1;
    else if (hasKey && action == "remove")
        page = 2;
    // Anything else has no page; no directory request is made for it.
    if (page < 0) {
        sendRedirect("/admin.cgi", result);
        return;
    }
    sendAuthhashPage(sid, page, info, result);
}
