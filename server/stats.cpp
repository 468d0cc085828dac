/*
 * Keeps the listener records of each stream, decides who is admitted and works out the figures
 * shown. s_streams and s_totalClients are shared by all threads under s_lock; kickRecord() and the
 * methods ending in Locked expect it to be held already. A record is made by addClient(), marked
 * by a kick and erased by removeClient(). Between the last two it is gone from listed, the figures
 * and the lists, but still takes a place in clients and in the total.
 */
#include "server/stats.h"

#include <algorithm>
#include <set>

#include "base/addressNames.h"
#include "base/serviceUtil.h"
#include "base/stringUtil.h"
#include "config/config.h"
#include "config/directoryTrust.h"
#include "base/logger.h"
#include "server/streamData.h"

std::mutex stats::s_lock;
std::map<size_t, stats::streamStats> stats::s_streams;
size_t stats::s_totalClients = 0;

namespace {
constexpr time_t longListenSeconds = 300;

// The stream's own limit; 0 when it sets none or is not registered.
size_t streamListenerLimit(size_t streamId) {
    streamInfo info;
    streamData::extraInfo extra;
    streamData::getStreamInfo(streamId, info, extra);
    return info.maxUsers > 0 ? static_cast<size_t>(info.maxUsers) : 0;
}

void oldestFirst(std::vector<stats::clientData>& records) {
    // Stable, so records of the same second keep their order. The whole vector is sorted,
    // including what the caller had in it before.
    std::stable_sort(records.begin(), records.end(), [](const stats::clientData& a, const stats::clientData& b) {
        return a.connectTime < b.connectTime;
    });
}

// Outside s_lock, where a look-up may be started: the listed records from
// `from` on that are still shown by address, under their names once come.
void nameListed(std::vector<stats::clientData>& records, size_t from) {
    if (!gOptions.namelookups()) return;
    for (size_t i = from; i < records.size(); ++i) {
        stats::clientData& r = records[i];
        r.hostName = addressNames::shown(r.ipAddr.toStdString(), r.hostName.toStdString(), true);
    }
}

void logTotal(size_t total) {
    if (gOptions.statsdebug())
        gLogger.log(ZYN_logger::makeDebugMessage("[STATS] System wide client total now " +
                                                 stringUtil::tos(static_cast<unsigned long long>(total))));
}
}  // namespace

bool stats::isUncounted(const uniString::utf8& userAgent, const uniString::utf8& ipAddr) {
    // The agent is lowered first, so its case does not matter.
    return isOfficialAgentFromDirectory(stringUtil::toLower(userAgent), ipAddr);
}

// Returns 1 when the listener may stay and 0 when it is refused. An official agent gets 1 without
// a record, so its later removeClient() finds nothing to take away.
int stats::addClient(size_t streamId, clientProtocol* client, const uniString::utf8& hostName,
                     const uniString::utf8& ipAddr, int port, const uniString::utf8& userAgent, bool reservedIP,
                     int clientType) {
    // Both looked up before the lock: the limit takes the stream locks, and
    // the official test may resolve the directory host.
    const size_t streamLimit = streamListenerLimit(streamId);
    const bool official = isUncounted(userAgent, ipAddr);

    std::lock_guard<std::mutex> hold(s_lock);
    if (official) return 1;

    streamStats& s = s_streams[streamId];
    // Counted before the limit is tested, so refused attempts are hits too.
    ++s.hits;

    const size_t serverLimit = gOptions.maxuser();
    // The stream's limit counts only when it is set and below the server's: with 500 for the
    // server, 100 gives 100, while 0 or 800 gives 500.
    const size_t limit = (streamLimit > 0 && streamLimit < serverLimit) ? streamLimit : serverLimit;
    // clients.size() includes kicked records, so their places are not free until removeClient()
    // has run.
    bool admit = s.clients.size() < limit && s_totalClients < serverLimit;
    if (!admit && reservedIP) {
        const size_t reservedCount =
            std::count_if(s.clients.begin(), s.clients.end(), [](const auto& e) { return e.second.reservedIP; });
        // A reserved listener may push out an unreserved one, provided its own stream has a record
        // that is not reserved. The kicked record stays for now, so a stream limited to 100 can
        // hold 101 until that client is removed.
        admit = reservedCount < s.clients.size() && kickUnreservedLocked(streamId, true);
    }
    if (!admit) return 0;

    // fresh is false when this client already has a record, which is then overwritten.
    const auto [slot, fresh] = s.clients.try_emplace(client);
    clientData& r = slot->second;
    if (fresh || r.kicked) ++s.listed;  // a kicked record replaced is listed again
    // Clears the kicked and reported flags of a replaced record, so it must come after the test of
    // r.kicked above.
    r = clientData();
    r.connectTime = ::time(nullptr);
    r.hostName = hostName;
    r.ipAddr = ipAddr;
    r.port = port;
    r.userAgent = userAgent.empty() ? uniString::utf8("**EMPTY**") : userAgent;
    r.client = client;
    r.reservedIP = reservedIP;
    // A record without a client gets uid 0.
    r.uid = client ? client->uid() : 0;
    r.clientType = clientType;
    // The peak follows listed, so kicked records that still linger do not raise it.
    s.peak = std::max(s.peak, s.listed);
    ++s_totalClients;
    logTotal(s_totalClients);
    return 1;
}

void stats::removeClient(size_t streamId, clientProtocol* client) {
    std::lock_guard<std::mutex> hold(s_lock);
    streamStats& s = s_streams[streamId];
    // Only a record that was there lowers the total, so a stray call can
    // never make it wrap below zero.
    const auto it = s.clients.find(client);
    if (it == s.clients.end()) return;
    // A kicked record left listed when it was kicked; lowering it again would count the departure
    // twice.
    if (!it->second.kicked) --s.listed;
    s.clients.erase(it);
    if (s_totalClients > 0) --s_totalClients;
    logTotal(s_totalClients);
}

// With markReported set, a listener is counted as new once and as long once, and later calls skip
// it. Without it the flags stay as they are, so a mere look does not use them up.
stats::figures stats::figuresLocked(streamStats& s, bool markReported) {
    figures f;
    const time_t now = ::time(nullptr);
    std::set<uniString::utf8> addresses;
    long long total = 0;
    for (auto& [key, r] : s.clients) {
        if (r.kicked) continue;
        addresses.insert(r.ipAddr);
        if (!r.newListenReported) {
            ++f.newListeners;
            if (markReported) r.newListenReported = true;
        }
        const time_t listened = now - r.connectTime;
        // Strictly more: 300 seconds is not yet long, 301 is. A listener first reported this late
        // counts as new and long in the same call.
        if (!r.longListenReported && listened > longListenSeconds) {
            ++f.longListeners;
            if (markReported) r.longListenReported = true;
        }
        total += listened;
    }
    f.listeners = static_cast<int>(s.listed);
    f.unique = static_cast<int>(addresses.size());
    // Times of 10, 20 and 60 seconds give 90 / 3 = 30; the fraction is dropped. The test avoids a
    // division by zero when nobody is listed.
    f.averageTime = s.listed == 0 ? 0 : static_cast<int>(total / static_cast<long long>(s.listed));
    f.peak = static_cast<int>(s.peak);
    f.hits = static_cast<int>(s.hits);
    return f;
}

void stats::appendListedLocked(streamStats& s, std::vector<clientData>& out) {
    // A listener is admitted under its address before its look-up has come:
    // from the first showing after, its record keeps the name. Under s_lock
    // a name is only read: every arrival and departure waits for this.
    const bool lookUp = gOptions.namelookups();
    for (auto& [key, r] : s.clients) {
        if (r.kicked) continue;
        // Written to the stored record and not just to the copy, so the next listing starts from
        // the name found.
        r.hostName = addressNames::shownIfKnown(r.ipAddr.toStdString(), r.hostName.toStdString(), lookUp);
        out.push_back(r);
    }
}

stats::figures stats::getStats(size_t streamId, bool markReported) {
    std::lock_guard<std::mutex> hold(s_lock);
    auto it = s_streams.find(streamId);
    // Looked up with find(), so asking about an unknown stream creates no entry and gives default
    // figures.
    return it == s_streams.end() ? figures() : figuresLocked(it->second, markReported);
}

stats::figures stats::getListeners(size_t streamId, std::vector<clientData>& out) {
    figures f;
    const size_t from = out.size();
    {
        std::lock_guard<std::mutex> hold(s_lock);
        auto it = s_streams.find(streamId);
        if (it == s_streams.end()) return f;
        // Figures and list come from one hold of the lock, so they describe the same listeners.
        // Nothing is marked as reported.
        f = figuresLocked(it->second, false);
        appendListedLocked(it->second, out);
    }
    // Must come before the sort: from marks the new records only while they still stand at the
    // end.
    nameListed(out, from);
    oldestFirst(out);
    return f;
}

void stats::getStats(size_t streamId, int& listeners, int& averageTime, int& longListeners, int& newListeners,
                     int& peak, int& unique, int& hits, bool markReported) {
    const figures f = getStats(streamId, markReported);
    listeners = f.listeners;
    averageTime = f.averageTime;
    longListeners = f.longListeners;
    newListeners = f.newListeners;
    peak = f.peak;
    unique = f.unique;
    hits = f.hits;
}

void stats::getClientDataForStream(size_t streamId, std::vector<clientData>& out) {
    const size_t from = out.size();
    {
        std::lock_guard<std::mutex> hold(s_lock);
        auto it = s_streams.find(streamId);
        if (it == s_streams.end()) return;
        appendListedLocked(it->second, out);
    }
    nameListed(out, from);
    oldestFirst(out);
}

// Needs s_lock. A second kick does not lower listed again. The record is not erased, so callers
// may go on looping over the map. client->kick() runs under the lock and must not call back into a
// method that takes it, since std::mutex is not recursive.
void stats::kickRecord(streamStats& s, clientData& r) {
    if (!r.kicked) --s.listed;
    r.kicked = true;
    if (r.client) r.client->kick();
}

void stats::kickAllClients(size_t streamId) {
    std::lock_guard<std::mutex> hold(s_lock);
    auto it = s_streams.find(streamId);
    if (it == s_streams.end()) return;
    for (auto& [key, r] : it->second.clients) kickRecord(it->second, r);
}

void stats::kickClientsByIP(size_t streamId, const uniString::utf8& ipAddr) {
    std::lock_guard<std::mutex> hold(s_lock);
    auto it = s_streams.find(streamId);
    if (it == s_streams.end()) return;
    for (auto& [key, r] : it->second.clients)
        if (r.ipAddr == ipAddr) kickRecord(it->second, r);
}

void stats::kickClientByUID(size_t streamId, size_t uid) {
    std::lock_guard<std::mutex> hold(s_lock);
    auto it = s_streams.find(streamId);
    if (it == s_streams.end()) return;
    // The loop does not stop at the first match, so other records with the same uid are kicked as
    // well.
    for (auto& [key, r] : it->second.clients)
        if (r.uid == uid) kickRecord(it->second, r);
}

// Kicks one listener at most, from the given stream if it has one, else from the others in order
// of their ids. Records already kicked are passed over, so two reserved arrivals in a row push out
// two different listeners.
bool stats::kickUnreservedLocked(size_t streamId, bool anyStream) {
    auto kickFirstIn = [](streamStats& s) {
        for (auto& [key, r] : s.clients)
            if (!r.reservedIP && !r.kicked) {
                kickRecord(s, r);
                return true;
            }
        return false;
    };
    auto own = s_streams.find(streamId);
    if (own != s_streams.end() && kickFirstIn(own->second)) return true;
    if (!anyStream) return false;
    for (auto& [id, s] : s_streams)
        if (id != streamId && kickFirstIn(s)) return true;
    return false;
}

bool stats::kickUnreservedClient(size_t streamId, bool anyStream) {
    std::lock_guard<std::mutex> hold(s_lock);
    return kickUnreservedLocked(streamId, anyStream);
}

void stats::resetStreamCounts(size_t streamId) {
    std::lock_guard<std::mutex> hold(s_lock);
    auto it = s_streams.find(streamId);
    if (it == s_streams.end()) return;
    // Both start again from those present: with 12 listed, a peak of 40 and 900 hits both become
    // 12.
    it->second.peak = it->second.hits = it->second.listed;
}

void stats::updateRipFlags(size_t streamId, const uniString::utf8& ipAddr, bool reserved) {
    std::lock_guard<std::mutex> hold(s_lock);
    for (auto& [id, s] : s_streams) {
        // Stream id 0 stands for all streams.
        if (streamId != 0 && id != streamId) continue;
        for (auto& [key, r] : s.clients)
            if (r.ipAddr == ipAddr) r.reservedIP = reserved;
    }
}

int stats::getTotalUniqueListeners() {
    std::lock_guard<std::mutex> hold(s_lock);
    // One set for all streams, so an address that plays two of them counts once and the result can
    // be below the sum of the streams' own unique figures.
    std::set<uniString::utf8> addresses;
    for (const auto& [id, s] : s_streams)
        for (const auto& [key, r] : s.clients)
            if (!r.kicked) addresses.insert(r.ipAddr);
    return static_cast<int>(addresses.size());
}

size_t stats::totalClients() {
    std::lock_guard<std::mutex> hold(s_lock);
    // Kicked clients are included until they are removed.
    return s_totalClients;
}

void stats::logPeakNumbers() {
    std::string text;
    size_t total = 0;
    {
        std::lock_guard<std::mutex> hold(s_lock);
        for (const auto& [id, s] : s_streams) {
            // Peaks of 12 and 5 on streams 1 and 2 give "#1:12,#2:5", and the line ends in
            // ",Total: 17". The streams may have peaked at different times, so the total need not
            // have been reached at once.
            text += (text.empty() ? "#" : ",#") + stringUtil::tos(static_cast<unsigned long long>(id)) + ":" +
                    stringUtil::tos(static_cast<unsigned long long>(s.peak));
            total += s.peak;
        }
    }
    // Tested and logged after the lock is released; when no stream had a listener there is no
    // line.
    if (total == 0) return;
    gLogger.log(ZYN_logger::makeLogMessage("[STATS] Peak numbers: " + text +
                                           ",Total: " + stringUtil::tos(static_cast<unsigned long long>(total))));
}

void stats::reset() {
    std::lock_guard<std::mutex> hold(s_lock);
    // Forgets the records without kicking anyone. A removeClient() that comes later finds no
    // record and leaves the new total alone.
    s_streams.clear();
    s_totalClients = 0;
}
