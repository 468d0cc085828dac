// The directory client object, its entry points, the reply dispatch, the
// failure handling and the small XML readers the reply handlers share.
#include "directory/yp2.h"

#include <cstdlib>
#include <memory>

#include "base/logSafe.h"
#include "base/logger.h"
#include "base/serviceUtil.h"
#include "base/stringUtil.h"
#include "base/unicode.h"
#include "base/xmlNode.h"
#include "config/config.h"
#include "config/directoryTrust.h"
#include "server/bandwidth.h"

using uniString::utf8;

namespace {

// A local static is built on first use, and C++ makes that construction thread-safe, so the mutex
// exists even if another static object's constructor needs it before main.
ZYN_namespace::mutex& gYP2Mutex() {
    static ZYN_namespace::mutex m;
    return m;
}
// Entry points hold the mutex for their whole call, not just while reading this pointer, so the
// object cannot be destroyed while they are using it.
yp2* gYP2Instance = nullptr;  // under gYP2Mutex

utf8 dec(long long n) { return utf8(stringUtil::tos(n)); }

// The exception text may quote data from outside, so it goes through logSafe before it reaches the
// log.
void logEntryError(const std::exception& e) {
    gLogger.log(ZYN_logger::makeErrorMessage("[YP] " + logSafe(utf8(e.what()))));
}

}  // namespace

// ---------------------------------------------------------------- object

yp2::yp2() : webClient("[YP] ") {
    // Publishing happens in the constructor body, when the members are already initialised. A
    // second object would take over from the first.
    stackLock hold(gYP2Mutex());
    gYP2Instance = this;
}

yp2::~yp2() {
    // Waits for an entry point still running in another thread. Members and base are destroyed
    // only after this body, by which time no new call can find the object.
    stackLock hold(gYP2Mutex());
    // The comparison keeps a newer object published when an older one is destroyed after it.
    if (gYP2Instance == this) gYP2Instance = nullptr;
}

utf8 yp2::keyText(unsigned key) { return "key=" + dec(key); }

// The leading :: picks the free function; without it this member would call itself forever.
bool yp2::isValidAuthhash(const utf8& key) { return ::isValidAuthhash(key); }

// For log lines. Texts that came from outside pass through logSafe, and the authhash is left out.
utf8 yp2::serverMapEntry::toString() const {
    return "key=" + dec(key) + " state=" + dec(state) + " serverId=" + logSafe(serverId) + " title=" +
           logSafe(info.name) + " genre=" + logSafe(info.genre);
}

// Creates the entry when the key is unknown: state 0, and its own key field still 0 until the
// caller sets it. Code that only looks a listing up uses find instead, so that a query never
// creates one.
yp2::serverMapEntry& yp2::serverMapEntryFor(unsigned key) { return serverMap[key]; }

// ---------------------------------------------------------------- entry points

int yp2::listingNumber(unsigned key, utf8 serverMapEntry::*field) {
    stackLock hold(gYP2Mutex());
    if (!gYP2Instance) return 0;
    // Taken second, after gYP2Mutex, as the lock order requires; the network thread changes
    // serverMap under this lock alone.
    stackLock own(gYP2Instance->lock);
    const auto it = gYP2Instance->serverMap.find(key);
    return it == gYP2Instance->serverMap.end() ? 0 : (it->second.*field).toInt();
}

int yp2::getStnID(unsigned key) { return listingNumber(key, &serverMapEntry::stnId); }
int yp2::getID(unsigned key) { return listingNumber(key, &serverMapEntry::serverId); }

int yp2::requestQueueSize() {
    stackLock hold(gYP2Mutex());
    // The object's own lock is not needed here, since the queue belongs to webClient.
    return gYP2Instance ? gYP2Instance->queueLength() : 0;
}

// Returns the listing's state number, or 0 when there is no object or no such listing. With no
// object, info, flag and code keep whatever the caller put in them.
int yp2::getListingDetails(unsigned key, ypInfo& info, int& flag, int& code) {
    stackLock hold(gYP2Mutex());
    if (!gYP2Instance) return 0;
    stackLock own(gYP2Instance->lock);
    const auto it = gYP2Instance->serverMap.find(key);
    if (it == gYP2Instance->serverMap.end()) {
        // Nothing has gone wrong for a listing that does not exist yet.
        flag = 0;
        code = 200;
        return 0;
    }
    const serverMapEntry& e = it->second;
    // Only a listed stream, or one waiting to be added again, has its details copied; in other
    // states info stays as the caller passed it.
    if (e.state == 2 || e.state == 5) info = e.info;
    // State 5 is tested first, so flag 2 wins over a failure. Otherwise a lost connection or
    // status 505 gives 1, and any other refusal gives 0 with its status in code. After a failed
    // transport, for example, the caller sees flag 1 and code -1.
    if (e.state == 5)
        flag = 2;
    else
        flag = (e.transportFailure || e.lastStatusCode == 505) ? 1 : 0;
    code = e.lastStatusCode;
    return e.state;
}

// Checks the authhash and the shutdown state, then leaves the listing to pvt_add. Each refusal
// returns key 0, which no listing ever has, so the caller can tell it from a real key.
std::pair<unsigned, bool> yp2::add(unsigned key, const utf8& authhash, size_t streamId, int bitrate,
                                   const urlParts& publicUrl, unsigned maxClients, const utf8& mimeType,
                                   const utf8& relayUrl, const utf8& metadata, const utf8& source,
                                   int authHashState) {
    stackLock hold(gYP2Mutex());
    try {
        if (!gYP2Instance) return {0, false};
        const utf8 sid = dec(static_cast<long long>(streamId));
        const char* tail = ". Aborting registering the stream in the Directory.";
        if (!isValidAuthhash(authhash)) {
            // The flag belongs to the object, not to a stream: after one warning, further bad keys
            // are refused silently until an add with a valid key clears it. Without it, repeated
            // attempts would fill the log.
            if (!gYP2Instance->authhashWarningShown) {
                gYP2Instance->authhashWarningShown = true;
                utf8 text;
                if (!authhash.empty())
                    text = "Invalid authhash specified for stream #" + sid + tail;
                else if (authHashState == 2)
                    text = "Manual authhash creation for stream #" + sid + " is required" + tail;
                else
                    text = "No authhash specified for stream #" + sid + tail;
                gLogger.log(ZYN_logger::makeErrorMessage("[YP] " + text));
            }
            return {0, false};
        }
        gYP2Instance->authhashWarningShown = false;
        // Once shutdown is requested no new listing is started; update and remove have no such
        // check here.
        if (getShutdownRequest() != 0) return {0, false};
        return gYP2Instance->pvt_add(key, authhash, streamId, bitrate, publicUrl, maxClients, mimeType, relayUrl,
                                     metadata, source);
    } catch (const std::exception& e) {
        // Exceptions stop here, so a failure in directory code does not unwind into the calling
        // thread.
        logEntryError(e);
        return {0, false};
    }
}

std::pair<int, bool> yp2::update(unsigned key, const utf8& authhash, unsigned listeners, long avgListenTime,
                                 unsigned newSessions, unsigned connects, const urlParts& publicUrl,
                                 const utf8& metadata, const utf8& source) {
    stackLock hold(gYP2Mutex());
    try {
        // The first value is the configured report interval, also on an exception, so the caller
        // has a usable interval even when nothing was queued.
        if (!gYP2Instance) return {gOptions.ypreportinterval(), false};
        return gYP2Instance->pvt_update(key, authhash, listeners, avgListenTime, newSessions, connects, publicUrl,
                                        metadata, source);
    } catch (const std::exception& e) {
        logEntryError(e);
        return {gOptions.ypreportinterval(), false};
    }
}

void yp2::remove(unsigned key, const utf8& authhash, const urlParts& publicUrl) {
    stackLock hold(gYP2Mutex());
    try {
        if (gYP2Instance) gYP2Instance->pvt_remove(key, authhash, publicUrl);
    } catch (const std::exception& e) {
        logEntryError(e);
    }
}

void yp2::settingsReloaded() {
    stackLock hold(gYP2Mutex());
    if (gYP2Instance) gYP2Instance->recheckFront();
}

void yp2::runAuthHashAction(size_t streamId, const utf8& key, int cmd, const utf8& path, const fieldMap& fields) {
    stackLock hold(gYP2Mutex());
    try {
        // Returns before a result slot is made, so a later getAuthHashActionResult finds nothing
        // new for this call.
        if (!gYP2Instance || fields.empty() || key.empty()) return;
        gYP2Instance->pvt_runAuthHashAction(streamId, utf8(key), cmd, utf8(path), fields);
    } catch (const std::exception& e) {
        logEntryError(e);
    }
}

bool yp2::getAuthHashActionResult(size_t streamId, const utf8& key, authHashActionResult& out, bool erase) {
    stackLock hold(gYP2Mutex());
    if (!gYP2Instance || key.empty()) return false;
    return gYP2Instance->pvt_getAuthHashActionResult(streamId, key, out, erase);
}

// ---------------------------------------------------------------- byte counts

void yp2::countRequestBytes(const requestRecord& request) {
    // The size is measured by formatting the whole request, so the count follows what
    // formatRequest produces.
    const uint64_t size = formatRequest(request).size();
    if (size) bandwidth::add(bandwidth::YP_SENT, size);
}

void yp2::countResponseBytes(const responseRecord& reply) {
    if (const uint64_t total = countedReplySize(reply)) bandwidth::add(bandwidth::YP_RECV, total);
}

// ---------------------------------------------------------------- XML readers

utf8 yp2::storedText(const utf8& text) { return uniString::cutAtCharBoundary(text, gOptions.maxheaderlinesize()); }

utf8 yp2::readStoredText(const xmlNode* root, const char* path, const utf8& def) {
    return storedText(xmlNode::findNodeText(root, path, def));
}

// Leaves out untouched when the element is missing or empty, so an existing name, genre or URL is
// not wiped by a reply that omits it.
void yp2::readXMLText(const xmlNode* root, const char* path, utf8& out) {
    if (!root) return;
    const xmlNode* n = xmlNode::findNode(root, path);
    if (n && !n->text.empty()) out = storedText(utf8(n->text));
}

// The default covers only a missing root or element. An element that is present but not numeric
// gives 0, and "12abc" gives 12.
int yp2::readXMLInt(const xmlNode* root, const char* path, int def) {
    if (!root) return def;
    const xmlNode* n = xmlNode::findNode(root, path);
    if (!n) return def;
    return static_cast<int>(std::strtol(n->text.c_str(), nullptr, 10));
}

// Missing input throws instead of falling back, and out is then unchanged. The text itself is not
// checked: a non-numeric one still gives 0.
void yp2::readRequiredXMLInt(const xmlNode* root, const char* path, int& out) {
    if (!root) throw std::runtime_error("node NULL");
    const xmlNode* n = xmlNode::findNode(root, path);
    if (!n) throw std::runtime_error(std::string(path) + " missing");
    out = static_cast<int>(std::strtol(n->text.c_str(), nullptr, 10));
}

// Only absence is an error; an element that is present but empty stores an empty text.
void yp2::readRequiredXMLText(const xmlNode* root, const char* path, utf8& out) {
    if (!root) throw std::runtime_error("node NULL");
    const xmlNode* n = xmlNode::findNode(root, path);
    if (!n) throw std::runtime_error(std::string(path) + " missing");
    out = storedText(utf8(n->text));
}

utf8 yp2::safeMetadata(const utf8& fragment) {
    if (fragment.empty()) return fragment;
    try {
        // XML allows one root element, so a fragment such as "<a>1</a><b>2</b>" would not parse
        // alone; the wrapper makes it one document. The tree is only a test and is dropped, and
        // the original fragment is returned. An unclosed "<a>" gives an empty text.
        std::unique_ptr<xmlNode> root(xmlNode::parse("<metadata>" + fragment + "</metadata>"));
        return root ? fragment : utf8();
    } catch (const std::exception&) {
        return utf8();
    }
}

// ---------------------------------------------------------------- replies

void yp2::gotResponse(const requestRecord& request, const responseRecord& reply) {
    stackLock own(lock);
    if (gOptions.yp2debug()) {
        // Masking runs on the raw body, before logSafeLines, so that directory keys do not reach
        // the debug log.
        const utf8 body(reply.body.begin(), reply.body.end());
        gLogger.log(ZYN_logger::makeDebugMessage("[YP] gotResponse Request " + keyText(request.key) +
                                                 " cmd=" + dec(request.cmd) + "\nResponse body=[" +
                                                 logSafeLines(maskAuthhashElements(body)) + "]\nResponse code=[" +
                                                 dec(reply.statusCode) + "]"));
    }
    countResponseBytes(reply);
    // Commands 0 to 2 carry a listing key. Commands 3 to 6 carry an action key, a separate
    // numbering, so looking it up in serverMap could touch an unrelated listing. Any reply, even a
    // refusal, proves the connection worked and clears the flag.
    if (request.cmd <= UPDATE) {
        const auto it = serverMap.find(request.key);
        if (it != serverMap.end()) it->second.transportFailure = false;
    }
    switch (static_cast<unsigned>(request.cmd)) {
        case ADD:
            response_add(request, reply);
            break;
        case REMOVE:
            response_remove(request, reply);
            break;
        case UPDATE:
            response_update(request, reply);
            break;
        case CREATE_AUTHHASH:
        case CHECK_AUTHHASH:
        case UPDATE_AUTHHASH:
        case REMOVE_AUTHHASH:
            response_authhash(request, reply);
            break;
        default:
            gLogger.log(ZYN_logger::makeErrorMessage("[YP] Internal error. Unknown cmd value in response (" +
                                                     dec(request.cmd) + ")"));
    }
}

// Runs for each failed attempt, not just the last; givenUp tells the two apart. A remove that is
// not given up therefore keeps its entry.
void yp2::gotFailure(requestRecord& request) {
    stackLock own(lock);
    if (gOptions.yp2debug())
        gLogger.log(ZYN_logger::makeDebugMessage("[YP] gotFailure Request " + keyText(request.key) +
                                                 " cmd=" + dec(request.cmd)));
    switch (request.cmd) {
        case ADD:
        case REMOVE:
        case UPDATE: {
            const auto it = serverMap.find(request.key);
            if (it == serverMap.end()) break;
            // -1 stands for "no HTTP status" and replaces the status of an earlier reply.
            it->second.lastStatusCode = -1;
            it->second.transportFailure = true;
            // Nobody holds the key of a listing whose removal was given up.
            if (request.cmd == REMOVE && request.givenUp) serverMap.erase(it);
            // A pending add stored for a directory host no longer configured
            // goes to the new one once it is given up, not at the stream's
            // next report; once re-sent, the stored add is the new one's.
            else if (request.cmd == ADD && request.givenUp && it->second.state == 1 &&
                     !isStillWanted(it->second.addRequest))
                resendAdd(it->second, ::time(nullptr));
            break;
        }
        case CREATE_AUTHHASH:
        case CHECK_AUTHHASH:
        case UPDATE_AUTHHASH:
        case REMOVE_AUTHHASH:
            // Only a given-up action ends: the waiting caller then reads the
            // directory's status, or that no reply came.
            if (request.givenUp) {
                // A status from an earlier attempt, say 404, is passed on with an empty body. 0
                // means none came, and 200 would read as success although the action failed, so
                // both become 503 with noReplyText.
                if (request.lastStatusCode != 0 && request.lastStatusCode != 200)
                    resolveAction(request, request.lastStatusCode, utf8());
                else
                    resolveAction(request, noReplyStatus, noReplyText);
            }
            break;
        default:
            gLogger.log(ZYN_logger::makeErrorMessage("[YP] Internal error. Unknown cmd value in failure ( " +
                                                     dec(request.cmd) + ")"));
    }
}

// ---------------------------------------------------------------- requests

// Every request is made for the directory host of its time, and a redirect
// keeps it (a request with a body goes to no other host); once a reload names
// another, what is still queued for the old one would only hold up the new.
bool yp2::isStillWanted(const requestRecord& request) {
    // Host names ignore case. Port and path are not compared, so a request for the same host stays
    // wanted when only those change.
    return stringUtil::equalsIgnoreCase(request.host, gOptions.ypaddr());
}

// Builds the common part of a listing request from the settings in force now; the caller still has
// to supply the body.
webClient::requestRecord yp2::commandRequest(int cmd, unsigned key) const {
    requestRecord r;
    r.method = POST;
    r.host = gOptions.ypaddr();
    r.port = gOptions.ypport();
    r.path = gOptions.yppath().empty() ? utf8("/yp2") : gOptions.yppath();
    r.contentType = "text/xml; charset=utf-8";
    r.retryCount = 0;
    r.keepAlive = false;
    r.key = key;
    r.cmd = cmd;
    if (cmd == ADD || cmd == UPDATE) {
        // Lowercased and stripped before the test, so " ANY " counts as "any" and sets no
        // forwardedFor.
        const utf8 destip = stringUtil::stripWhitespace(stringUtil::toLower(gOptions.destip()));
        if (!destip.empty() && destip != "any") r.forwardedFor = destip;
    }
    return r;
}

// False means the request will never get a reply or a failure call, so the caller must settle its
// own record. pvt_runAuthHashAction, for one, resolves the action as 503 at once.
bool yp2::queueCommand(const requestRecord& request) {
    countRequestBytes(request);
    if (queueRequest(request)) return true;
    gLogger.log(ZYN_logger::makeErrorMessage("[YP] The request queue is full; " + keyText(request.key) +
                                             " cmd=" + dec(request.cmd) + " was not queued"));
    return false;
}

// ---------------------------------------------------------------- server link

void yp2::installServerLink() {
    directoryCalls& c = directoryLink();
    // add and update arrive as one argument struct and are unpacked here; the order must match the
    // parameter list, since neighbouring texts such as relayUrl, metadata and source could be
    // swapped without a compile error.
    c.add = [](const ypAddArgs& a) {
        return add(a.key, a.authhash, a.streamId, a.bitrate, a.publicUrl, a.maxClients, a.mimeType, a.relayUrl,
                   a.metadata, a.source, a.authHashState);
    };
    c.update = [](const ypUpdateArgs& a) {
        return update(a.key, a.authhash, a.listeners, a.avgListenTime, a.newSessions, a.connects, a.publicUrl,
                      a.metadata, a.source);
    };
    // The remaining entry points are assigned directly, without an adapter.
    c.remove = &yp2::remove;
    c.settingsReloaded = &yp2::settingsReloaded;
    c.getListingDetails = &yp2::getListingDetails;
    c.getStnID = &yp2::getStnID;
    c.getID = &yp2::getID;
    c.runAuthHashAction = &yp2::runAuthHashAction;
    c.getAuthHashActionResult = &yp2::getAuthHashActionResult;
}
