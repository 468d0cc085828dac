#pragma once
// The running server as the live reload of the configuration sees it: the
// stream registry, the ban and reserved lists and the W3C logs.

#include "config/configReload.h"

class serverReloadTarget : public reloadTarget {
public:
    bool isStreamActive(size_t streamId) override;
    bool hasRelayUrl(size_t streamId) override;
    bool isStreamSourceConnected(size_t streamId) override;
    void killSource(size_t streamId) override;
    void killAllSources() override;
    void updateRunningStream(size_t streamId, const uniString::utf8& authHash, const uniString::utf8& path,
                             size_t maxUser, int maxBitrate) override;
    void trimSongHistory(size_t streamId) override;
    int getRelayState(size_t streamId, bool& notFound) override;
    void setRelayState(size_t streamId, int state) override;
    std::vector<size_t> runningStreamIDs() override;
    void startStreamRelay(const config::streamConfig& record) override;
    int publicPort() override;
    bool loadBanList(const uniString::utf8& path, size_t streamId) override;
    bool saveBanList(const uniString::utf8& path, size_t streamId) override;
    void clearBanList(size_t streamId) override;
    bool loadRipList(const uniString::utf8& path, size_t streamId) override;
    bool saveRipList(const uniString::utf8& path, size_t streamId) override;
    void clearRipList(size_t streamId) override;
    void openW3CLog(const uniString::utf8& path, size_t streamId) override;
    void closeW3CLog(size_t streamId) override;
};

// Starts the relay of a configured stream unless one is wanted already; a
// relay asked to stop is wanted again instead.
void startStreamRelay(const config::streamConfig& record);

// One reload against the running server (signals and administrators).
bool runStreamConfigReload(int force);

// Gives the main loop's SIGUSR1 and SIGUSR2 their reload.
void registerStreamConfigReload();
