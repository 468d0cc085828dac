// The live reload: one run re-reads the file, takes over the server-wide
// settings that may change while running, then removes, adds and updates
// stream configurations and tells the running server what follows from it.
//
// A stream that stops naming an option is returned to "never named" (value
// at its default, stream out of the option's named set), exactly as a
// restart with the new file would leave it, so fallbacks to the server-wide
// value keep working and the next reload of the same file sees no change.
#include "config/configReload.h"
#include "config/directoryTrust.h"

#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>

#include "base/logger.h"
#include "base/socketOps.h"
#include "base/stringUtil.h"
#include "config/serverIdentity.h"

using uniString::utf8;

namespace {

// The table default of every per-stream option, by key.
namespace streamDefault {
#define MV_RELOAD_DEFAULT(key, type, def, flags) \
    inline config::type key() { return config::type(def); }
MV_CONFIG_STREAM_OPTIONS(MV_RELOAD_DEFAULT)
#undef MV_RELOAD_DEFAULT
}  // namespace streamDefault

using namedSet = std::map<size_t, bool>;

template <class T>
T slotValue(const std::vector<T>& v, size_t n, const T& def) {
    return n < v.size() ? T(v[n]) : def;
}

template <class T>
void storeSlot(std::vector<T>& v, namedSet& named, size_t n, const T& value, const T& def) {
    if (v.size() <= n) v.resize(n + 1, def);
    v[n] = value;
    named[n] = true;
}

template <class T>
void forgetSlot(std::vector<T>& v, namedSet& named, size_t n, const T& def) {
    if (n < v.size()) v[n] = def;
    named.erase(n);
}

// Stream n takes exactly what the fresh file holds for it.
template <class T>
void mirrorSlot(std::vector<T>& v, namedSet& named, const std::vector<T>& fresh, const namedSet& freshNamed, size_t n,
                const T& def) {
    if (freshNamed.count(n))
        storeSlot(v, named, n, slotValue(fresh, n, def), def);
    else
        forgetSlot(v, named, n, def);
}

void logInfo(const std::string& text) { gLogger.log(ZYN_logger::makeLogMessage(utf8(text))); }
void logWarn(const std::string& text) { gLogger.log(ZYN_logger::makeWarnMessage(utf8(text))); }
void logError(const std::string& text) { gLogger.log(ZYN_logger::makeErrorMessage(utf8(text))); }
std::string section() { return config::logSectionName(); }
std::string tosN(size_t n) { return stringUtil::tos(static_cast<unsigned long>(n)); }

}  // namespace

// ---------------------------------------------------------------- removal

void config::removeStreamConfig(const streamConfig& record, reloadTarget& core) {
    const size_t n = record.streamID;
    if (n == 0) return;
    lockGuard g(m_lock);
    writeScope w(*this);

    if (w3cenable()) core.closeW3CLog(n);
    if (savebanlistonexit() && streambanfile_set(n) && !streambanfile(n).empty()) core.saveBanList(streambanfile(n), n);
    if (saveriplistonexit() && streamripfile_set(n) && !streamripfile(n).empty()) core.saveRipList(streamripfile(n), n);

    // The hidden-page, redirect, moved and legacy-port settings stay: a
    // moved stream keeps redirecting its listeners after it left the file.
    modify([&](optionStore& s) {
#define MV_RELOAD_FORGET(key) forgetSlot(s.key, s.key##_streams, n, streamDefault::key());
        MV_RELOAD_FORGET(streamid)
        MV_RELOAD_FORGET(streamadminpassword)
        MV_RELOAD_FORGET(streamallowpublicrelay)
        MV_RELOAD_FORGET(streamallowrelay)
        MV_RELOAD_FORGET(streamauthhash)
        MV_RELOAD_FORGET(streamautodumptime)
        MV_RELOAD_FORGET(streamautodumpusers)
        MV_RELOAD_FORGET(streambackupfile)
        MV_RELOAD_FORGET(streambanfile)
        MV_RELOAD_FORGET(streamintrofile)
        MV_RELOAD_FORGET(streamlistenertime)
        MV_RELOAD_FORGET(streammaxbitrate)
        MV_RELOAD_FORGET(streammaxuser)
        MV_RELOAD_FORGET(streampassword)
        MV_RELOAD_FORGET(streampath)
        MV_RELOAD_FORGET(streampublicserver)
        MV_RELOAD_FORGET(streamrelayurl)
        MV_RELOAD_FORGET(streambackupurl)
        MV_RELOAD_FORGET(streamripfile)
        MV_RELOAD_FORGET(streamriponly)
        MV_RELOAD_FORGET(streamsonghistory)
        MV_RELOAD_FORGET(streamtsrncipherkey)
        MV_RELOAD_FORGET(streamw3clog)
#undef MV_RELOAD_FORGET
    });
    logInfo(section() + "Removed stream config# " + tosN(n));
}

// ---------------------------------------------------------------- addition

void config::addStreamConfig(const config& from, const streamConfig& record, reloadTarget& core) {
    const size_t n = record.streamID;
    if (n == 0) return;
    lockGuard g(m_lock);
    writeScope w(*this);
    const auto fresh = from.view();

    // Every option of the new stream, so that it runs from the first
    // listener as it would after a restart; but its legacy port's listener
    // opens at start-up only, so the port in use (none, as a rule) stays.
    modify([&](optionStore& s) {
        const t_int portInUse = slotValue(s.streamportlegacy, n, streamDefault::streamportlegacy());
        const bool portNamed = s.streamportlegacy_streams.count(n) != 0;
#define MV_RELOAD_MIRROR(key, type, def, flags) \
    mirrorSlot(s.key, s.key##_streams, fresh->key, fresh->key##_streams, n, streamDefault::key());
        MV_CONFIG_STREAM_OPTIONS(MV_RELOAD_MIRROR)
#undef MV_RELOAD_MIRROR
        storeSlot(s.streamid, s.streamid_streams, n, static_cast<t_size>(n), streamDefault::streamid());
        if (portNamed)
            storeSlot(s.streamportlegacy, s.streamportlegacy_streams, n, portInUse, streamDefault::streamportlegacy());
        else
            forgetSlot(s.streamportlegacy, s.streamportlegacy_streams, n, streamDefault::streamportlegacy());
    });

    // Entries left over from an earlier stream of this number do not apply.
    core.clearBanList(n);
    if (from.streambanfile_set(n) && !from.streambanfile(n).empty()) core.loadBanList(from.streambanfile(n), n);
    core.clearRipList(n);
    if (from.streamripfile_set(n) && !from.streamripfile(n).empty()) core.loadRipList(from.streamripfile(n), n);
    if (w3cenable() && from.streamw3clog_set(n) && !from.streamw3clog(n).empty())
        core.openW3CLog(from.streamw3clog(n), n);

    logInfo(section() + "Added stream config# " + tosN(n));
}

// ---------------------------------------------------------------- update

uint32_t config::updateStreamConfig(const config& from, const streamConfig& record, reloadTarget& core) {
    const size_t n = record.streamID;
    if (n == 0) return 0;
    lockGuard g(m_lock);
    writeScope w(*this);
    const auto fresh = from.view();
    uint32_t mask = 0;

    modify([&](optionStore& s) {
        // Compares stream n's live value with the file's. fallbackByNaming:
        // readers fall back to a server-wide value when the stream names
        // nothing, so naming the default is a change too. Returns whether
        // the option changed (then stored or forgotten, and its bit set).
        auto apply = [&](auto& live, namedSet& liveNamed, const auto& next, const namedSet& nextNamed, const auto& def,
                         uint32_t bit, bool fallbackByNaming) {
            const bool named = nextNamed.count(n) != 0;
            const bool namingDiffers = named != (liveNamed.count(n) != 0);
            if (slotValue(live, n, def) == slotValue(next, n, def) && !(fallbackByNaming && namingDiffers)) {
                if (namingDiffers) mirrorSlot(live, liveNamed, next, nextNamed, n, def);
                return false;
            }
            mirrorSlot(live, liveNamed, next, nextNamed, n, def);
            mask |= bit;
            return true;
        };
#define MV_RELOAD_APPLY(key, bit, byNaming) \
    apply(s.key, s.key##_streams, fresh->key, fresh->key##_streams, streamDefault::key(), bit, byNaming)

        MV_RELOAD_APPLY(streamauthhash, streamChange::authHash, false);
        MV_RELOAD_APPLY(streampath, streamChange::path, false);
        MV_RELOAD_APPLY(streamrelayurl, streamChange::relayUrl, false);
        MV_RELOAD_APPLY(streambackupurl, streamChange::backupUrl, false);
        MV_RELOAD_APPLY(streammaxuser, streamChange::maxUser, false);
        MV_RELOAD_APPLY(streammaxbitrate, streamChange::maxBitrate, true);

        // Not named: the server-wide setting applies, which is no change of
        // the stream's own.
        if (slotValue(s.streampublicserver, n, utf8()) != slotValue(fresh->streampublicserver, n, utf8())) {
            const bool named = fresh->streampublicserver_streams.count(n) != 0;
            mirrorSlot(s.streampublicserver, s.streampublicserver_streams, fresh->streampublicserver,
                       fresh->streampublicserver_streams, n, utf8());
            if (named) mask |= streamChange::publicServer;
        }

        MV_RELOAD_APPLY(streamallowrelay, streamChange::allowRelay, true);
        MV_RELOAD_APPLY(streamallowpublicrelay, streamChange::allowPublicRelay, true);
        MV_RELOAD_APPLY(streamriponly, streamChange::ripOnly, true);
        MV_RELOAD_APPLY(streamautodumptime, streamChange::autoDumpTime, true);
        MV_RELOAD_APPLY(streamautodumpusers, streamChange::autoDumpUsers, true);
        MV_RELOAD_APPLY(streamlistenertime, streamChange::listenerTime, true);
        MV_RELOAD_APPLY(streamsonghistory, streamChange::songHistory, true);
        MV_RELOAD_APPLY(streamtsrncipherkey, streamChange::cipherKey, true);

        // Passwords fall back by emptiness. An explicitly empty one would
        // leave the stream without a password of its own or the server's.
        const utf8 livePassword = slotValue(s.streampassword, n, utf8());
        const utf8 nextPassword = slotValue(fresh->streampassword, n, utf8());
        if (livePassword != nextPassword) {
            const bool named = fresh->streampassword_streams.count(n) != 0;
            const utf8 serverPassword = fresh->password.empty() ? utf8() : fresh->password[0];
            if (!named) {
                forgetSlot(s.streampassword, s.streampassword_streams, n, utf8());
                mask |= streamChange::password;
            } else if (!nextPassword.empty()) {
                storeSlot(s.streampassword, s.streampassword_streams, n, nextPassword, utf8());
                mask |= streamChange::password;
            } else if (!serverPassword.empty()) {
                storeSlot(s.streampassword, s.streampassword_streams, n, serverPassword, utf8());
                mask |= streamChange::password;
            } else {
                logError(section() + "'password' cannot be set to empty. Not applying this change to stream config# " +
                         tosN(n));
            }
        }
        const utf8 liveAdmin = slotValue(s.streamadminpassword, n, utf8());
        const utf8 nextAdmin = slotValue(fresh->streamadminpassword, n, utf8());
        if (liveAdmin != nextAdmin) {
            const bool named = fresh->streamadminpassword_streams.count(n) != 0;
            if (!named) {
                forgetSlot(s.streamadminpassword, s.streamadminpassword_streams, n, utf8());
                mask |= streamChange::adminPassword;
            } else if (!nextAdmin.empty()) {
                storeSlot(s.streamadminpassword, s.streamadminpassword_streams, n, nextAdmin, utf8());
                mask |= streamChange::adminPassword;
            } else {
                logError(section() +
                         "'adminpassword' cannot be set to empty. Not applying this change to stream config# " +
                         tosN(n));
            }
        }

        MV_RELOAD_APPLY(streammovedurl, streamChange::movedUrl, false);
        MV_RELOAD_APPLY(streamintrofile, streamChange::introFile, true);
        MV_RELOAD_APPLY(streambackupfile, streamChange::backupFile, true);

        // A list file that changed or went: the stream's old entries go
        // first, then the new file (if any) is read.
        if (MV_RELOAD_APPLY(streambanfile, streamChange::banFile, false)) {
            core.clearBanList(n);
            const utf8 f = slotValue(s.streambanfile, n, utf8());
            if (!f.empty()) core.loadBanList(f, n);
        }
        if (MV_RELOAD_APPLY(streamripfile, streamChange::ripFile, false)) {
            core.clearRipList(n);
            const utf8 f = slotValue(s.streamripfile, n, utf8());
            if (!f.empty()) core.loadRipList(f, n);
        }
        // Only the stream's own file closes; the server-wide log stays.
        const utf8 oldW3C = slotValue(s.streamw3clog, n, utf8());
        if (MV_RELOAD_APPLY(streamw3clog, streamChange::w3cLog, false)) {
            if (!oldW3C.empty()) core.closeW3CLog(n);
            const utf8 f = slotValue(s.streamw3clog, n, utf8());
            const bool w3cOn = s.w3cenable.empty() || s.w3cenable[0];
            if (w3cOn && !f.empty()) core.openW3CLog(f, n);
        }

        MV_RELOAD_APPLY(streamhidestats, streamChange::hideStats, true);
#undef MV_RELOAD_APPLY
    });

    if (mask == 0)
        logInfo(section() + "No updates required for stream config# " + tosN(n));
    else
        logInfo(section() + "Updates applied to stream config# " + tosN(n) + " [code: 0x" + stringUtil::tohex(mask) +
                "]");
    return mask;
}

// ---------------------------------------------------------------- driver

namespace {

using streamMap = std::map<size_t, config::streamConfig>;

std::string bitrateText(int v) { return v > 0 ? stringUtil::tos(v) + "bps" : std::string("unlimited"); }

std::string ypText(const utf8& host, int port, const utf8& path) {
    return "http://" + host.toStdString() + ":" + stringUtil::tos(port) + path.toStdString();
}

// The server-wide settings a reload takes over. Returns whether
// publicserver changed.
bool applyServerSettings(const config& fresh, reloadTarget& core) {
    config& live = gOptions;
    auto set = [&](const char* key, const utf8& value) { live.setOption(utf8(key), value); };
    auto setBool = [&](const char* key, bool v) { set(key, utf8(v ? "1" : "0")); };
    auto setInt = [&](const char* key, int v) { set(key, utf8(stringUtil::tos(v))); };

    if (fresh.maxuser() != live.maxuser()) {
        logInfo(section() + "Changing server maxuser from " + stringUtil::tos(live.maxuser()) + " to " +
                stringUtil::tos(fresh.maxuser()));
        set("maxuser", utf8(stringUtil::tos(fresh.maxuser())));
    }
    if (fresh.maxbitrate() != live.maxbitrate()) {
        logInfo(section() + "Changing server maxbitrate from " + bitrateText(live.maxbitrate()) + " to " +
                bitrateText(fresh.maxbitrate()));
        setInt("maxbitrate", fresh.maxbitrate());
    }
    bool publicServerChanged = false;
    if (fresh.publicserver() != live.publicserver()) {
        logInfo(section() + "Changing state of publicserver - killing sources as applicable");
        set("publicserver", fresh.publicserver());
        publicServerChanged = true;
    }
    if (fresh.hidestats() != live.hidestats()) set("hidestats", fresh.hidestats());
    if (fresh.redirecturl() != live.redirecturl()) set("redirecturl", fresh.redirecturl());
    if (fresh.riponly() != live.riponly()) setBool("riponly", fresh.riponly());
    if (fresh.autoauthhash() != live.autoauthhash()) setInt("autoauthhash", fresh.autoauthhash());
    if (fresh.relayreconnecttime() != live.relayreconnecttime())
        setInt("relayreconnecttime", fresh.relayreconnecttime());
    if (fresh.relayconnectretries() != live.relayconnectretries())
        setInt("relayconnectretries", fresh.relayconnectretries());
    if (fresh.destip() != live.destip()) {
        utf8 v = stringUtil::stripWhitespace(stringUtil::toLower(fresh.destip()));
        set("destip", v);
        if (v == "any") v.clear();
        gPublicAddress.set(v);
        if (v.empty()) {
            char name[64] = {0};
            if (::gethostname(name, 63) == 0)
                gPublicAddress.set(utf8(socketOps::hostNameToAddress(std::string(name), core.publicPort())));
        }
    }
    if (fresh.autodumptime() != live.autodumptime()) setInt("autodumptime", fresh.autodumptime());
    if (fresh.namelookups() != live.namelookups()) setBool("namelookups", fresh.namelookups());

    const std::string ypBefore = ypText(live.ypaddr(), live.ypport(), live.yppath());
    bool ypChanged = false;
    if (fresh.ypaddr() != live.ypaddr()) {
        set("ypaddr", fresh.ypaddr());
        ypChanged = true;
    }
    if (fresh.ypport() != live.ypport()) {
        setInt("ypport", fresh.ypport());
        ypChanged = true;
    }
    if (fresh.yppath() != live.yppath()) {
        set("yppath", fresh.yppath());
        ypChanged = true;
    }
    if (ypChanged)
        logInfo(section() + "Changing YP details from " + ypBefore + " to " +
                ypText(fresh.ypaddr(), fresh.ypport(), fresh.yppath()));
    // Its address may have moved even where its name did not.
    refreshDirectoryAddress();

    // setOption leaves an unchanged value alone, so these need no compare.
    setBool("yp2debug", fresh.yp2debug());
    setBool("maroviasourcedebug", fresh.maroviasourcedebug());
    setBool("tsrn2sourcedebug", fresh.tsrn2sourcedebug());
    setBool("marovia1clientdebug", fresh.marovia1clientdebug());
    setBool("marovia2clientdebug", fresh.marovia2clientdebug());
    setBool("relaymaroviadebug", fresh.relaymaroviadebug());
    setBool("relaytsrndebug", fresh.relaytsrndebug());
    setBool("relaydebug", fresh.relaydebug());
    setBool("streamdatadebug", fresh.streamdatadebug());
    setBool("httpstyledebug", fresh.httpstyledebug());
    setBool("statsdebug", fresh.statsdebug());
    setBool("microserverdebug", fresh.microserverdebug());
    setBool("threadrunnerdebug", fresh.threadrunnerdebug());
    setBool("rtmpclientdebug", fresh.rtmpclientdebug());
    setBool("flashpolicyserverdebug", fresh.flashpolicyserverdebug());
    return publicServerChanged;
}

// True when the file gives the key a value of its own (even an empty one).
bool assigned(const config& c, std::vector<utf8> config::optionStore::*member) {
    return !((*c.view()).*member).empty();
}

// A legacy source port is opened at start-up only, so a reload cannot
// apply a change of it; it says so instead of leaving it to be found out.
void warnOfLegacyPortChange(const config& fresh, size_t n) {
    if (n == 0) return;
    const int next = fresh.streamportlegacy(n);
    const int live = gOptions.streamportlegacy(n);
    if (next == live) return;
    if (next == -1)
        logWarn(section() + "Legacy source port " + stringUtil::tos(live) + " of stream config# " + tosN(n) +
                " stays in use until a restart.");
    else
        logWarn(section() + "Legacy source port " + stringUtil::tos(next) + " of stream config# " + tosN(n) +
                " opens after a restart.");
}

// The administrator password is not taken over while running (the
// administration pages' log-ins go on working); a change says so instead of
// leaving it to be found out, and an explicitly emptied one is refused like
// the source password. Neither line names a password.
void warnOfAdminPasswordChange(const config& fresh) {
    const utf8 next = fresh.adminpassword();
    const utf8 live = gOptions.adminpassword();
    if (assigned(fresh, &config::optionStore::adminpassword) && next.empty() && !live.empty()) {
        logError(section() + "'adminpassword' cannot be set to empty. Not applying this change.");
        return;
    }
    // Without one of its own, the start-up lets the source password
    // administer; without either it does not start, which the refused
    // source password has said already.
    const utf8 afterRestart = next.empty() ? fresh.password() : next;
    if (!afterRestart.empty() && afterRestart != live)
        logWarn(section() +
                "A changed administrator password takes effect after a restart; the one in use stays until then.");
}

struct reloadRun {
    config& fresh;
    reloadTarget& core;
    int force;
    bool publicServerChanged = false;
    bool refresh = false;
    std::vector<config::streamConfig> relayStarts;

    void kill(size_t id) {
        core.killSource(id);
        refresh = true;
    }

    void remove(const config::streamConfig& r) {
        if (core.isStreamActive(r.streamID)) kill(r.streamID);
        gOptions.removeStreamConfig(r, core);
    }

    void add(const config::streamConfig& r) {
        warnOfLegacyPortChange(fresh, r.streamID);
        gOptions.addStreamConfig(fresh, r, core);
        refresh = true;
        if (!r.relayUrl.url.empty()) relayStarts.push_back(r);
    }

    void update(const config::streamConfig& oldRecord, const config::streamConfig& r) {
        const size_t n = r.streamID;
        warnOfLegacyPortChange(fresh, n);
        const uint32_t m = gOptions.updateStreamConfig(fresh, r, core);
        if (core.isStreamActive(n)) {
            const bool relays = core.hasRelayUrl(n);
            const bool disconnect = publicServerChanged || force != 0 || (m & streamChange::kicksSource) ||
                                    ((m & streamChange::kicksRelay) && relays);
            if (disconnect) {
                kill(n);
                if (!r.relayUrl.url.empty() && !core.isStreamSourceConnected(n) && gOptions.streammovedurl(n).empty())
                    relayStarts.push_back(r);
            } else {
                // The limits in force, as a source attaching now would get
                // them: a stream that names none has the server-wide ones.
                const auto effective = gOptions.getStreamConfigs(true);
                const auto e = effective.find(n);
                const config::streamConfig& in = e != effective.end() ? e->second : r;
                core.updateRunningStream(n, in.authHash, in.urlPath, in.maxStreamUser, in.maxStreamBitrate);
            }
            if (m & streamChange::songHistory) core.trimSongHistory(n);
            return;
        }
        bool notFound = false;
        if (core.getRelayState(n, notFound) == 1 && r.relayUrl.url.empty()) core.setRelayState(n, 2);
        if (!r.relayUrl.url.empty() && (!(r.relayUrl.url == oldRecord.relayUrl.url) || (m & streamChange::movedUrl))) {
            relayStarts.push_back(r);
            refresh = true;
        }
    }

    void streams(bool streamOneBefore) {
        const streamMap next = fresh.getStreamConfigs(false);
        const streamMap running = gOptions.getStreamConfigs(false);

        // Stream 1 is only listed while the file names it; one that stopped
        // naming it has left the file like any other stream.
        if (streamOneBefore && !gOptions.streamOneNamed() && !next.count(1) && !running.count(1))
            remove(config::streamConfig(1));

        for (const auto& [id, r] : running)
            if (!next.count(id)) remove(r);

        if (next.size() > running.size() && running.size() == 1 && core.isStreamActive(1)) {
            logInfo(section() + "Forcing stream source disconnect due to addition of stream config(s).");
            core.killAllSources();
            refresh = true;
        }
        for (const auto& [id, r] : next) {
            const auto old = running.find(id);
            if (old == running.end())
                add(r);
            else
                update(old->second, r);
        }
    }

    void requireStreamConfigs() {
        const bool want = fresh.requirestreamconfigs();
        if (want == gOptions.requirestreamconfigs()) return;
        gOptions.setOption(utf8("requirestreamconfigs"), utf8(want ? "1" : "0"));
        if (!want) return;
        // Every running stream is checked: a dead one on the way is skipped,
        // not taken for the end of the list.
        const streamMap configured = gOptions.getStreamConfigs(false);
        for (const size_t id : core.runningStreamIDs()) {
            if (id == 0 || configured.count(id) || !core.isStreamActive(id)) continue;
            logInfo(section() + "Killing source for stream#" + tosN(id) +
                    " as it is not in the known stream config(s).");
            kill(id);
        }
    }

    void relays() {
        if (force == 0) {
            for (const auto& r : relayStarts) core.startStreamRelay(r);
            return;
        }
        // A moved stream refuses its relay; starting one would only fail.
        for (const auto& r : gOptions.getRelayList())
            if (gOptions.streammovedurl(r.streamID).empty()) core.startStreamRelay(r);
    }
};

std::mutex& reloadLock() {
    static std::mutex m;
    return m;
}

}  // namespace

bool reloadStreamConfigs(int force, reloadTarget& core) {
    std::lock_guard<std::mutex> serial(reloadLock());

    logInfo("");
    const utf8 file = gOptions.getConfigFile();
    logInfo(section() + "Starting stream config reload from `" + file.toStdString() + "'");

    config fresh;
    // A file that cannot be read says nothing about the wanted state:
    // applying its emptiness would drop every stream and password.
    if (file.empty() || !fresh.load(file, true)) {
        logError(section() + "Could not read `" + file.toStdString() +
                 "' - stream config reload abandoned, running configuration kept");
        logInfo("");
        return false;
    }
    // Nor does one that reads but holds no option line at all (emptied by a
    // failed write, or not a configuration file).
    if (fresh.optionLinesRead() == 0) {
        logError(section() + "`" + file.toStdString() +
                 "' holds no option line - stream config reload abandoned, running configuration kept");
        logInfo("");
        return false;
    }

    // The bad lines of the file as it is now, said as a start says them: the
    // rest of the file still applies.
    for (const utf8& m : fresh.deferredMessages()) logWarn(m.toStdString());

    logInfo(section() + "Processing global configuration settings...");
    const bool streamOneBefore = gOptions.streamOneNamed();
    gOptions.setStreamOneNamed(fresh.streamOneNamed());
    reloadRun run{fresh, core, force, false, false, {}};
    run.publicServerChanged = applyServerSettings(fresh, core);
    logInfo(section() + "Processed global configuration settings.");

    if (fresh.password() != gOptions.password()) {
        if (fresh.password().empty()) {
            logError(section() + "'password' cannot be set to empty. Not applying this change.");
        } else {
            gOptions.setOption(utf8("password"), fresh.password());
            if (core.isStreamActive(1)) {
                logInfo(section() + "Killing all stream sources due to change of relay options.");
                core.killAllSources();
                run.refresh = true;
            }
        }
    }
    warnOfAdminPasswordChange(fresh);

    config::warnOfUrls(fresh.getStreamConfigs(false));
    run.streams(streamOneBefore);
    run.requireStreamConfigs();
    gOptions.setupPasswords(gOptions.getStreamConfigs(false));
    run.relays();

    logInfo(section() + "Completed stream config reload from `" + file.toStdString() + "'.");
    logInfo("");
    return run.refresh;
}
