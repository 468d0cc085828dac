// Mode handlers not written yet: each answers "Invalid resource". A handler
// that lands deletes its stub here.

#include "admin/protocol_admincgi.h"

using result_t = runnable::timeSliceResult;
using utf8 = uniString::utf8;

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

