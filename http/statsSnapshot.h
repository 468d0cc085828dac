#pragma once
// What the statistics documents show, copied out of the registries first so
// that no stream or statistics lock is held while a document is formatted
// (and so that the writers can be checked against made-up snapshots).

#include <cstddef>
#include <ctime>
#include <vector>

#include "base/uniString.h"
#include "config/config.h"
#include "server/stats.h"
#include "server/streamData.h"
#include "server/streamInfo.h"

// One stream.
struct statsStreamSnapshot {
    size_t streamId = 0;
    streamInfo info;
    streamData::extraInfo extra;
    stats::figures figures;
    size_t streamLimit = 0;          // the stream's own listener limit, 0 for none
    uniString::utf8 streamPath;
    uniString::utf8 sourceHostName;  // the source address's reverse name, when one was looked up
    time_t connectTime = 0;          // of its source
    bool moved = false;              // streammovedurl_N is set: left out of every list
    bool hidden = false;             // its hide setting keeps it from this client: left out too
    bool listed() const { return !moved && !hidden; }
};

// Server-wide values every document reads.
struct statsServerSnapshot {
    size_t maxUser = 32;
    uniString::utf8 version;
    time_t now = 0;
};

// Every stream "/statistics" collects, in ascending ID order, moved and
// hidden ones included.
struct statsAllStreamsSnapshot {
    std::vector<statsStreamSnapshot> streams;
    int activeStreams = 0;
    int uniqueListeners = 0;
};

namespace statsSnapshot {

// "/" below stream 2, else "/stream/N/"; a configured path replaces it,
// with "/" put in front when slashFirst asks and it lacks one.
uniString::utf8 streamPath(size_t streamId, const uniString::utf8& configuredPath, bool slashFirst);

// The stream as the registries hold it now. Its listener limit and path come
// from its configuration record in configs (the public documents' rule).
// withSourceName: the source address's name when namelookups is on and the
// source text would show that address; empty until its look-up has come
// (which is started, never waited for).
statsStreamSnapshot takeStream(size_t streamId, const config::streamConfigMap& configs, bool withSourceName);

statsServerSnapshot takeServer();

// Every stream that exists or is configured (IDs above 0). Unless withHidden,
// a stream whose own hide setting hides its statistics pages is marked
// hidden: its own doors refuse it, so the list of all does not show it either.
statsAllStreamsSnapshot takeAllStreams(bool withSourceNames, bool withHidden);

}  // namespace statsSnapshot
