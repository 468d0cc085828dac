// Stream records built from the per-stream options, and the URL splitter.
#include <cstdlib>

#include "base/logSafe.h"
#include "base/logger.h"
#include "base/stringUtil.h"
#include "base/urlUtils.h"
#include "config/config.h"

using uniString::utf8;

// parseUrl returns its input unchanged, so url keeps the full text, user name and password
// included, while server, port and path come from the stripped form.
config::urlObj::urlObj(const utf8& text) { url = parseUrl(text, server, port, path); }

utf8 config::parseUrl(const utf8& url, utf8& server, int& port, utf8& path) {
    server.clear();
    path.clear();
    port = 0;
    if (url.empty()) return url;

    // A user name and password are never sent upstream. The host follows
    // the last "@", as on every page and log line that shows the URL: a
    // password with an unencoded "/", "?" or "#" still leads where its
    // operator meant (and is warned of at load).
    utf8 rest = urlUtils::withoutUserInfo(url);
    const size_t scheme = rest.find("://");
    if (scheme != utf8::npos) rest = rest.substr(scheme + 3);

    const size_t colon = rest.find(':');
    const size_t slash = rest.find('/');
    // A colon after the first slash belongs to the path, not to a port: "host/a:b" gives "host",
    // 80 and "/a:b".
    if (colon == utf8::npos || (slash != utf8::npos && slash < colon)) {
        server = rest.substr(0, slash);
        port = 80;
        rest = slash == utf8::npos ? utf8() : rest.substr(slash);
    } else {
        server = rest.substr(0, colon);
        rest = rest.substr(colon + 1);
        const size_t end = rest.find('/');
        const utf8 portText = rest.substr(0, end);
        const long p = std::strtol(portText.c_str(), nullptr, 10);
        // Port text that starts with no number gives 0, and so does one out of range:
        // "host:70000/a" ends with port 0, not with a wrapped value.
        port = p < 0 || p > 65535 ? 0 : static_cast<int>(p);
        rest = end == utf8::npos ? utf8() : rest.substr(end);
    }
    path = rest.empty() ? utf8("/") : rest;
    return url;
}

namespace {

// The scheme as parseUrl reads past it: the text before the first "://".
bool asksForTls(const utf8& url) {
    const size_t scheme = url.find("://");
    return scheme != utf8::npos && stringUtil::toLower(url.substr(0, scheme)) == "https";
}

void warn(const utf8& text) { gLogger.log(ZYN_logger::makeWarnMessage(config::logSectionName() + text)); }

// The two checks are independent, so one URL can cause two warnings. The URL is shown without its
// user name and password.
void warnOfUrl(size_t streamID, const char* kind, const config::urlObj& u) {
    const utf8 which = utf8("The ") + kind + " URL of stream config# " + stringUtil::tos(streamID) +
                       " (`" + logSafe(urlUtils::withoutUserInfo(u.url)) + "') ";
    if (asksForTls(u.url))
        warn(which + "asks for TLS, which this server does not speak: it is fetched as plain HTTP from " +
             logSafe(u.server) + ":" + stringUtil::tos(u.port));
    if (urlUtils::userInfoNeedsEncoding(u.url))
        warn(which + "holds \"/\", \"?\" or \"#\" in its user name or password: they must be percent-encoded "
             "there (%2F, %3F, %23). Until then everything up to its last \"@\" is taken as user name and "
             "password (an \"@\" in a path or query must be written %40)");
}

}  // namespace

void config::warnOfUrls(const streamConfigMap& streams) {
    for (const auto& [id, r] : streams) {
        warnOfUrl(id, "relay", r.relayUrl);
        warnOfUrl(id, "backup", r.backupUrl);
    }
}

// The per-stream lists may be shorter than a stream's ID. An entry that exists but is empty is
// returned as it is, not replaced by the default.
utf8 config::valueAt(const std::vector<utf8>& v, size_t index, const utf8& defaultText) {
    return index < v.size() ? v[index] : defaultText;
}

utf8 config::valueAtOr(const std::vector<utf8>& v, size_t index, const char* defaultText) {
    return index < v.size() ? v[index] : utf8(defaultText);
}

namespace {
template <class T>
T elementOr(const std::vector<T>& v, size_t i, T def) {
    return i < v.size() ? T(v[i]) : def;
}
}  // namespace

config::streamConfigMap config::getStreamConfigs(bool fallback) {
    // streamConfigsHeld takes no lock itself; m_lock has to be held while it runs.
    lockGuard g(m_lock);
    return streamConfigsHeld(fallback);
}

// Builds one record for each usable ID in streamid. Without fallback a record holds just the
// stream's own settings; with it, gaps are filled from entry 0 of the server-wide lists.
config::streamConfigMap config::streamConfigsHeld(bool fallback) const {
    const auto s = view();
    // The server-wide values always come from the running configuration.
    const auto global = (fallback && this != &gOptions) ? gOptions.view() : s;
    const int legacyPort = fallback ? legacySourcePortInEffect() : -1;
    const bool streamOne = m_streamOne.load();

    streamConfigMap out;
    for (const t_size e : s->streamid) {
        if (e == 1 && !streamOne) continue;
        // Stream 0 stands for the server itself everywhere else, and IDs
        // index per-stream tables: a value outside the stream range names no
        // stream.
        if (e == 0 || e > maxStreamID) continue;
        // The per-stream lists are indexed by the stream ID itself, so stream 3 reads entry 3.
        streamConfig r(e);
        r.authHash = valueAt(s->streamauthhash, e, utf8());
        r.urlPath = valueAt(s->streampath, e, utf8());
        r.relayUrl = urlObj(valueAt(s->streamrelayurl, e, utf8()));
        r.backupUrl = urlObj(valueAt(s->streambackupurl, e, utf8()));
        r.maxStreamUser = elementOr<t_size>(s->streammaxuser, e, 0);
        r.maxStreamBitrate = elementOr<t_int>(s->streammaxbitrate, e, 0);
        r.allowRelay = elementOr<bool>(s->streamallowrelay, e, true);
        r.allowPublicRelay = elementOr<bool>(s->streamallowpublicrelay, e, true);
        r.adminPassword = valueAt(s->streamadminpassword, e, utf8());
        r.password = valueAt(s->streampassword, e, utf8());
        r.publicServer = valueAt(s->streampublicserver, e, utf8());
        r.portLegacy = elementOr<t_int>(s->streamportlegacy, e, -1);
        if (fallback) {
            // A stream limit above the server's becomes 0: with maxuser 32, a stream value of 50
            // turns into 0 and 20 stays.
            if (r.maxStreamUser > elementOr<t_size>(global->maxuser, 0, 32)) r.maxStreamUser = 0;
            // For these three the set of stream IDs decides, not the value, because 0 or false can
            // be a stream's own setting. The texts below count as unset when empty.
            if (!s->streammaxbitrate_streams.count(e)) r.maxStreamBitrate = elementOr<t_int>(global->maxbitrate, 0, 0);
            if (!s->streamallowrelay_streams.count(e)) r.allowRelay = elementOr<bool>(global->allowrelay, 0, true);
            if (!s->streamallowpublicrelay_streams.count(e))
                r.allowPublicRelay = elementOr<bool>(global->allowpublicrelay, 0, true);
            if (r.adminPassword.empty()) r.adminPassword = valueAt(global->adminpassword, 0, utf8());
            if (r.password.empty()) r.password = valueAt(global->password, 0, utf8());
            if (r.publicServer.empty()) r.publicServer = valueAt(global->publicserver, 0, utf8("default"));
            // A stream port equal to the legacy port in effect is reported as -1, the same as a
            // stream that names none.
            if (r.portLegacy == legacyPort) r.portLegacy = -1;
        }
        out.insert_or_assign(e, std::move(r));
    }
    return out;
}

// Gives one record or none: an unknown stream and a stream without a backup URL both return an
// empty list.
std::vector<config::streamConfig> config::getBackupStreamConfig(size_t streamId) {
    std::vector<streamConfig> out;
    const streamConfigMap all = getStreamConfigs(true);
    const auto it = all.find(streamId);
    if (it != all.end() && !it->second.backupUrl.url.empty()) out.push_back(it->second);
    return out;
}

std::vector<config::streamConfig> config::getRelayList() {
    std::vector<streamConfig> out;
    for (const auto& [id, r] : getStreamConfigs(true))
        if (!r.relayUrl.url.empty()) out.push_back(r);
    return out;
}
