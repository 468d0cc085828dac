// The first state of an administration request: which stream it is about,
// whether the caller's credential reaches far enough for its mode, and the
// one mode it runs.

#include "admin/adminModes.h"
#include "admin/protocol_admincgi.h"
#include "base/logger.h"
#include "base/stringUtil.h"
#include "base/urlUtils.h"
#include "config/config.h"
#include "config/credentialLevel.h"
#include "http/crossSite.h"
#include "http/httpAdmission.h"
#include "http/protocol_HTTPStyle.h"
#include "server/loginThrottle.h"
#include "server/refusalLog.h"
#include "server/ripList.h"
#include "server/serverReloadTarget.h"
#include "server/stats.h"
#include "server/streamData.h"
#include "server/streamPath.h"
#include "server/w3cLog.h"

using adminModes::mode;
using utf8 = uniString::utf8;

namespace {

utf8 sidText(size_t id) { return stringUtil::tos(static_cast<unsigned long>(id)); }

void info(const utf8& text) { gLogger.log(ZYN_logger::makeLogMessage(text)); }

// The Referer from its last "admin.cgi" on; the whole header without one.
utf8 shortReferer(const utf8& referer) {
    const size_t at = referer.rfind("admin.cgi");
    return at == utf8::npos ? referer : referer.substr(at);
}

struct resolvedStream {
    size_t sid = 1;
    bool noSid = false;
};

// "sp" first (a path, with or without its leading slash), else "sid"; a
// request naming no stream is about the one live stream when there is
// exactly one, else stream 1.
resolvedStream resolveStream(const httpRequestInfo& request) {
    resolvedStream r;
    utf8 sp = request.queryValue("sp");
    if (!sp.empty()) {
        if (!sp.startsWith("/")) sp = "/" + sp;
        bool missingSlash = false;
        const size_t id = streamNamedByPath(sp, missingSlash);
        if (id != 0) {
            r.sid = id;
            return r;
        }
    }
    const int sid = mapGetInt(request.query, "sid", 0);
    // A negative sid names no stream, as on the public pages.
    r.noSid = sid <= 0;
    r.sid = r.noSid ? 1 : static_cast<size_t>(sid);
    size_t last = 0;
    if (r.noSid && streamData::totalActiveStreams(last) == 1) r.sid = last;
    return r;
}

bool listIsServerWide(mode m, size_t sid) {
    if (adminModes::isBanEdit(m)) return httpAdmission::banListId(sid) == 0;
    if (adminModes::isReservedEdit(m)) return httpAdmission::ripListId(sid) == 0;
    return false;
}

}  // namespace

void protocol_admincgi::state_Initial(timeSliceResult& result) {
    m_lastActivity = monotonicMicroseconds();
    const requestMap& query = m_request.query;
    const utf8 modeText = m_request.queryValue("mode");
    const utf8 modeValue = mapGetString(query, modeText, "");
    const utf8 referer = shortReferer(m_request.header("referer"));
    const resolvedStream stream = resolveStream(m_request);
    const size_t sid = stream.sid;
    const bool noSid = stream.noSid;
    const mode m = adminModes::choose(modeText, modeValue, m_request.method);

    const presentedCredential credential =
        readPresentedCredential(m_request.queryValue("pass"), m_request.header("authorization"));
    // A login the browser keeps and sends on its own serves another site
    // nothing: no action, no document, no embedded page, also when the
    // browser hides which page sent the request. A person who follows a link
    // from elsewhere still opens a page; a pass proves itself. Refused so
    // before it is compared, it is no guess and takes no turn.
    if (credential.fromHeader() &&
        !crossSite::headerLoginServes(m_request, adminModes::answerOf(m, m_request.queryValue("type")))) {
        sendMessageAndClose(forbiddenReply, result);
        return;
    }
    // A password presented is a log-in, counted like a source's: checked
    // only in a turn of the address and its sender's kind, a wrong one is
    // logged and answered in that turn, a right one waits behind the kind's
    // refusals. A request without any (a browser's first ask) is answered
    // at once.
    if (!m_loginAnswered && !(credential.pass.empty() && credential.basic.empty())) {
        m_loginAnswered = true;
        loginThrottle::turn turn(m_clientAddress, crossSite::loginKindOf(m_request));
        if (!turn.admitted()) {
            refusalLog::log(ZYN_logger::makeErrorMessage, m_clientAddress, refusalLog::reason::failedLogin,
                            m_logPrefix + "Administration request closed unanswered. " + turn.refusalText());
            result.done();
            return;
        }
        const bool wrong = classifyCredential(credential, sid) == credentialLevel::none;
        if (wrong)
            refusalLog::log(ZYN_logger::makeErrorMessage, m_clientAddress, refusalLog::reason::failedLogin,
                            m_logPrefix + "Administration log-in denied. Bad password.");
        m_answerDelay.startAt(turn.answerAt(wrong));
        m_state = &protocol_admincgi::state_HoldAnswer;
        state_HoldAnswer(result);
        return;
    }
    // Judged for the answer: after a turn, the same password again, no second guess.
    const credentialLevel level = classifyCredential(credential, sid);
    m_serverAdmin = level == credentialLevel::serverAdmin;
    const int page = mapGetInt(query, "page", 0);
    if (level < adminModes::levelNeeded(m, noSid, page, listIsServerWide(m, sid))) {
        sendMessageAndClose(unauthorizedReply(), result);
        return;
    }

    // Modes that need a stream send a request naming none to the index.
    auto toIndexWithoutStream = [&]() {
        if (!noSid) return false;
        sendRedirect("/index.html", result);
        return true;
    };
    const utf8 callback = m_request.queryValue("callback");
    const utf8 backToAdmin = "/admin.cgi";

    // The list forms: complete ones act, incomplete ones go back to the
    // list page they came from.
    auto formMode = [&](bool complete, const char* listMode, auto act) {
        if (complete) {
            if (!toIndexWithoutStream()) act();
            return;
        }
        const utf8 listPage = "admin.cgi?sid=" + sidText(sid) + "&mode=" + listMode;
        if (referer == listPage)
            sendRedirect("/" + listPage, result);
        else
            sendMessageAndClose(invalidResourceReply(), result);
    };
    auto q = [&](const char* key) { return m_request.queryValue(key); };
    auto dottedAddress = [&]() { return q("ip1") + "." + q("ip2") + "." + q("ip3") + "." + q("ip4"); };

    switch (m) {
        case mode::updinfo:
            updateTitle(sid, result);
            return;
        case mode::kicksrc:
            if (!toIndexWithoutStream()) kickSource(sid, referer, result);
            return;
        case mode::kickdst:
            if (!toIndexWithoutStream()) kickListeners(sid, referer, modeValue, result);
            return;
        case mode::viewban:
            if (!toIndexWithoutStream()) sendBanListPage(sid, result);
            return;
        case mode::bandst:
            if (!toIndexWithoutStream()) addBan(sid, modeValue, mapGetInt(query, "banmsk", 255), referer, result);
            return;
        case mode::banip: {
            const bool complete =
                !q("ip1").empty() && !q("ip2").empty() && !q("ip3").empty() && !q("ip4").empty() && !q("banmsk").empty();
            formMode(complete, "viewban",
                     [&]() { addBan(sid, dottedAddress(), mapGetInt(query, "banmsk", 0), referer, result); });
            return;
        }
        case mode::unbandst:
            formMode(!q("bandst").empty() && !q("banmsk").empty(), "viewban",
                     [&]() { removeBan(sid, q("bandst"), mapGetInt(query, "banmsk", 0), referer, result); });
            return;
        case mode::viewrip:
            if (!toIndexWithoutStream()) sendReservedListPage(sid, result);
            return;
        case mode::ripip: {
            const bool fullAddress = !q("ip1").empty() && !q("ip2").empty() && !q("ip3").empty() && !q("ip4").empty();
            formMode(fullAddress || !q("host").empty(), "viewrip", [&]() {
                addReservedIP(sid, fullAddress ? dottedAddress() : q("host"), q("ripdstraw"), referer, result);
            });
            return;
        }
        case mode::unripdst:
            formMode(!q("ripdst").empty(), "viewrip",
                     [&]() { removeReservedIP(sid, q("ripdst"), q("ripdstraw"), referer, result); });
            return;
        case mode::ripdst:
            if (!toIndexWithoutStream()) addReservedIP(sid, modeValue, q("ripdstraw"), referer, result);
            return;
        case mode::resetxml:
            if (toIndexWithoutStream()) return;
            stats::resetStreamCounts(sid);
            sendRedirect("/admin.cgi?sid=" + sidText(sid), result);
            return;
        case mode::viewxml:
            if (!toIndexWithoutStream()) sendStatsXML(sid, page, mapGetInt(query, "iponly", 0), result);
            return;
        case mode::viewjson:
            if (!toIndexWithoutStream()) sendStatsJSON(sid, page, mapGetInt(query, "iponly", 0), callback, result);
            return;
        case mode::clearcache:
            clearCaches(result);
            return;
        case mode::reservelist:
            reloadRipLists();
            sendRedirect(backToAdmin, result);
            return;
        case mode::reload:
            reloadConfiguration(result);
            return;
        case mode::viewlog: {
            const bool tail = modeValue == "tail";
            const bool save = modeValue == "save";
            if (!noSid) {
                startLogView(sid, tail, save, false, result);
            } else if (mapGetBool(query, "server", false) && level == credentialLevel::serverAdmin) {
                startLogView(sid, tail, save, true, result);
            } else {
                sendRedirect("/index.html", result);
            }
            return;
        }
        case mode::history:
            if (!toIndexWithoutStream()) sendHistoryPage(sid, result);
            return;
        case mode::art:
            if (!toIndexWithoutStream()) sendArtwork(sid, modeValue == "playing", result);
            return;
        case mode::processing:
            authhashProcessing(sid, result);
            return;
        case mode::manualauthhash:
            authhashManual(sid, result);
            return;
        case mode::createauthhash:
        case mode::updateauthhash:
            authhashForward(sid, m == mode::updateauthhash, result);
            return;
        case mode::registerKey:
            if (noSid)
                sendRedirect(backToAdmin, result);
            else
                authhashRegister(sid, modeValue, result);
            return;
        case mode::rotate:
            rotateLogs(result);
            return;
        case mode::startrelay:
            if (!toIndexWithoutStream()) startRelay(sid, referer, result);
            return;
        case mode::bandwidth: {
            const utf8 type = q("type");
            if (type == "json")
                sendBandwidthJSON(callback, result);
            else if (type == "xml")
                sendBandwidthXML(result);
            else
                sendBandwidthPage(sid, mapGetInt(query, "refresh", 0), result);
            return;
        }
        case mode::ypstatus:
            if (q("type") == "json")
                sendYPStatusJSON(callback, result);
            else
                sendYPStatusXML(result);
            return;
        case mode::sources: {
            const utf8 host = m_request.header("host");
            const size_t colon = host.find(':');
            sendSourceDetailsPage(colon == utf8::npos ? host : host.substr(0, colon), result);
            return;
        }
        case mode::defaultPage:
            if (noSid)
                sendSummaryPage(mapGetBool(query, "refresh", false) ? 5 : 0, result);
            else
                sendStreamPage(sid, mapGetBool(query, "refresh", false), result);
            return;
    }
}

void protocol_admincgi::state_HoldAnswer(timeSliceResult& result) {
    if (!m_answerDelay.due(result)) return;
    // The request runs from the start, now with its answer due.
    m_state = &protocol_admincgi::state_Initial;
    state_Initial(result);
}

void protocol_admincgi::clearCaches(timeSliceResult& result) {
    gOptions.clearServedFileCaches();
    protocol_HTTPStyle::clearStaticResourceCaches();
    info("[ADMINCGI] Cleared resource cache(s).");
    sendRedirect("/admin.cgi", result);
}

void protocol_admincgi::reloadConfiguration(timeSliceResult& result) {
    const bool reloaded = runStreamConfigReload(mapGetInt(m_request.query, "force", 0));
    sendRedirect(reloaded ? "/admin.cgi?sid=0&refresh=1" : "/admin.cgi?sid=0", result);
}

void protocol_admincgi::rotateLogs(timeSliceResult& result) {
    const utf8 files = m_request.queryValue("files");
    const char* label = files == "log" ? "" : files == "w3c" ? "W3C " : "all ";
    info(utf8("[ADMINCGI] Rotating ") + label + "log file(s)");
    if (files == "log" || files.empty()) gLogger.log(ZYN_logger::message(ZYN_logger::message::rotateRecord, {}));
    // Rotates the W3C logs for "" and "w3c" only.
    w3cLog::rotateAll(files);
    info(utf8("[ADMINCGI] Rotated ") + label + "log file(s)");
    sendRedirect("/admin.cgi", result);
}

void protocol_admincgi::startRelay(size_t sid, const utf8& referer, timeSliceResult& result) {
    bool notFound = false;
    utf8 suffix;
    // A relay or backup source that is wanted already is left alone, and a
    // stream without a relay URL has nothing to start.
    if (streamData::getRelayState(sid, notFound) != 1) {
        const auto configs = gOptions.getStreamConfigs(true);
        const auto it = configs.find(sid);
        if (it != configs.end() && !it->second.relayUrl.url.empty()) {
            startStreamRelay(it->second);
            suffix = "&refresh=1";
        }
    }
    const bool fromSummary = referer == "admin.cgi" || referer == "admin.cgi?sid=0";
    sendRedirect("/admin.cgi?sid=" + sidText(fromSummary ? 0 : sid) + suffix, result);
}
