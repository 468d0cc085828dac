// Mode handlers and pages not written yet. A mode answers "Invalid
// resource"; a page answers a bare page under its own title. A handler that
// lands deletes its stub here.

#include "admin/pages/adminPageReply.h"
#include "admin/protocol_admincgi.h"

using result_t = runnable::timeSliceResult;
using utf8 = uniString::utf8;

namespace {

enum class frame { server, stream, authhash };

utf8 placeholderPage(frame f, const char* title, adminPage::lengthLine length, bool gzip) {
    const char* documentTitle = f == frame::server   ? "Marovia Server Administrator"
                                : f == frame::stream ? "Marovia Administrator"
                                                     : "Marovia Authhash Management";
    utf8 body = utf8("<html><head><title>") + documentTitle + "</title></head><body>" + title + "</body></html>";
    if (f != frame::authhash) body += serverUptimeScript(false);
    return adminPage::reply(body, gzip, length, f == frame::authhash);
}

}  // namespace

void protocol_admincgi::sendYPStatusXML(result_t& result) { sendMessageAndClose(invalidResourceReply(), result); }
void protocol_admincgi::sendYPStatusJSON(const utf8&, result_t& result) {
    sendMessageAndClose(invalidResourceReply(), result);
}


void protocol_admincgi::authhashProcessing(size_t, result_t& result) {
    sendMessageAndClose(invalidResourceReply(), result);
}
void protocol_admincgi::authhashManual(size_t, result_t& result) {
    sendMessageAndClose(invalidResourceReply(), result);
}
void protocol_admincgi::authhashForward(size_t, bool, result_t& result) {
    sendMessageAndClose(invalidResourceReply(), result);
}
void protocol_admincgi::authhashRegister(size_t, const utf8&, result_t& result) {
    sendMessageAndClose(invalidResourceReply(), result);
}

void protocol_admincgi::sendBanListPage(size_t, result_t& result) {
    sendMessageAndClose(placeholderPage(frame::stream, "Ban List", adminPage::lengthLine::tight, clientAcceptsGzip()),
                        result);
}
void protocol_admincgi::sendReservedListPage(size_t, result_t& result) {
    sendMessageAndClose(
        placeholderPage(frame::stream, "Reserved List", adminPage::lengthLine::tight, clientAcceptsGzip()), result);
}
void protocol_admincgi::sendHistoryPage(size_t, result_t& result) {
    sendMessageAndClose(
        placeholderPage(frame::stream, "Recently Played", adminPage::lengthLine::tight, clientAcceptsGzip()), result);
}
void protocol_admincgi::sendBandwidthPage(size_t, int, result_t& result) {
    sendMessageAndClose(
        placeholderPage(frame::server, "Server Bandwidth Usage", adminPage::lengthLine::spaced, clientAcceptsGzip()),
        result);
}
void protocol_admincgi::sendSummaryPage(int, result_t& result) {
    sendMessageAndClose(
        placeholderPage(frame::server, "Server Summary", adminPage::lengthLine::spaced, clientAcceptsGzip()), result);
}
void protocol_admincgi::sendStreamPage(size_t, bool, result_t& result) {
    sendMessageAndClose(
        placeholderPage(frame::stream, "Listeners and Status", adminPage::lengthLine::spaced, clientAcceptsGzip()),
        result);
}
void protocol_admincgi::sendSourceDetailsPage(const utf8&, result_t& result) {
    sendMessageAndClose(placeholderPage(frame::server, "Server Source Login Details", adminPage::lengthLine::spaced,
                                        clientAcceptsGzip()),
                        result);
}
// Makes no directory request until the directory client exists.
void protocol_admincgi::sendAuthhashPage(size_t, int, const streamInfo&, result_t& result) {
    sendMessageAndClose(
        placeholderPage(frame::authhash, "Authhash Management", adminPage::lengthLine::tight, clientAcceptsGzip()),
        result);
}
