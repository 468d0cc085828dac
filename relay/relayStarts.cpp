#include "relay/relayStarts.h"

#include <mutex>

#include "base/logger.h"
#include "base/stringUtil.h"
#include "protocols/backupSourceStart.h"
#include "relay/protocol_backup.h"
#include "relay/protocol_relay.h"
#include "relay/protocol_relay_marovia.h"
#include "relay/protocol_relay_tsrn.h"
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

// The count check and the construction are one step, so two threads cannot
// both find no connector and both make one.
std::mutex& startLock() {
    static std::mutex m;
    return m;
}

bool alreadyRunning(size_t sid, relayPresence::kind k, const char* what) {
    if (relayPresence::count(sid, k) == 0) return false;
    if (gOptions.relaydebug())
        gLogger.log(ZYN_logger::makeDebugMessage("[RELAY sid=" + stringUtil::tos(static_cast<unsigned long>(sid)) +
                                                 "] A " + what + " connector is already running; not starting another."));
    return true;
}

// At most one backup connector per stream: a backup pump that fails again
// and again must not pile connectors up.
runnable* makeBackup(const config::streamConfig& stream, int lostBitrate, const uniString::utf8& lostContentType) {
    std::lock_guard<std::mutex> g(startLock());
    if (alreadyRunning(stream.streamID, relayPresence::backupConnector, "backup")) return nullptr;
    return new protocol_backup(stream, lostBitrate, lostContentType);
}

}  // namespace

bool relay(const config::streamConfig& stream, int restoring) {
    runnable* r = nullptr;
    {
        std::lock_guard<std::mutex> g(startLock());
        // One restoring connector per stream, however often backups attach.
        if (restoring && alreadyRunning(stream.streamID, relayPresence::restoringConnector, "restoring relay"))
            return false;
        r = new protocol_relay(stream, restoring);
    }
    return schedule(r);
}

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
    clientMakers().relayAlive = [](size_t sid) { return relayPresence::total(sid) > 0; };
    setBackupSourceMaker(&makeBackup);
}

}  // namespace relayStarts
