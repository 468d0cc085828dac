#pragma once
// The starts of the relay layer's objects: connectors and pumps create each
// other, and the layers below reach them through the makers installed here.

#include "base/uniString.h"
#include "config/config.h"
#include "relay/relayHandOff.h"

namespace relayStarts {

// Each makes the object and schedules it; false when nothing was started.
bool relay(const config::streamConfig& stream, int restoring);
bool backup(const config::streamConfig& stream, int lostBitrate, const uniString::utf8& lostContentType);
// The pump for the response (v1 or v2); takes the socket in any case.
bool pump(relayHandOff&& h);

// Installs the relay and backup makers in the server core and the sources.
void registerMakers();

}  // namespace relayStarts
