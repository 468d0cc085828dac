// The starts of the relay layer's objects, and their makers in the layers
// below (the server core starts relays, the sources start backups).
#include "base/logger.h"
#include "protocols/backupSourceStart.h"
#include "relay/protocol_relay.h"
#include "relay/protocol_relay_marovia.h"
#include "relay/protocol_relay_tsrn.h"
#include "relay/relayHandOff.h"
#include "server/serverStartup.h"
#include "server/threadedRunner.h"

namespace relayStarts {

namespace {

bool schedule(runnable* r) {
    if (!r) return false;
    if (threadedRunner::scheduleRunnable(r)) return true;
    delete r;
    return false;
}

}  // namespace

bool relay(const config::streamConfig& stream, int restoring) { return schedule(new protocol_relay(stream, restoring)); }

bool backup(const config::streamConfig& stream, int lostBitrate, const uniString::utf8& lostContentType) {
    return startBackupSource(stream, lostBitrate, lostContentType);
}

bool pump(relayHandOff&& h) {
    runnable* p = nullptr;
    try {
        if (relayConnector::isV2Response(h.headers))
            p = new protocol_relay_tsrn(std::move(h));
        else
            p = new protocol_relay_marovia(std::move(h));
    } catch (...) {
        socketOps::closeTCPSocket(h.socket);
        throw;
    }
    return schedule(p);
}

void registerMakers() {
    clientMakers().relay = [](const config::streamConfig& stream, int restoring) -> runnable* {
        return new protocol_relay(stream, restoring);
    };
}

}  // namespace relayStarts
