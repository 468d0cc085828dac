// Page writers not written yet. Each answers "not found", as the server did
// before the path was routed; a writer that lands deletes its stub here.

#include "http/protocol_HTTPStyle.h"

using result_t = runnable::timeSliceResult;
using utf8 = uniString::utf8;

void protocol_HTTPStyle::sendStatsXML(size_t, bool, const utf8&, bool, result_t& result) {
    sendMessageAndClose(notFoundReply, result);
}
void protocol_HTTPStyle::sendStatsJSON(size_t, bool, const utf8&, bool, const utf8&, result_t& result) {
    sendMessageAndClose(notFoundReply, result);
}
