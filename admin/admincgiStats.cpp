// mode=viewxml and mode=viewjson: the administration statistics documents.

#include "admin/adminStatsDocument.h"
#include "admin/protocol_admincgi.h"
#include "base/jsonp.h"
#include "base/serviceUtil.h"
#include "http/statsDocument.h"
#include "http/statsSnapshot.h"

using uniString::utf8;

void protocol_admincgi::sendStatsXML(size_t sid, int page, int iponly, timeSliceResult& result) {
    const utf8 head = statsDocument::replyHead(statsDocument::xmlContentType);
    // For this page value the blank line that ends the head completes the reply. Returning here
    // means no snapshot is taken and no body is built.
    if (page == adminStatsDocument::headOnlyPage) {
        sendMessageAndClose(head + "\r\n", result);
        return;
    }
    // The stream figures are taken once and the server figures once, in the call below, and the
    // whole document is built from those two. Any iponly value other than zero counts as true.
    const adminStatsSnapshot s = adminStatsDocument::takeSnapshot(sid, page, m_logPrefix);
    sendMessageAndClose(
        httpReply(head, adminStatsDocument::xml(s, statsSnapshot::takeServer(), page, iponly != 0), clientAcceptsGzip()),
        result);
}

void protocol_admincgi::sendStatsJSON(size_t sid, int page, int iponly, const utf8& callback,
                                      timeSliceResult& result) {
    const utf8 head = statsDocument::replyHead(statsDocument::jsonContentType);
    if (page == adminStatsDocument::headOnlyPage) {
        sendMessageAndClose(head + "\r\n", result);
        return;
    }
    const adminStatsSnapshot s = adminStatsDocument::takeSnapshot(sid, page, m_logPrefix);
    const utf8 body = adminStatsDocument::json(s, statsSnapshot::takeServer(), page, iponly != 0);
    // The callback is applied before httpReply sees the body, so the reply is built around the
    // finished, wrapped text.
    sendMessageAndClose(httpReply(head, jsonpWrap(callback, body), clientAcceptsGzip()), result);
}
