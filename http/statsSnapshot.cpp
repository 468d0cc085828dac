/*
 * Copies stream, statistics and option values into plain structs that a writer can format
 * afterwards. takeAllStreams fetches the configuration map once and hands it to takeStream for
 * each listed stream, and takeStream asks streamPath for the path to show. The values come from
 * separate calls made one after another, so a snapshot is not a single atomic picture: a source
 * may connect or leave between two reads.
 */
#include "http/statsSnapshot.h"

#include <set>
#include <string>

#include "base/addressNames.h"
#include "base/stringUtil.h"
#include "config/serverIdentity.h"
#include "http/urlRouting.h"

namespace statsSnapshot {

// A configured path wins even for streams 0 and 1. With slashFirst, "live" becomes "/live" and
// "/live" stays as it is; without a configured path, stream 1 gives "/" and stream 3 gives
// "/stream/3/".
uniString::utf8 streamPath(size_t streamId, const uniString::utf8& configuredPath, bool slashFirst) {
    if (!configuredPath.empty())
        return slashFirst && !configuredPath.startsWith("/") ? "/" + configuredPath : configuredPath;
    if (streamId < 2) return "/";
    return "/stream/" + stringUtil::tos(static_cast<unsigned long>(streamId)) + "/";
}

statsStreamSnapshot takeStream(size_t streamId, const config::streamConfigMap& configs, bool withSourceName) {
    statsStreamSnapshot s;
    s.streamId = streamId;
    streamData::getStreamInfo(streamId, s.info, s.extra);
    s.figures = stats::getStats(streamId, false);
    s.connectTime = streamData::getStreamConnectTime(streamId);
    s.moved = !gOptions.streammovedurl(streamId).empty();
    // A stream without a configuration record keeps the limit 0 and gets the path derived from its
    // ID.
    const auto it = configs.find(streamId);
    if (it != configs.end()) s.streamLimit = it->second.maxStreamUser;
    s.streamPath = streamPath(streamId, it != configs.end() ? it->second.urlPath : uniString::utf8(), true);

    // With a backup source active or a relay URL set, the source text does not show this address,
    // so no name is looked up for it.
    const bool addressShown = s.extra.sourceIsConnected && !s.extra.backupSourceActive && !s.extra.hasRelayUrl;
    if (withSourceName && addressShown && gOptions.namelookups())
        s.sourceHostName = addressNames::nameOf(s.info.sourceAddress.toStdString());
    return s;
}

statsServerSnapshot takeServer() {
    statsServerSnapshot s;
    s.maxUser = gOptions.maxuser();
    s.version = getVersionString();
    s.now = ::time(nullptr);
    return s;
}

namespace {

// A stream that follows the server's setting is hidden with the whole list.
bool hiddenByItsOwnSetting(size_t id) {
    return urlRouting::hasOwnHideSetting(id) && urlRouting::hidesPage(id, true);
}

}  // namespace

statsAllStreamsSnapshot takeAllStreams(bool withSourceNames, bool withHidden) {
    const config::streamConfigMap configs = gOptions.getStreamConfigs(true);
    // The set merges existing and configured streams, so an ID found in both appears once:
    // existing 3 and 1 with configured 0, 1 and 2 give 1, 2, 3.
    std::set<size_t> ids;
    for (const auto& [id, unused] : streamData::getStreamIDs()) ids.insert(id);
    for (const auto& [id, unused] : configs)
        if (id != 0) ids.insert(id);

    statsAllStreamsSnapshot all;
    for (size_t id : ids) {
        statsStreamSnapshot s;
        s.streamId = id;
        s.moved = !gOptions.streammovedurl(id).empty();
        // takeStream does not set hidden; its default of false fits because only listed streams
        // are passed on to it.
        s.hidden = !withHidden && hiddenByItsOwnSetting(id);
        // A stream not shown is not read.
        all.streams.push_back(s.listed() ? takeStream(id, configs, withSourceNames) : s);
    }
    // Needed only as the call's output argument; the value is not used.
    size_t lastId = 0;
    all.activeStreams = streamData::totalActiveStreams(lastId);
    all.uniqueListeners = stats::getTotalUniqueListeners();
    return all;
}

}  // namespace statsSnapshot
