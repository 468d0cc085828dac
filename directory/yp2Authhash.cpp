// Directory-key actions: form posts to the directory's key endpoints whose
// results wait, by action key, until their caller fetches them.
#include <memory>

#include "base/logSafe.h"
#include "base/logger.h"
#include "base/stringUtil.h"
#include "base/xmlNode.h"
#include "config/config.h"
#include "config/directoryTrust.h"
#include "directory/yp2.h"

using uniString::utf8;

time_t (*yp2::resultClock)() = [] { return ::time(nullptr); };

void yp2::pvt_runAuthHashAction(size_t streamId, const utf8& keyText, int cmd, const utf8& path,
                                const fieldMap& fields) {
    stackLock own(lock);
    dropExpiredResults();
    const int key = keyText.toInt();
    storedResult& stored = authHashResults[{streamId, key}];
    stored = storedResult();
    stored.result.cmd = cmd;

    requestRecord r;
    r.method = POST;
    r.host = gOptions.ypaddr();
    r.port = gOptions.ypport();
    r.path = path;
    r.formFields = fields;
    r.key = static_cast<unsigned>(key);
    r.cmd = cmd;
    r.owner = streamId;
    // A directory that acted on a request whose reply was lost must not be
    // asked again: a second create would hand out a second key.
    r.notResentOnceSent = true;
    if (gOptions.yp2debug())
        gLogger.log(ZYN_logger::makeDebugMessage("[YP] pvt_runAuthHashAction Request " + yp2::keyText(r.key) +
                                                 " cmd=" + utf8(stringUtil::tos(cmd))));
    if (!queueCommand(r)) resolveAction(r, noReplyStatus, noReplyText);
}

bool yp2::pvt_getAuthHashActionResult(size_t streamId, const utf8& keyText, authHashActionResult& out, bool erase) {
    stackLock own(lock);
    dropExpiredResults();
    const auto it = authHashResults.find({streamId, keyText.toInt()});
    if (it == authHashResults.end()) return false;
    out = it->second.result;
    if (erase) authHashResults.erase(it);
    return true;
}

// lock held. A result that a newer action under the same key has replaced
// is left to that action.
void yp2::resolveAction(const requestRecord& request, int status, const utf8& body) {
    const auto it = authHashResults.find({request.owner, static_cast<int>(request.key)});
    if (it == authHashResults.end() || it->second.result.httpStatus != 0 || it->second.result.cmd != request.cmd)
        return;
    it->second.result.httpStatus = status;
    it->second.result.body = body;
    it->second.resolvedAt = resultClock();
}

void yp2::dropExpiredResults() {
    const time_t now = resultClock();
    for (auto it = authHashResults.begin(); it != authHashResults.end();) {
        const time_t at = it->second.resolvedAt;
        if (at != 0 && (now < at || now - at >= resultLifetime))
            it = authHashResults.erase(it);
        else
            ++it;
    }
}

void yp2::response_authhash(const requestRecord& request, const responseRecord& reply) {
    dropExpiredResults();
    const auto it = authHashResults.find({request.owner, static_cast<int>(request.key)});
    if (it == authHashResults.end()) return;
    authHashActionResult& result = it->second.result;
    result.body = utf8(reply.body.begin(), reply.body.end());
    result.httpStatus = reply.statusCode;
    it->second.resolvedAt = resultClock();
    if (request.cmd != UPDATE_AUTHHASH) return;

    // A reply that is not XML stays stored for the page to show; the request
    // succeeded and is not sent again.
    std::unique_ptr<xmlNode> root;
    try {
        root.reset(xmlNode::parse(result.body));
    } catch (const std::exception& e) {
        gLogger.log(ZYN_logger::makeWarnMessage("[YP] The directory's reply to a key update is not XML: " +
                                                logSafe(utf8(e.what()))));
        return;
    }
    // The directory's documents spell it statusCode; the other spelling is
    // read only when that one is absent, so an error is never taken for
    // success.
    const char* statusPath =
        xmlNode::findNode(root.get(), "/response/statusCode") ? "/response/statusCode" : "/response/statuscode";
    const int status = readXMLInt(root.get(), statusPath, 200);
    if (status != 200) return;
    const utf8 authhash = xmlNode::findNodeText(root.get(), "/response/data/authhash", "");
    if (authhash.empty()) {
        result.noAuthhash = true;
        return;
    }
    if (!isValidAuthhash(authhash)) {
        gLogger.log(ZYN_logger::makeWarnMessage("[YP] The directory's reply to a key update holds a malformed key; "
                                                "no listing takes its details"));
        return;
    }
    for (auto& [listingKey, e] : serverMap) {
        if (e.state != 2 || e.authhash != authhash) continue;
        readXMLText(root.get(), "/response/data/stationname", e.info.name);
        readXMLText(root.get(), "/response/data/genre", e.info.genre);
        readXMLText(root.get(), "/response/data/website", e.info.url);
    }
}
