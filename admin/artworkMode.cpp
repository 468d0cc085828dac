// Mode art: the stream's artwork for the administration pages, the same
// reply as the public artwork paths.

#include "admin/protocol_admincgi.h"
#include "http/artwork.h"

void protocol_admincgi::sendArtwork(size_t sid, bool playing, timeSliceResult& result) {
    sendMessageAndClose(artwork::reply(artwork::copy(sid, playing)), result);
}
