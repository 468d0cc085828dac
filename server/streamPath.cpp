/*
 * Turns a request path into a stream ID by comparing it with the configured paths and otherwise
 * reading the number after "/stream/". The list overload holds the matching rules, and the
 * two-argument one feeds it the streams of gOptions. streamNamedByPath() then examines an answer
 * of 1, which may also stand for an unknown path.
 */
#include "server/streamPath.h"

#include "config/config.h"

namespace {

const char streamForm[] = "/stream/";
constexpr size_t streamFormLength = sizeof streamForm - 1;

bool hasStreamForm(const uniString::utf8& path) { return path.find(streamForm) != uniString::utf8::npos; }

size_t streamFormNumber(const uniString::utf8& path, bool& missingSlash) {
    // The search result is not checked here, so callers must have seen hasStreamForm() hold.
    const size_t at = path.find(streamForm) + streamFormLength;
    const size_t slash = path.find('/', at);
    if (slash == uniString::utf8::npos) missingSlash = true;
    const size_t end = slash == uniString::utf8::npos ? path.size() : slash;
    if (end == at || end - at > 9) return 0;  // nine digits are more than any stream ID
    size_t n = 0;
    for (size_t i = at; i < end; ++i) {
        if (path[i] < '0' || path[i] > '9') return 0;
        n = n * 10 + (path[i] - '0');
    }
    return n;
}

}  // namespace

size_t getStreamIdFromPath(const uniString::utf8& path, bool& missingSlash, const streamPathList& streams) {
    if (streams.empty()) return hasStreamForm(path) ? streamFormNumber(path, missingSlash) : 1;
    size_t result = 1;
    for (const auto& [id, urlPath] : streams) {
        if (path == urlPath) return id;
        // The character after the prefix must be a separator: "/live" matches "/live/x" and
        // "/live;x" but not "/liveshow".
        if (!urlPath.empty() && path.startsWith(urlPath.view()) && path.size() > urlPath.size() &&
            (path[urlPath.size()] == ';' || path[urlPath.size()] == '/'))
            return id;
        if (path == "/") return 1;
        // Only remembered, not returned, so a configured path further down the list still wins
        // over the built-in form.
        if (hasStreamForm(path)) result = streamFormNumber(path, missingSlash);
    }
    return result;
}

size_t getStreamIdFromPath(const uniString::utf8& path, bool& missingSlash) {
    streamPathList streams;
    for (const auto& [id, sc] : gOptions.getStreamConfigs(true)) streams.emplace_back(id, sc.urlPath);
    return getStreamIdFromPath(path, missingSlash, streams);
}

size_t streamNamedByPath(const uniString::utf8& path, bool& missingSlash) {
    const size_t id = getStreamIdFromPath(path, missingSlash);
    if (id != 1 || path.find("/stream/") != uniString::utf8::npos) return id;
    const auto configs = gOptions.getStreamConfigs(true);
    const auto it = configs.find(1);
    // Without a path of its own, stream 1 is reachable here only through the stream form.
    if (it == configs.end() || it->second.urlPath.empty()) return 0;
    const uniString::utf8& own = it->second.urlPath;
    if (path == own) return 1;
    if (path.size() > own.size() && path.startsWith(own.view()) && (path[own.size()] == ';' || path[own.size()] == '/'))
        return 1;
    return 0;
}
