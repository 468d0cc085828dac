// A stream's side of its directory listing: when it is added, updated and
// withdrawn, the automatic request for its directory key, and the station
// data the directory gives back. The directory client itself is reached
// through directoryLink(); every call there queues and returns at once.
#include <ctime>
#include <memory>

#include "base/logSafe.h"
#include "base/logger.h"
#include "base/stringUtil.h"
#include "base/xmlEscape.h"
#include "base/xmlNode.h"
#include "config/config.h"
#include "config/directoryTrust.h"
#include "server/directoryLink.h"
#include "server/stats.h"
#include "server/streamData.h"

using uniString::utf8;

namespace {

utf8 dec(long long n) { return utf8(stringUtil::tos(n)); }

void warn(const utf8& text) { gLogger.log(ZYN_logger::makeWarnMessage(text)); }

// The source's metadata travels only as one well-formed element's content:
// it is placed unescaped inside the directory's document.
bool isWellFormedContent(const utf8& fragment) {
    // The wrapper gives the fragment a single root, so bare text or several sibling elements can
    // still parse. A parse exception and a null result both count as malformed.
    try {
        std::unique_ptr<xmlNode> root(xmlNode::parse("<metadata>" + fragment + "</metadata>"));
        return root != nullptr;
    } catch (const std::exception&) {
        return false;
    }
}

constexpr int createAuthhashCmd = 3;

}  // namespace

// streamLock held. The source's extension metadata, else the escaped title
// as a title element (for an add, nothing when there is no title either).
utf8 streamData::listingMetadata(bool titleWhenEmpty) {
    const uint32_t start = getV1StartPosition();
    // A start position of 0 is taken as no start yet, so the lookup falls back to the newest stamp
    // instead of asking about position 0.
    const utf8 extension =
        stringUtil::stripWhitespace(getV1Metadata(start == 0 ? newestStampPosition : start).extensionText);
    // Malformed extension metadata is dropped without a log line and the plain title is used in
    // its place.
    if (!extension.empty() && isWellFormedContent(extension)) return extension;
    const utf8 title = getCurrentV1Title();
    if (title.empty() && !titleWhenEmpty) return utf8();
    return "<title seq=\"1\">" + escapeXML(title) + "</title>";
}

// streamLock held, a key request outstanding.
void streamData::handleAuthhashReply() {
    const directoryCalls& yp = directoryLink();
    const utf8 key = dec(static_cast<long long>(m_streamID));
    const utf8 sid = key;
    ypActionResult result;
    // The last argument is false while the reply is being polled and true in the calls below, made
    // once the reply has been dealt with.
    if (!yp.getAuthHashActionResult || !yp.getAuthHashActionResult(m_streamID, key, result, false)) {
        // State 0 means no key was requested, 1 a request is outstanding and 2 the attempt is
        // over. With 2, addToYPNoLock skips both key branches and lists with whatever key info
        // holds, even an empty one.
        authHashState = 2;
        return;
    }
    // The state stays 1 here, so the next addToYPNoLock call polls again.
    if (result.httpStatus == 0) return;  // still waiting
    const utf8 failed = "[YP] Unable to automatically create an authhash for stream #" + sid;
    // Set before the reply is examined, so a failure or an exception below also ends the attempt
    // and cannot leave the stream polling forever.
    authHashState = 2;
    if (result.httpStatus != 200) {
        warn(failed);
        warn("[YP] YP2 error code is " + dec(result.httpStatus) + " [" + logSafe(result.body) + "]");
        yp.getAuthHashActionResult(m_streamID, key, result, true);
        return;
    }
    try {
        std::unique_ptr<xmlNode> root(xmlNode::parse(result.body));
        const int code =
            static_cast<int>(std::strtol(xmlNode::findNodeText(root.get(), "/response/statusCode", "0").c_str(),
                                         nullptr, 10));
        // This is the status inside the document, separate from the HTTP one: a reply with HTTP
        // 200 can still carry an error here. A missing element reads as 0 and takes the error
        // branch.
        if (code == 200) {
            const utf8 created = xmlNode::findNodeText(root.get(), "/response/data/authhash", "");
            // Only a well-formed key is saved or used; the key never reaches the log.
            if (!isValidAuthhash(created)) {
                warn(failed);
                warn(utf8("[YP] The directory's reply holds no usable authhash"));
            } else {
                const bool saved = gOptions.writeStreamAuthhash(m_streamID, created, true);
                const utf8 text = utf8(config::logSectionName()) + "Created authhash for stream #" + sid +
                                  (saved ? " (saved to the configuration file)"
                                         : " (it could not be saved to the configuration file)");
                gLogger.log(saved ? ZYN_logger::makeLogMessage(text) : ZYN_logger::makeWarnMessage(text));
                // The key is used even when saving it failed; it then lasts only as long as this
                // description holds it.
                info.authHash = created;
            }
        } else {
            warn(failed);
            warn("[YP] Error code is " + dec(code) + " [" +
                 logSafe(xmlNode::findNodeText(root.get(), "/response/statusText", "")) + "]");
            const utf8 detail = xmlNode::findNodeText(root.get(), "/response/statusDetailText", "");
            if (!detail.empty()) warn("[YP] Detailed error message is: " + logSafe(detail));
        }
    } catch (const std::exception& e) {
        warn(failed);
        warn("[YP] " + logSafe(utf8(e.what())));
    }
    yp.getAuthHashActionResult(m_streamID, key, result, true);
}

void streamData::addToYPNoLock() {
    if (dead || m_streamID == 0 || !info.isPublic || ypHandle != 0) return;
    const directoryCalls& yp = directoryLink();
    if (!yp.add) return;

    // Obtaining a key spreads over several calls, since nothing here may block. The first call
    // sends the request, later ones poll, and the call that receives the key also returns without
    // listing; the one after it adds the stream. The handle stays 0 meanwhile, which is what makes
    // updateYP keep calling.
    if (gOptions.autoauthhash() != 0 && info.authHash.empty()) {
        if (authHashState == 0) {
            authHashState = 1;
            if (yp.runAuthHashAction) {
                const directoryCalls::fieldMap fields{{"vran", "1"},
                                                      {"k", gOptions.directoryclientkey()},
                                                      {"stationname", info.name},
                                                      {"genre", info.genre},
                                                      {"website", info.url}};
                yp.runAuthHashAction(m_streamID, dec(static_cast<long long>(m_streamID)), createAuthhashCmd,
                                     "/createauthhash", fields);
            }
            return;
        }
        if (authHashState == 1) {
            handleAuthhashReply();
            return;
        }
    }

    ypAddArgs a;
    a.key = static_cast<unsigned>(ypHandle);
    a.authhash = info.authHash;
    a.streamId = m_streamID;
    a.bitrate = info.avgBitrate;
    a.publicUrl = info.publicUrl;
    const size_t maxUser = gOptions.maxuser();
    // The smaller of the two limits applies, and a stream limit of 0 or less means none. With a
    // server limit of 100, a stream limit of 20 gives 20, while 0 or 500 gives 100.
    a.maxClients = static_cast<unsigned>(info.maxUsers > 0 && static_cast<size_t>(info.maxUsers) < maxUser
                                             ? static_cast<size_t>(info.maxUsers)
                                             : maxUser);
    a.mimeType = info.contentType;
    a.relayUrl = info.relayUrl;
    a.metadata = listingMetadata(false);
    a.source = info.sourceAgent;
    a.authHashState = authHashState;
    const auto [key, queued] = yp.add(a);
    ypHandle = static_cast<int>(key);
    // Forgetting the last reported title makes any non-empty title look changed, so updateYP
    // reports it without waiting for the full report interval.
    if (queued) lastYPMetadata.clear();
    // Only a starting value: an interval already received from an update is kept when the stream
    // is listed again.
    if (ypReportInterval == 0) ypReportInterval = gOptions.ypreportinterval();
}

void streamData::addToYP() {
    std::lock_guard<std::mutex> g(streamLock);
    addToYPNoLock();
}

void streamData::updateYP() {
    std::lock_guard<std::mutex> g(streamLock);
    if (!info.isPublic || dead || m_streamID == 0) return;
    const directoryCalls& yp = directoryLink();
    if (!yp.update) return;
    const time_t now = ::time(nullptr);
    // Counts from the last queued update, and applies to title changes too. It starts at 0, so a
    // new stream is not held back.
    if (now - lastYPUpdate < gOptions.ypminreportinterval()) return;
    if (ypHandle == 0) {
        addToYPNoLock();
        // Still without a handle, for instance while a key request is outstanding; the next source
        // write tries again.
        if (ypHandle == 0) return;
    }
    const utf8 title = getCurrentV1Title();
    // An unchanged title waits for the full interval. If that is 300 seconds, the same title after
    // 120 seconds returns here, while a new title is reported.
    if (title == lastYPMetadata && now - lastYPUpdate < ypReportInterval) return;

    const stats::figures f = stats::getStats(m_streamID, true);
    ypUpdateArgs a;
    a.key = static_cast<unsigned>(ypHandle);
    a.authhash = info.authHash;
    a.listeners = static_cast<unsigned>(f.listeners);
    a.avgListenTime = f.averageTime;
    a.newSessions = static_cast<unsigned>(f.longListeners);
    a.connects = static_cast<unsigned>(f.newListeners);
    a.publicUrl = info.publicUrl;
    a.metadata = listingMetadata(true);
    a.source = info.sourceAgent;
    const auto [interval, queued] = yp.update(a);
    ypReportInterval = interval;
    // When the update was not queued, the old time and title stay, so a later write retries it.
    if (queued) {
        lastYPUpdate = now;
        lastYPMetadata = title;
    }
}

void streamData::removeFromYPNoLock() {
    // A dead stream is skipped, so withdrawal has to come before the dead flag is set.
    if (dead || m_streamID == 0 || !info.isPublic) return;
    if (ypHandle == 0) return;
    if (directoryLink().remove) directoryLink().remove(static_cast<unsigned>(ypHandle), info.authHash, info.publicUrl);
    // Cleared even when no remove call is available, which lets addToYPNoLock list the stream
    // again.
    ypHandle = 0;
}

void streamData::removeFromYP() {
    std::lock_guard<std::mutex> g(streamLock);
    removeFromYPNoLock();
}

int streamData::getYPStatus(int& flag, int& code) {
    std::lock_guard<std::mutex> g(streamLock);
    const directoryCalls& yp = directoryLink();
    flag = 0;
    code = 200;  // nothing has gone wrong where nothing was asked
    if (!yp.getListingDetails) return 0;
    ypListingInfo station;
    const int state = yp.getListingDetails(static_cast<unsigned>(ypHandle), station, flag, code);
    // These values overwrite what the source gave, so even a status query can change info.
    if (state == 2) {
        info.name = station.name;
        info.genre = station.genre;
        info.url = station.url;
        info.irc = station.irc;
        info.icq = station.icq;
        info.xmv = station.xmv;
        info.backupServer = station.backupServer;
        info.backupServers = station.backupServers;
        info.publicIP = station.publicIP;
    }
    // A flagged listing reports 2 whatever its state, but station data is copied above only when
    // the state itself is 2.
    return flag != 0 ? 2 : state;
}

bool streamData::isYPListed(int& flag, int& code) { return getYPStatus(flag, code) == 2; }
