#pragma once
// The live reload of the configuration file: the server-wide settings that
// may change while running, and the stream configurations that left, entered
// or changed in the file, applied to gOptions and to the running server.
//
// The configuration sits below the server core, so everything the reload
// does to running streams, lists and access logs goes through a reloadTarget
// that the core supplies.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/uniString.h"
#include "config/config.h"

class reloadTarget {
public:
    virtual ~reloadTarget() = default;

    // ---- running streams: no call keeps a stream reference it took ----
    virtual bool isStreamActive(size_t streamId) = 0;
    virtual bool hasRelayUrl(size_t streamId) = 0;
    virtual bool isStreamSourceConnected(size_t streamId) = 0;
    virtual void killSource(size_t streamId) = 0;
    virtual void killAllSources() = 0;
    // The running stream takes a changed key, path and limits in place.
    virtual void updateRunningStream(size_t streamId, const uniString::utf8& authHash, const uniString::utf8& path,
                                     size_t maxUser, int maxBitrate) = 0;
    virtual void trimSongHistory(size_t streamId) = 0;
    virtual int getRelayState(size_t streamId, bool& notFound) = 0;
    virtual void setRelayState(size_t streamId, int state) = 0;
    // Every stream the registry serves now, dead ones left out.
    virtual std::vector<size_t> runningStreamIDs() = 0;
    virtual void startStreamRelay(const config::streamConfig& record) = 0;
    virtual int publicPort() = 0;

    // ---- one stream's lists and access log (failures are logged there) ----
    virtual bool loadBanList(const uniString::utf8& path, size_t streamId) = 0;
    virtual bool saveBanList(const uniString::utf8& path, size_t streamId) = 0;
    virtual void clearBanList(size_t streamId) = 0;
    virtual bool loadRipList(const uniString::utf8& path, size_t streamId) = 0;
    virtual bool saveRipList(const uniString::utf8& path, size_t streamId) = 0;
    virtual void clearRipList(size_t streamId) = 0;
    virtual void openW3CLog(const uniString::utf8& path, size_t streamId) = 0;
    virtual void closeW3CLog(size_t streamId) = 0;
};

// Bits of the change mask of config::updateStreamConfig, one a stream option.
namespace streamChange {
enum : uint32_t {
    authHash = 0x1,
    path = 0x2,
    relayUrl = 0x4,
    maxUser = 0x8,
    password = 0x10,
    adminPassword = 0x20,
    publicServer = 0x40,
    allowRelay = 0x80,
    allowPublicRelay = 0x100,
    ripOnly = 0x200,
    autoDumpTime = 0x400,
    autoDumpUsers = 0x800,
    listenerTime = 0x1000,
    songHistory = 0x2000,
    cipherKey = 0x4000,
    introFile = 0x8000,
    backupFile = 0x10000,
    banFile = 0x20000,
    ripFile = 0x40000,
    w3cLog = 0x80000,
    maxBitrate = 0x100000,
    backupUrl = 0x200000,
    hideStats = 0x400000,
    movedUrl = 0x800000,
};
// A running source cannot follow these changes: it is disconnected.
constexpr uint32_t kicksSource =
    relayUrl | password | publicServer | cipherKey | introFile | backupFile | backupUrl | movedUrl;
// These kick only a stream that relays.
constexpr uint32_t kicksRelay = allowRelay | allowPublicRelay;
}  // namespace streamChange

// One reload of the file gOptions was loaded from; force disconnects the
// source of every stream that stays and starts every configured relay.
// True when something the administration pages show has changed. Runs are
// serialised: a second caller waits for the first.
bool reloadStreamConfigs(int force, reloadTarget& core);
