/*
 * Carries out on the running server what a configuration reload asks for. runStreamConfigReload
 * hands a short-lived target to reloadStreamConfigs, and the target's methods pass the work on to
 * the stream registry, the ban and reserved lists and the W3C logs, so the class adds no state of
 * its own. Work on a stream object itself goes through withStream, which holds a reference
 * meanwhile. Relay starts are decided by the relay state, so a stream that has a relay does not
 * get a second one.
 */
#include "server/serverReloadTarget.h"

#include "server/banList.h"
#include "server/directoryLink.h"
#include "server/mainLoop.h"
#include "server/ripList.h"
#include "server/serverStartup.h"
#include "server/streamData.h"
#include "server/w3cLog.h"

using uniString::utf8;

namespace {

const utf8 kReloadPrefix("[CONFIG] ");

// The stream's reference is given back however f ends.
template <class F>
void withStream(size_t streamId, F&& f) {
    streamData* s = streamData::accessStream(streamId);
    // Without a stream f is not called, and there is no reference to give back.
    if (!s) return;
    struct release {
        streamData* s;
        ~release() { streamData::streamClientLost(kReloadPrefix, s); }
    } r{s};
    f(*s);
}

}  // namespace

bool serverReloadTarget::isStreamActive(size_t streamId) {
    // Stays false unless the lambda runs. The reference is gone again on return, so the answer is
    // only a snapshot.
    bool active = false;
    withStream(streamId, [&](streamData&) { active = true; });
    return active;
}

bool serverReloadTarget::hasRelayUrl(size_t streamId) { return streamData::hasRelayUrl(streamId); }

bool serverReloadTarget::isStreamSourceConnected(size_t streamId) {
    return streamData::isStreamSourceConnected(streamId);
}

void serverReloadTarget::killSource(size_t streamId) { streamData::killSource(streamId); }

void serverReloadTarget::killAllSources() { streamData::killAllSources(); }

void serverReloadTarget::updateRunningStream(size_t streamId, const utf8& authHash, const utf8& path, size_t maxUser,
                                             int maxBitrate) {
    streamData::updateStreamConfig(streamId, authHash, path, static_cast<int>(maxUser), maxBitrate);
}

void serverReloadTarget::trimSongHistory(size_t streamId) {
    withStream(streamId, [](streamData& s) { s.trimSongHistory(); });
}

int serverReloadTarget::getRelayState(size_t streamId, bool& notFound) {
    return streamData::getRelayState(streamId, notFound);
}

void serverReloadTarget::setRelayState(size_t streamId, int state) { streamData::setRelayState(streamId, state); }

std::vector<size_t> serverReloadTarget::runningStreamIDs() {
    // The index walk reads 0 for a dead stream as well as past the end, so
    // it runs over every index the registry could hold.
    std::vector<size_t> ids;
    const int total = streamData::totalStreams();
    // Zeros are dropped, so indexes that read 5, 0, 7 give the list 5, 7.
    for (int i = 0; i < total; ++i)
        if (const size_t id = streamData::getStreamIDByIndex(static_cast<size_t>(i))) ids.push_back(id);
    return ids;
}

// The :: selects the free function; without it this member would call itself.
void serverReloadTarget::startStreamRelay(const config::streamConfig& record) { ::startStreamRelay(record); }

int serverReloadTarget::publicPort() { return gPublicPort; }

bool serverReloadTarget::loadBanList(const utf8& path, size_t streamId) { return banList::load(path, streamId); }
bool serverReloadTarget::saveBanList(const utf8& path, size_t streamId) { return banList::save(path, streamId); }
void serverReloadTarget::clearBanList(size_t streamId) {
    while (banList::remove(utf8(), 0, streamId, true)) {
    }
}
bool serverReloadTarget::loadRipList(const utf8& path, size_t streamId) { return ripList::load(path, streamId) != 0; }
bool serverReloadTarget::saveRipList(const utf8& path, size_t streamId) { return ripList::save(path, streamId); }
void serverReloadTarget::clearRipList(size_t streamId) {
    // With anyAddress set the empty text is not matched: each call drops the stream's first entry,
    // so three entries take four calls, the last returning false.
    while (ripList::remove(utf8(), streamId, true)) {
    }
}
void serverReloadTarget::openW3CLog(const utf8& path, size_t streamId) { w3cLog::open(path, streamId); }
void serverReloadTarget::closeW3CLog(size_t streamId) { w3cLog::close(streamId); }

void startStreamRelay(const config::streamConfig& record) {
    // Without a relay URL a connector could only fail for ever.
    if (record.relayUrl.url.empty()) return;
    // Filled in by the call but not read here: the returned state alone decides.
    bool notFound = false;
    switch (streamData::getRelayState(record.streamID, notFound)) {
        case 0:
            startRelay(record);
            break;
        case 2: {
            // The stop is taken back; when nothing of the stream is left to
            // act on that (a pump that has ended), a connector starts.
            streamData::setRelayState(record.streamID, 1);
            // Asked only after the state is 1 again: in the other order a pump could count as
            // alive, then end on the old 2, leaving no relay. With no query installed a connector
            // starts as well.
            const auto& alive = clientMakers().relayAlive;
            if (!alive || !alive(record.streamID)) startRelay(record);
            break;
        }
        default:
            break;  // wanted or running already
    }
}

bool runStreamConfigReload(int force) {
    serverReloadTarget core;
    const bool changed = reloadStreamConfigs(force, core);
    // The directory host may have changed with it.
    if (directoryLink().settingsReloaded) directoryLink().settingsReloaded();
    return changed;
}

void registerStreamConfigReload() {
    // The hook's bool becomes force 1 or 0, and the result is dropped.
    gServiceHooks().reloadStreamConfigs = [](bool force) { runStreamConfigReload(force ? 1 : 0); };
}
