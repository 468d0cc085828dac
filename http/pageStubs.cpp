// Page writers not written yet. Each answers "not found", as the server did
// before the path was routed; a writer that lands deletes its stub here.

#include "http/protocol_HTTPStyle.h"

using result_t = runnable::timeSliceResult;
using utf8 = uniString::utf8;

// The reply does not depend on the request, and result is only handed on: whatever the scheduler
// is to do next is set through sendMessageAndClose, not here.
void protocol_HTTPStyle::sendRobotsTxt(result_t& result) { sendMessageAndClose(notFoundReply, result); }
void protocol_HTTPStyle::sendFavicon(result_t& result) { sendMessageAndClose(notFoundReply, result); }
void protocol_HTTPStyle::sendIndexCSS(result_t& result) { sendMessageAndClose(notFoundReply, result); }
void protocol_HTTPStyle::sendCollapseImage(result_t& result) { sendMessageAndClose(notFoundReply, result); }
void protocol_HTTPStyle::sendExpandImage(result_t& result) { sendMessageAndClose(notFoundReply, result); }
// The stream number stays unnamed because it is not read: a stream that does not exist gets the
// same answer as a running one.
void protocol_HTTPStyle::sendLegacyStatus(size_t, result_t& result) { sendMessageAndClose(notFoundReply, result); }
// Has nothing to drop, since the resource writers above send a fixed reply and keep no cache. A
// call changes no state, so it may come at any time and be repeated.
void protocol_HTTPStyle::clearStaticResourceCaches() {}

void protocol_HTTPStyle::sendPlaylistPLS(size_t, result_t& result) { sendMessageAndClose(notFoundReply, result); }
void protocol_HTTPStyle::sendPlaylistM3U(size_t, result_t& result) { sendMessageAndClose(notFoundReply, result); }
void protocol_HTTPStyle::sendPlaylistASX(size_t, result_t& result) { sendMessageAndClose(notFoundReply, result); }
void protocol_HTTPStyle::sendPlaylistQTL(size_t, result_t& result) { sendMessageAndClose(notFoundReply, result); }
void protocol_HTTPStyle::sendPlaylistXSPF(size_t, result_t& result) { sendMessageAndClose(notFoundReply, result); }


void protocol_HTTPStyle::sendPlayedXML(size_t, bool, result_t& result) { sendMessageAndClose(notFoundReply, result); }
// The text argument is ignored like the others, so nothing the client sent shows up in the reply.
void protocol_HTTPStyle::sendPlayedJSON(size_t, bool, const utf8&, result_t& result) {
    sendMessageAndClose(notFoundReply, result);
}
void protocol_HTTPStyle::sendNextSongsXML(size_t, result_t& result) { sendMessageAndClose(notFoundReply, result); }
void protocol_HTTPStyle::sendNextSongsJSON(size_t, const utf8&, result_t& result) {
    sendMessageAndClose(notFoundReply, result);
}
// Both numbers are ignored; the int selects nothing here.
void protocol_HTTPStyle::sendCurrentSong(size_t, int, result_t& result) { sendMessageAndClose(notFoundReply, result); }

void protocol_HTTPStyle::sendStreamStatus(size_t, result_t& result) { sendMessageAndClose(notFoundReply, result); }
// result comes before the flag here, while sendPlayedXML and sendArtwork take it last.
void protocol_HTTPStyle::sendStreamList(result_t& result, bool) { sendMessageAndClose(notFoundReply, result); }
void protocol_HTTPStyle::sendPlayedHTML(size_t, result_t& result) { sendMessageAndClose(notFoundReply, result); }

// Neither the stream nor the flag is looked at, and no stream data is read before answering.
void protocol_HTTPStyle::sendArtwork(size_t, bool, result_t& result) { sendMessageAndClose(notFoundReply, result); }
void protocol_HTTPStyle::sendFlashPlayer(result_t& result) { sendMessageAndClose(notFoundReply, result); }
void protocol_HTTPStyle::sendCrossdomain(result_t& result) { sendMessageAndClose(notFoundReply, result); }
