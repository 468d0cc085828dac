#pragma once
// The administration interface's statistics document (mode viewxml and
// viewjson): one stream's main block, listeners, song history and song
// metadata, or every stream's configuration, chosen by page.
//
//   page 0  main block, listeners, song history
//   page 1  main block
//   page 2  the reply head alone
//   page 3  listeners
//   page 4  song history
//   page 5  song metadata
//   page 6  stream configurations
//   any other page reads as 0.

#include <cstddef>
#include <set>
#include <vector>

#include "admin/songMetadataDocument.h"
#include "base/uniString.h"
#include "config/config.h"
#include "http/statsSnapshot.h"
#include "server/stats.h"

struct adminStatsSnapshot {
    statsStreamSnapshot stream;
    std::vector<stats::clientData> listeners;  // oldest connection first
    songMetadataDocument::parsed metadata;     // the cached v2 metadata; none without a source
    config::streamConfigMap configs;
    std::set<size_t> movedStreams;
    bool requireConfigs = false;
    int maxBitrate = 0;
};

namespace adminStatsDocument {

constexpr int headOnlyPage = 2;

// Pages outside 0 to 6 read as 0.
int effectivePage(int page);

// The stream's listener limit and path follow this document's own rules:
// the limit the stream runs with, and the configured path as written.
// Metadata that does not parse is logged under logPrefix and shown as none.
adminStatsSnapshot takeSnapshot(size_t streamId, int page, const uniString::utf8& logPrefix);

uniString::utf8 xml(const adminStatsSnapshot& s, const statsServerSnapshot& server, int page, bool namesOnly);
// Without the JSON-P wrapper.
uniString::utf8 json(const adminStatsSnapshot& s, const statsServerSnapshot& server, int page, bool namesOnly);

}  // namespace adminStatsDocument
