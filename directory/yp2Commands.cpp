// The listing commands (add, update, remove), their documents and the
// handling of their replies.
#include <list>
#include <memory>

#include "base/logSafe.h"
#include "base/logger.h"
#include "base/serviceUtil.h"
#include "base/stringUtil.h"
#include "base/urlUtils.h"
#include "base/xmlEscape.h"
#include "base/xmlNode.h"
#include "config/config.h"
#include "config/serverIdentity.h"
#include "directory/yp2.h"

using uniString::utf8;

namespace {

// Leaves the yp element open, so each document that starts with this text has to close cmd and
// then yp at its own end.
const char* const xmlHead = "<?xml version=\"1.0\" encoding=\"utf-8\"?><yp version=\"2\">";

utf8 dec(long long n) { return utf8(stringUtil::tos(n)); }
utf8 udec(unsigned long long n) { return utf8(stringUtil::tos(n)); }

void logError(const utf8& text) { gLogger.log(ZYN_logger::makeErrorMessage(text)); }
void logWarn(const utf8& text) { gLogger.log(ZYN_logger::makeWarnMessage(text)); }
void logInfo(const utf8& text) { gLogger.log(ZYN_logger::makeLogMessage(text)); }
void logDebug(const utf8& text) {
    if (gOptions.yp2debug()) gLogger.log(ZYN_logger::makeDebugMessage(text));
}
// A document for a debug line: keys masked, control bytes shown.
utf8 dumpText(const utf8& doc) { return logSafeLines(webClient::maskAuthhashElements(doc)); }

// "/" for streams 0 and 1, "/stream/N/" for the others, unless configured.
utf8 listingPath(const utf8& path, long long streamId) {
    if (!path.empty()) return path;
    if (streamId == 0 || streamId == 1) return "/";
    return "/stream/" + dec(streamId) + "/";
}

std::vector<uint8_t> bytesOf(const utf8& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// A gap read once per process, at its first use: a later change of yptimeout
// leaves it as it was.
int readOnceGap(int& gap) {
    if (gap < 0) gap = gOptions.yptimeout();
    return gap;
}
// pvt_add and pvt_update each keep a gap of their own, negative until read. Both come from
// yptimeout but at different first uses, so they can differ if the option changed in between.
int gAddGap = -1;
int gUpdateGap = -1;

using xmlTree = std::unique_ptr<xmlNode>;

// The caller owns the tree returned, which is why the reply handlers put it in an xmlTree at once.
xmlNode* parseBody(const webClient::responseRecord& reply) {
    return xmlNode::parse(reinterpret_cast<const char*>(reply.body.data()), reply.body.size());
}

// Each text present in the reply replaces the one kept, also when empty.
void copyVersionNotice(const xmlNode* root, versionInfo& notice) {
    const std::pair<const char*, utf8*> fields[] = {
        {"/yp/resp/ver", &notice.version}, {"/yp/resp/url", &notice.versionUrl}, {"/yp/resp/log", &notice.versionLog}};
    for (const auto& [path, out] : fields)
        if (xmlNode::findNode(root, path)) *out = yp2::readStoredText(root, path);
}

}  // namespace

// Copies the texts in document order and stops at maxBackupServers. The result is a fresh list, so
// a reply replaces the earlier servers instead of adding to them, and one that names none leaves
// the list empty.
std::vector<utf8> yp2::readBackupServers(const xmlNode* root) {
    const std::list<xmlNode*> found = xmlNode::findNodes(root, "/yp/resp/backupservers/server");
    std::vector<utf8> kept;
    for (const xmlNode* n : found) {
        if (kept.size() == maxBackupServers) break;
        kept.push_back(storedText(utf8(n->text)));
    }
    // found still holds the full count for the message. The flag is needed because every update
    // reply may bring the same long list again.
    if (found.size() > maxBackupServers && !backupCutLogged) {
        backupCutLogged = true;
        logWarn("[YP] The directory named " + udec(found.size()) + " backup servers; only the first " +
                udec(maxBackupServers) + " are kept");
    }
    return kept;
}

// ---------------------------------------------------------------- add

std::pair<unsigned, bool> yp2::pvt_add(unsigned key, const utf8& authhash, size_t streamId, int bitrate,
                                       const urlParts& publicUrl, unsigned maxClients, const utf8& mimeType,
                                       const utf8& relayUrl, const utf8& metadata, const utf8& source) {
    // Returns the key and whether an add was queued. The state decides: 0 and 5 send at once, 3
    // sends after the gap, while 1 (add unanswered), 2 (listed) and 4 (remove waiting for the
    // add's reply) send nothing.
    stackLock own(lock);
    // Key 0 asks for a new key, so 0 must not be handed out itself: when nextKey wraps round to 0
    // it is moved on to 1.
    if (key == 0) {
        key = nextKey++;
        if (nextKey == 0) nextKey = 1;
    }
    if (serverMap.find(key) == serverMap.end()) logDebug("[YP] pvt_add No entry for " + keyText(key));
    serverMapEntry& e = serverMapEntryFor(key);
    // Written before the state is looked at, so a call that sends nothing still refreshes them.
    // response_add uses this authhash for a remove that had to wait.
    e.authhash = authhash;
    e.key = key;
    e.streamId = static_cast<int>(streamId);

    const time_t now = ::time(nullptr);
    bool send = false;
    switch (e.state) {
        case 0:
        case 5:
            send = true;
            break;
        case 3: {
            const int gap = readOnceGap(gAddGap);
            if (now >= e.lastAttemptTime) {
                // With a gap of 30 and a last attempt at 1000, a call at 1029 is turned down and
                // one at 1030 sends.
                send = now - e.lastAttemptTime >= gap;
            } else {
                // Left alone, the old time would block the add until the clock caught up with it.
                // The wait starts again from now, so only a gap of zero or less sends at once.
                e.lastAttemptTime = now;  // the clock went back
                send = gap <= 0;
            }
            break;
        }
        default:
            break;
    }
    if (!send) return {key, false};

    requestRecord r = commandRequest(ADD, key);
    const utf8 scheme = publicUrl.scheme.empty() ? utf8("http") : utf8(publicUrl.scheme);
    utf8 doc = utf8(xmlHead) + "<cmd op=\"add\" seq=\"1\"><url><protocol>" + scheme + "</protocol><port>" +
               utf8(publicUrl.port) + "</port><path>" +
               escapeXML(listingPath(publicUrl.path, static_cast<long long>(streamId))) + "</path></url><bitrate>" +
               dec(bitrate) + "</bitrate><mimetype>" + escapeXML(mimeType) + "</mimetype><maxclients>" +
               udec(maxClients) + "</maxclients><authhash>" + escapeXML(authhash) + "</authhash><source>" +
               escapeXML(source.empty() ? utf8("Legacy / Unknown") : source) + "</source><vran>" +
               getVersionString() + "/posix(linux x86)</vran>";
    // The upstream's user name and password are not the directory's business.
    const utf8 upstream = urlUtils::withoutUserInfo(relayUrl);
    if (!upstream.empty()) doc += "<relayurl>" + escapeXML(upstream) + "</relayurl>";
    // The result goes in without escapeXML, so safeMetadata has to return text that fits inside an
    // element. An empty one leaves the element out here, while pvt_update writes it empty.
    const utf8 meta = safeMetadata(metadata);
    if (!meta.empty()) doc += "<metadata>" + meta + "</metadata>";
    doc += "</cmd></yp>";

    logDebug("[YP] pvt_add add for " + keyText(key) + " [" + dec(e.addAttempts) + "]\n" + dumpText(doc));
    r.body = bytesOf(doc);
    ++e.addAttempts;
    e.state = 1;
    e.lastAttemptTime = now;
    // The whole request is kept because resendAdd sends its body again without building the
    // document anew.
    e.addRequest = r;
    queueCommand(e.addRequest);
    return {key, true};
}

// Ends the wait of state 1 or 4. From 1, a good reply leads to 2 and a bad one to 3; from 4, a
// good reply is followed by the remove and a bad one drops the entry. A failed parse and a bad
// status both end in the one catch block.
void yp2::response_add(const requestRecord& request, const responseRecord& reply) {
    const auto it = serverMap.find(request.key);
    if (it == serverMap.end()) {
        logError("[YP] Internal error in response_add serverMap entry missing for " + keyText(request.key));
        return;
    }
    serverMapEntry& e = it->second;
    // Declared outside the try block because the catch block reads the error elements from the
    // same tree. It is still null there when the parsing itself failed.
    xmlTree root;
    try {
        root.reset(parseBody(reply));
        const int status = readXMLInt(root.get(), "/yp/resp/status/statuscode", 200);
        const utf8 statusText = xmlNode::findNodeText(root.get(), "/yp/resp/status/statustext", "");
        if (status != 200)
            throw std::runtime_error(("Add error. " + keyText(request.key) + " code=" + dec(status) +
                                      " text=" + logSafe(statusText))
                                         .toStdString());
        // The directory's id is known only now, so the remove could not be sent earlier. The entry
        // stays in the map for response_remove to erase. No public URL is at hand here, so the
        // port element goes out empty.
        if (e.state == 4) {
            if (getShutdownRequest() == 0)
                logWarn("[YP] Remove called while add was pending. Re-issuing remove. " + keyText(request.key));
            e.serverId = readStoredText(root.get(), "/yp/resp/id");
            pvt_queue_remove(request.key, e.serverId, e.authhash, urlParts());
            return;
        }
        ypInfo& info = e.info;
        readRequiredXMLInt(root.get(), "/yp/resp/updatefreq", info.updateFrequency);
        info.backupServer = readStoredText(root.get(), "/yp/resp/backupserver");
        info.backupServers = readBackupServers(root.get());
        info.publicIP = readStoredText(root.get(), "/yp/resp/publicip");
        readRequiredXMLText(root.get(), "/yp/resp/station/name", info.name);
        readRequiredXMLText(root.get(), "/yp/resp/station/genre", info.genre);
        info.url = readStoredText(root.get(), "/yp/resp/station/url");
        info.irc = readStoredText(root.get(), "/yp/resp/station/irc");
        info.icq = readStoredText(root.get(), "/yp/resp/station/icq");
        info.xmv = readStoredText(root.get(), "/yp/resp/station/xmv");
        readRequiredXMLText(root.get(), "/yp/resp/id", e.serverId);
        readRequiredXMLText(root.get(), "/yp/resp/stnid", e.stnId);

        e.addAttempts = 0;
        e.lastStatusCode = 200;
        e.lastErrorMessage.clear();
        e.lastErrorDetail.clear();
        // Set only after the id has been read, because pvt_update and pvt_remove expect a server
        // id with state 2 and throw when it is empty.
        e.state = 2;
        logInfo("[YP] Stream #" + dec(e.streamId) + " will be listed in the Directory.");
        logInfo(
            "[YP] Note: It usually takes up to 10 minutes for streams to appear in the Directory search results.");
        copyVersionNotice(root.get(), versionNotice);
    } catch (const std::exception& ex) {
        const utf8 text(ex.what());
        // A text containing " missing" is not logged here; unless a remove was waiting, the YP2
        // error line further down reports the failure anyway.
        if (text.find(" missing") == utf8::npos) logError("[YP] " + logSafe(text));
        // The add failed, so there is no id to send a remove for. e refers into the erased entry,
        // hence the return straight after.
        if (e.state == 4) {
            serverMap.erase(it);
            logWarn("[YP] Remove called while add was pending. Deleting serverMap entry " + keyText(request.key));
            return;
        }
        // Without an error code, 400 is assumed. The log shows the text as received, while the
        // stored number comes from strtol and is 0 when the text does not begin with a number.
        const utf8 codeText = xmlNode::findNodeText(root.get(), "/yp/resp/error/code", "400");
        e.state = 3;
        e.lastStatusCode = static_cast<int>(std::strtol(codeText.c_str(), nullptr, 10));
        e.lastErrorMessage = readStoredText(root.get(), "/yp/resp/error/message");
        e.lastErrorDetail = readStoredText(root.get(), "/yp/resp/error/messagedetail");
        logError("[YP] Stream #" + dec(e.streamId) + " connection attempt " +
                 (e.lastStatusCode == 505 ? "ignored" : "failed") + ". YP2 error code is " + logSafe(codeText) +
                 " [" + logSafe(e.lastErrorMessage) + "]");
        if (!e.lastErrorDetail.empty()) logError("[YP] " + logSafe(e.lastErrorDetail));
    }
}

// ---------------------------------------------------------------- update

std::pair<int, bool> yp2::pvt_update(unsigned key, const utf8& authhash, unsigned listeners, long avgListenTime,
                                     unsigned newSessions, unsigned connects, const urlParts& publicUrl,
                                     const utf8& metadata, const utf8& source) {
    // Returns an update frequency and whether a command was queued. A listed stream gets an
    // update; otherwise the stored add may go out again, and the frequency is then given as 0.
    stackLock own(lock);
    const auto it = serverMap.find(key);
    if (it == serverMap.end())
        throw std::runtime_error(("Internal error. " + keyText(key) + " does not exist in server map.").toStdString());
    serverMapEntry& e = it->second;
    if (e.state == 2) {
        if (e.serverId.empty())
            throw std::runtime_error(("Internal error. serverID for " + keyText(key) + " is empty.").toStdString());
        requestRecord r = commandRequest(UPDATE, key);
        const utf8 doc = utf8(xmlHead) + "<cmd op=\"update\" seq=\"1\"><url><port>" + utf8(publicUrl.port) +
                         "</port><path>" + escapeXML(listingPath(publicUrl.path, e.streamId)) + "</path></url><id>" +
                         escapeXML(e.serverId) + "</id><authhash>" + escapeXML(authhash) + "</authhash><source>" +
                         escapeXML(source.empty() ? utf8("Legacy / Unknown") : source) +
                         "</source><stats><listeners>" + udec(listeners) + "</listeners><avglistentime>" +
                         dec(avgListenTime) + "</avglistentime><newsessions>" + udec(newSessions) +
                         "</newsessions><connects>" + udec(connects) + "</connects></stats><metadata>" +
                         safeMetadata(metadata) + "</metadata></cmd></yp>";
        logDebug("[YP] pvt_update " + keyText(key) + "\n" + dumpText(doc));
        r.body = bytesOf(doc);
        // Unlike an add, the update is not kept in the entry, and queueing it here changes neither
        // state nor lastAttemptTime.
        queueCommand(r);
        return {e.info.updateFrequency, true};
    }

    const int gap = readOnceGap(gUpdateGap);
    const time_t now = ::time(nullptr);
    // The gap counts from the last add, not the last update. With a gap of 30 and an add at 1000,
    // a call at 1020 sends nothing, but after an update that failed at 1500 the next call resends
    // at once.
    if (now - e.lastAttemptTime < gap || now < e.lastAttemptTime) return {e.info.updateFrequency, false};
    logDebug("[YP] pvt_update add still pending for " + keyText(key) + " [" + dec(e.state) + "] [" +
             dec(e.addAttempts) + "]");
    resendAdd(e, now);
    return {0, true};
}

// Sends the add kept by pvt_add again with its document unchanged, so the metadata, bitrate and
// other values are those of that earlier call. Only the destination and the delivery marks are
// renewed.
void yp2::resendAdd(serverMapEntry& e, time_t now) {
    requestRecord r = e.addRequest;
    ++e.addAttempts;
    e.lastAttemptTime = now;
    const requestRecord fresh = commandRequest(ADD, e.key);
    // The destination comes from a fresh request, so a change since the first add is followed. The
    // old forwardedFor stays when the fresh one is empty.
    r.host = fresh.host;
    r.port = fresh.port;
    r.path = fresh.path;
    if (!fresh.forwardedFor.empty()) r.forwardedFor = fresh.forwardedFor;
    // Cleared so that the copy starts as an unsent request, whatever happened to the earlier one.
    r.retryCount = 0;
    r.sent = false;
    r.givenUp = false;
    r.lastStatusCode = 0;
    e.state = 1;
    e.addRequest = r;
    queueCommand(e.addRequest);
}

// A reply counts only while the entry is in state 2. One that arrives after another update failed,
// or after a new add was queued, would otherwise overwrite the status and errors of that later
// step.
void yp2::response_update(const requestRecord& request, const responseRecord& reply) {
    const auto it = serverMap.find(request.key);
    if (it == serverMap.end() || it->second.state != 2) return;
    serverMapEntry& e = it->second;
    e.lastStatusCode = 200;
    e.lastErrorMessage.clear();
    e.lastErrorDetail.clear();
    xmlTree root;
    // Kept outside the try block so that the catch block can tell the cases apart. Still 200 means
    // that the parsing or a field failed, and the error elements are looked at; any other value
    // means the exception text already holds the code and message.
    int status = 200;
    try {
        root.reset(parseBody(reply));
        status = readXMLInt(root.get(), "/yp/resp/status/statuscode", 200);
        const utf8 statusText = xmlNode::findNodeText(root.get(), "/yp/resp/status/statustext", "");
        if (status != 200)
            throw std::runtime_error(("Update error. " + keyText(request.key) + " code=" + dec(status) +
                                      " msg=" + logSafe(statusText))
                                         .toStdString());
        ypInfo& info = e.info;
        readRequiredXMLInt(root.get(), "/yp/resp/updatefreq", info.updateFrequency);
        readXMLText(root.get(), "/yp/resp/backupserver", info.backupServer);
        info.backupServers = readBackupServers(root.get());
        readXMLText(root.get(), "/yp/resp/publicip", info.publicIP);
        readXMLText(root.get(), "/yp/resp/station/name", info.name);
        readXMLText(root.get(), "/yp/resp/station/genre", info.genre);
        readXMLText(root.get(), "/yp/resp/station/url", info.url);
        readXMLText(root.get(), "/yp/resp/station/irc", info.irc);
        readXMLText(root.get(), "/yp/resp/station/icq", info.icq);
        readXMLText(root.get(), "/yp/resp/station/xmv", info.xmv);
        logInfo("[YP] Updating listing details for stream #" + dec(e.streamId) + " succeeded.");
        copyVersionNotice(root.get(), versionNotice);
    } catch (const std::exception& ex) {
        const utf8 text(ex.what());
        if (status == 200) {
            e.lastErrorMessage = readStoredText(root.get(), "/yp/resp/error/message");
            e.lastErrorDetail = readStoredText(root.get(), "/yp/resp/error/messagedetail");
            const utf8 codeText = xmlNode::findNodeText(root.get(), "/yp/resp/error/code", "");
            logError("[YP] Updating listing details for stream #" + dec(e.streamId) +
                     " failed. YP2 error code is " + logSafe(codeText) + " [" + logSafe(e.lastErrorMessage) + "]");
            // Read a second time for its other default: a reply without a code is logged with an
            // empty one but stored as 400.
            e.lastStatusCode = static_cast<int>(
                std::strtol(xmlNode::findNodeText(root.get(), "/yp/resp/error/code", "400").c_str(), nullptr, 10));
            if (!e.lastErrorDetail.empty()) logError("[YP] " + logSafe(e.lastErrorDetail));
        } else if (text.find(" missing") == utf8::npos) {
            logError("[YP] " + logSafe(text));
        }
        // The listing is no longer relied on. From state 5 pvt_add sends a new add without
        // waiting, and pvt_update resends the stored one once its gap has passed.
        e.state = 5;
    }
}

// ---------------------------------------------------------------- remove

void yp2::pvt_remove(unsigned key, const utf8& authhash, const urlParts& publicUrl) {
    // What a remove does depends on the state. While an add is unanswered there is no id to name,
    // so state 4 only marks the wish and response_add acts on it. A listed entry stays in the map
    // until response_remove erases it.
    stackLock own(lock);
    const auto it = serverMap.find(key);
    if (it == serverMap.end())
        throw std::runtime_error(("Internal error. " + keyText(key) + " does not exist in server map.").toStdString());
    serverMapEntry& e = it->second;
    switch (e.state) {
        case 1:
            e.state = 4;
            return;
        case 2:
            if (e.serverId.empty())
                throw std::runtime_error(
                    ("Internal error. serverID for " + keyText(key) + " is empty.").toStdString());
            logDebug("[YP] Sending remove for " + e.toString());
            pvt_queue_remove(key, e.serverId, authhash, publicUrl);
            return;
        case 0:
        case 3:
        case 5:
            logDebug("[YP] pvt_remove erasing map entry for key=" + udec(key));
            // States 0, 3 and 5 count as not listed, so no command is sent and the entry goes at
            // once.
            serverMap.erase(it);
            return;
        default:
            throw std::runtime_error("[YP] pvt_remove Internal error. Bad state");
    }
}

// Only queues the command and leaves the entry as it is. Without a server id nothing could be
// named to the directory, so nothing is sent.
void yp2::pvt_queue_remove(unsigned key, const utf8& serverId, const utf8& authhash, const urlParts& publicUrl) {
    if (serverId.empty()) return;
    requestRecord r = commandRequest(REMOVE, key);
    const utf8 doc = utf8(xmlHead) + "<cmd op=\"remove\" seq=\"1\"><url><port>" + utf8(publicUrl.port) +
                     "</port></url><id>" + escapeXML(serverId) + "</id><authhash>" + escapeXML(authhash) +
                     "</authhash></cmd></yp>";
    logDebug("[YP] pvt_queue_remove " + keyText(key) + "\n" + dumpText(doc));
    r.body = bytesOf(doc);
    // The listing ends with the first reply: a second remove is never asked for.
    r.notResentOnceSent = true;
    queueCommand(r);
}

// The listing ends with the reply whatever it says; a reply that cannot be
// read is logged once and not asked for again.
void yp2::response_remove(const requestRecord& request, const responseRecord& reply) {
    const auto it = serverMap.find(request.key);
    if (it == serverMap.end()) {
        logError("[YP] Internal error in response_remove serverMap entry missing for " + keyText(request.key));
        return;
    }
    // Copied out before the erase, which ends the entry; the log lines below still need it.
    const int streamId = it->second.streamId;
    logDebug("[YP] response_remove Erasing serverMap entry for " + keyText(request.key));
    // Erased before the reply is parsed, so an unreadable or refusing reply cannot leave the entry
    // behind. The checks below only choose what is logged.
    serverMap.erase(it);
    xmlTree root;
    try {
        root.reset(parseBody(reply));
    } catch (const std::exception& ex) {
        logError("[YP] remove error. " + keyText(request.key) + " " + logSafe(utf8(ex.what())));
        return;
    }
    const int status = readXMLInt(root.get(), "/yp/resp/status/statuscode", 200);
    if (status != 200) {
        logError("[YP] remove error. " + keyText(request.key) + " code=" + dec(status) + " text=" +
                 logSafe(xmlNode::findNodeText(root.get(), "/yp/resp/status/statustext", "")));
        return;
    }
    // A missing code reads as 0 and counts as success, as does any value below 400; a code of 404
    // goes on to the failure lines.
    const int errorCode = readXMLInt(root.get(), "/yp/resp/error/code", 0);
    if (errorCode < 400) {
        logInfo("[YP] Stream #" + dec(streamId) + " should now be de-listed from the Directory.");
        return;
    }
    logError("[YP] De-listing stream #" + dec(streamId) + " failed. YP2 error code is " +
             logSafe(xmlNode::findNodeText(root.get(), "/yp/resp/error/code", "")) + " [" +
             logSafe(xmlNode::findNodeText(root.get(), "/yp/resp/error/message", "")) + "]");
    const utf8 detail = xmlNode::findNodeText(root.get(), "/yp/resp/error/messagedetail", "");
    if (!detail.empty()) logError("[YP] " + logSafe(detail));
}
