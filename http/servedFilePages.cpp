// The player file and the cross-domain policy, from the configuration's
// caches.

#include "base/serviceUtil.h"
#include "config/config.h"
#include "http/protocol_HTTPStyle.h"

namespace {

// A cached file as a reply: its gzip copy for a client that takes gzip.
uniString::utf8 servedFileReply(const char* head, const uniString::utf8& text, const uniString::utf8& gzipCopy,
                                bool gzip) {
    if (gzip && !gzipCopy.empty())
        return httpReply(uniString::utf8(head) + "Content-Encoding:gzip\r\n", gzipCopy, false);
    return httpReply(head, text, false);
}

}  // namespace

void protocol_HTTPStyle::sendFlashPlayer(timeSliceResult& result) {
    const uniString::utf8 text = gOptions.getFlashPlayerFile();
    if (text.empty()) {
        sendMessageAndClose(notFoundReply, result);
        return;
    }
    sendMessageAndClose(servedFileReply("HTTP/1.1 200 OK\r\nContent-Type:application/x-shockwave-flash\r\n", text,
                                        gOptions.getFlashPlayerFileGzip(), m_request.gzipAccepted()),
                        result);
}

void protocol_HTTPStyle::sendCrossdomain(timeSliceResult& result) {
    sendMessageAndClose(
        servedFileReply("HTTP/1.1 200 OK\r\nContent-Type:text/x-cross-domain-policy\r\nConnection:close\r\n",
                        gOptions.getCrossdomainFile(), gOptions.getCrossdomainFileGzip(), m_request.gzipAccepted()),
        result);
}
