#include "http/protocol_HTTPStyle.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <stdexcept>

#include "base/addressNames.h"
#include "base/logSafe.h"
#include "base/logger.h"
#include "base/serviceUtil.h"
#include "base/stringUtil.h"
#include "config/config.h"
#include "config/serverIdentity.h"
#include "http/crossSite.h"
#include "http/httpAdmission.h"
#include "http/listenerMakers.h"
#include "server/ownRelayEndpoints.h"
#include "server/bandwidth.h"
#include "server/microConnection.h"
#include "server/refusalLog.h"
#include "server/serverStartup.h"
#include "server/streamData.h"
#include "server/streamInfo.h"
#include "server/socketIO.h"
#include "server/streamPath.h"
#include "server/threadedRunner.h"

namespace {

bool contains(const uniString::utf8& text, const char* needle) { return text.find(needle) != uniString::utf8::npos; }

// True when the text opens with a scheme ("javascript:") other than http or
// https.
bool startsWithOtherScheme(const uniString::utf8& text) {
    size_t i = 0;
    while (i < text.size() && (std::isalnum(text[i]) || text[i] == '+' || text[i] == '-' || text[i] == '.')) ++i;
    if (i == 0 || i == text.size() || text[i] != ':' || !std::isalpha(text[0])) return false;
    const uniString::utf8 scheme = stringUtil::toLower(text.substr(0, i));
    return !(scheme == "http" || scheme == "https");
}

void debugLine(const uniString::utf8& text) { gLogger.log(ZYN_logger::makeDebugMessage(text)); }

// Encoders speaking an HTTP source protocol get a refusal in words.
bool isHttpSourceMethod(const std::string& method) { return method == "SOURCE" || method == "PUT"; }

// What such an encoder is told: where this server takes sources instead.
// A v1 encoder connects to the port after the one it is given, so it is
// told the number to enter, and where that leads.
uniString::utf8 sourceProtocolsText() {
    std::string v1;
    const auto add = [&v1](int listenPort, const std::string& what) {
        v1 += (v1.empty() ? "port " : ", port ") + stringUtil::tos(listenPort - 1) + what + " (it connects to " +
              stringUtil::tos(listenPort) + ")";
    };
    if (gLegacyPort >= 1) add(gLegacyPort, "");
    for (const auto& [sid, stream] : gOptions.getStreamConfigs(true))
        if (stream.portLegacy != -1)
            add(stream.portLegacy, " for stream " + stringUtil::tos(static_cast<unsigned long>(sid)));
    std::string text = "HTTP source protocols (SOURCE, PUT) are not served. Connect the encoder as a ";
    if (!v1.empty()) text += "v1 (ICY) source given " + v1 + ", or as a ";
    return text + "v2 (Tessaron 2.1) source on port " + stringUtil::tos(gOptions.portbase()) + ".";
}

// Moves the socket to the runnable make builds from it and schedules that.
// From the call on, socket is invalid here: the new object closes it, also
// when it cannot be scheduled and is deleted again.
void handSocketOver(socketOps::tSOCKET& socket, const uniString::utf8& logPrefix, const char* what,
                    runnable::timeSliceResult& result, const std::function<runnable*(socketOps::tSOCKET)>& make) {
    socketOps::tSOCKET s = socket;
    socket = socketOps::cINVALID_SOCKET;
    runnable* taker = nullptr;
    try {
        taker = make(s);
    } catch (...) {
        socketOps::closeTCPSocket(s);
        throw;
    }
    result.done();
    if (!threadedRunner::scheduleRunnable(taker)) {
        delete taker;
        throw std::runtime_error(logPrefix.toStdString() + "Could not schedule the " + what + ", closing.");
    }
}

}  // namespace

protocol_HTTPStyle::protocol_HTTPStyle(socketOps::tSOCKET socket, const uniString::utf8& clientHostName,
                                       const uniString::utf8& clientAddress, int clientPort,
                                       const std::string& requestLine, int portFlags, bool isPost,
                                       long long firstByte, socketInput received)
    : m_socket(socket),
      m_headPhase(socket, firstByte),
      m_clientHostName(clientHostName),
      m_clientAddress(clientAddress),
      m_clientPort(clientPort),
      m_logPrefix(dstLogString(clientHostName)),
      m_requestLine(requestLine),
      m_portFlags(portFlags),
      m_head(isPost, m_logPrefix),
      m_input(std::move(received)),
      m_state(&protocol_HTTPStyle::state_GetHeaders) {}

protocol_HTTPStyle::~protocol_HTTPStyle() {
    m_headPhase.end();
    socketOps::closeTCPSocket(m_socket);
}

runnable::timeSliceResult protocol_HTTPStyle::timeSlice() {
    timeSliceResult result;
    (this->*m_state)(result);
    return result;
}

void protocol_HTTPStyle::wakeAtLimit(timeSliceResult& result) const {
    m_idle.wakeAtLimit(result, gOptions.getStreamAutoDumpTime(1), m_headPhase, monotonicMicroseconds());
}

// Bytes that came with the request line, or with an earlier line, are no
// longer in the socket: no readability would announce them.
void protocol_HTTPStyle::waitToRead(timeSliceResult& result) const {
    if (!m_input.empty()) {
        result.runAgain();
        return;
    }
    result.read(m_socket);
    wakeAtLimit(result);
}

// ---- reading the head ----

void protocol_HTTPStyle::state_GetHeaders(timeSliceResult& result) {
    m_state = &protocol_HTTPStyle::state_GetLine;
    m_nextState = &protocol_HTTPStyle::state_AnalyzeHeaders;
    // A client that stops after its request line is closed at the idle limit.
    waitToRead(result);
}

// A POST body as long as its Content-Length says is whole without a line
// end: browsers send none after a form's fields.
static size_t declaredBodyLength(const httpRequestInfo& request) {
    const auto it = request.headers.find("content-length");
    if (it == request.headers.end() || it->second.empty() || it->second.size() > 9) return std::string::npos;
    size_t n = 0;
    for (uint8_t c : it->second) {
        if (c < '0' || c > '9') return std::string::npos;
        n = n * 10 + (c - '0');
    }
    return n;
}

void protocol_HTTPStyle::state_GetLine(timeSliceResult& result) {
    const size_t bodyLength = m_head.mode() == 2 ? declaredBodyLength(m_request) : std::string::npos;
    const long long wait = readHeaderLineBlocking(m_socket, m_input, m_lineBuffer, m_idle.since(), m_logPrefix);
    // After the idle check, which names the more ordinary end first.
    m_headPhase.checkDeadline(m_logPrefix);
    if ((wait == 0 && m_lineBuffer.endsWith("\n")) || (bodyLength != std::string::npos && m_lineBuffer.size() >= bodyLength)) {
        m_state = m_nextState;
        result.runAgain();
        return;
    }
    result.read(m_socket);
    if (wait)
        result.timeoutAfter(m_headPhase.wait(wait));
    else
        wakeAtLimit(result);
}

void protocol_HTTPStyle::state_AnalyzeHeaders(timeSliceResult& result) {
    m_idle.renew();
    const httpHeadParser::step next =
        m_head.takeLine(m_lineBuffer, m_request, gOptions.maxheaderlinecount(), gOptions.httpstyledebug());
    m_lineBuffer.clear();
    // An empty POST body: nothing more will come to wait for.
    if (next == httpHeadParser::step::complete || (m_head.mode() == 2 && declaredBodyLength(m_request) == 0)) {
        m_state = &protocol_HTTPStyle::state_DispatchRequest;
        result.runAgain();
        return;
    }
    m_state = &protocol_HTTPStyle::state_GetLine;
    m_nextState = &protocol_HTTPStyle::state_AnalyzeHeaders;
    waitToRead(result);
}

// ---- dispatch ----

void protocol_HTTPStyle::state_DispatchRequest(timeSliceResult& result) {
    // The head is in: from here on the connection is no longer one that
    // may be closed to make room, and its socket may be handed on.
    m_headPhase.end();
    if (dispatchPrelude(result)) return;
    if (dispatchPagePaths(result)) {
        holdForLogIn(result);
        return;
    }
    dispatchStreamRequest(result);
}

bool protocol_HTTPStyle::dispatchPrelude(timeSliceResult& result) {
    const bool debug = gOptions.httpstyledebug();
    for (const auto& [key, value] : m_request.headers) {
        if (debug)
            debugLine(m_logPrefix + "HTTP Header [" + logSafe(key) + ":" + logSafe(maskedHeaderValue(key, value)) + "]");
        if (key == "host") {
            const size_t colon = value.find(':');
            m_requestHost = colon == uniString::utf8::npos ? value : value.substr(0, colon);
        }
    }
    parseRequestLine(m_requestLine, m_request, m_logPrefix, debug);
    checkAcceptEncoding(m_request);
    if (isHttpSourceMethod(m_request.method)) {
        const uniString::utf8 words = sourceProtocolsText();
        refusalLog::log(ZYN_logger::makeWarnMessage, m_clientAddress, refusalLog::reason::httpSource,
                        m_logPrefix + "Source refused. " + words);
        sendMessageAndClose(httpReply(httpSourceRefusalHead, words + "\r\n", false), result);
        return true;
    }

    m_requestedSid = m_request.query.count("sid") ? m_request.queryValue("sid").toInt() : -1;
    bool namedBySp = false;
    uniString::utf8 sp = m_request.queryValue("sp");
    if (!sp.empty()) {
        if (!sp.startsWith("/")) sp = "/" + sp;
        bool missingSlash = false;
        const size_t id = streamNamedByPath(sp, missingSlash);
        if (id != 0) {
            m_streamId = id;
            namedBySp = true;
        }
    }
    if (!namedBySp) {
        m_noStream = m_requestedSid <= 0;
        m_streamId = m_requestedSid >= 1 ? static_cast<size_t>(m_requestedSid) : 1;
    }

    m_streamListenPath = m_streamId == 1 ? uniString::utf8("/")
                                         : uniString::utf8("/stream/" + stringUtil::tos(static_cast<unsigned long>(m_streamId)) + "/");
    const auto configs = gOptions.getStreamConfigs(true);
    const auto it = configs.find(m_streamId);
    if (it != configs.end() && !it->second.urlPath.empty())
        m_streamListenPath = it->second.urlPath.startsWith("/") ? it->second.urlPath : "/" + it->second.urlPath;

    m_userAgent = stringUtil::toLower(m_request.header("user-agent"));

    // Relaying is judged for the stream the relay would be given: the one
    // its path names, as in the stream section, else the query's.
    bool missingSlash = false;
    const size_t pathStream = streamNamedByPath(m_request.path, missingSlash);
    const size_t relayStream = pathStream != 0 ? pathStream : m_streamId;
    const bool relayAllowed = gOptions.streamallowrelay_set(relayStream) ? gOptions.streamallowrelay(relayStream)
                                                                          : gOptions.allowrelay();
    // A request from one of this process's own relay connections is the
    // server relaying itself: refused whatever the relay settings say.
    const bool fromOwnRelay =
        ownRelayEndpoints::isOwnConnection(m_socket, {m_clientAddress.toStdString(), m_clientPort});
    if ((isUserAgentRelay(m_userAgent) && !relayAllowed) || fromOwnRelay) {
        refusalLog::log(ZYN_logger::makeLogMessage, m_clientAddress, refusalLog::reason::relayRefused,
                        m_logPrefix + "Relay not allowed.");
        sendMessageAndClose(forbiddenReply, result);
        return true;
    }
    if (contains(m_userAgent, "rip") || contains(m_userAgent, "copy")) {
        refusalLog::log(ZYN_logger::makeLogMessage, m_clientAddress, refusalLog::reason::streamSaver,
                        m_logPrefix + "Stream savers not allowed.");
        sendMessageAndClose(forbiddenReply, result);
        return true;
    }
    return false;
}

void protocol_HTTPStyle::dispatchStreamRequest(timeSliceResult& result) {
    const bool gzip = (m_request.flags & httpRequestInfo::acceptsGzip) != 0;
    const uniString::utf8& path = m_request.path;

    if (path == "/") {
        const uniString::utf8 icy = stringUtil::toLower(m_request.queryValue("icy"));
        if (icy != "http" && (contains(m_userAgent, "mozilla") || contains(m_userAgent, "opera"))) {
            if (m_portFlags & portSetup)
                sendMessageAndClose(redirect("/setup", gzip), result);
            else
                redirectToIndex(m_streamId, m_noStream, false, result);
            return;
        }
    }

    bool missingSlash = false;
    const size_t pathStream = streamNamedByPath(path, missingSlash);
    if (pathStream != 0) m_streamId = pathStream;

    if (!isClientAllowed(m_streamId, true)) {
        sendRefusal(result);
        return;
    }

    if (missingSlash && !isUserAgentOfficial(m_userAgent)) {
        sendMessageAndClose(
            redirect("/index.html?sid=" + stringUtil::tos(static_cast<unsigned long>(pathStream)), gzip), result);
        return;
    }

    // Only a request that names no stream at all is given the one live
    // stream; an explicit sid or sp keeps what it asked for.
    if (pathStream == 0 && m_noStream) {
        size_t last = 0;
        if (streamData::totalActiveStreams(last) == 1) m_streamId = last;
    }

    if (!(m_portFlags & portListeners)) {
        result.done();
        return;
    }
    handOffToListener(result);
}

void protocol_HTTPStyle::handOffToListener(timeSliceResult& result) {
    const bool v2 = (m_portFlags & portV2Listeners) && contains(m_userAgent, "tessaron/2.1") &&
                    !contains(m_userAgent, "plyorampeg/5.5");
    const listenerMakers::maker make = v2 ? listenerMakers::get().v2 : listenerMakers::get().v1;
    if (!make) {
        // No listener of this kind in this build: the connection just closes.
        if (gOptions.httpstyledebug()) debugLine(m_logPrefix + "No listener for this request, closing.");
        result.done();
        return;
    }

    handSocketOver(m_socket, m_logPrefix, "listener", result, [&](socketOps::tSOCKET s) {
        return make(s, m_streamId, m_clientHostName, m_clientAddress, m_clientPort, &m_request);
    });
}

void protocol_HTTPStyle::handOffToAdmin(timeSliceResult& result) {
    const listenerMakers::adminMaker make = listenerMakers::get().admin;
    if (!make) {
        // No administration interface in this build: the path is not served.
        sendMessageAndClose(notFoundReply, result);
        return;
    }
    handSocketOver(m_socket, m_logPrefix, "administration request", result, [&](socketOps::tSOCKET s) {
        return make(s, m_clientHostName, m_clientAddress, m_clientPort, m_request);
    });
}

// ---- refusals ----

uniString::utf8 protocol_HTTPStyle::lookUpClientName() {
    if (!gOptions.namelookups()) return "";
    return addressNames::shown(m_clientAddress.toStdString(), m_clientHostName.toStdString(), true);
}

bool protocol_HTTPStyle::isClientAllowed(size_t streamId, bool logAndDelay) {
    const httpAdmission::verdict v = httpAdmission::check({m_clientAddress, m_userAgent, m_request.path}, streamId,
                                                          logAndDelay);
    if (v == httpAdmission::verdict::allowed) return true;
    if (v == httpAdmission::verdict::refused) return false;
    const bool banned = v == httpAdmission::verdict::refusedBanned;
    refusalLog::log(banned ? ZYN_logger::makeLogMessage : ZYN_logger::makeWarnMessage, m_clientAddress,
                    banned ? refusalLog::reason::banned : refusalLog::reason::notReserved,
                    httpAdmission::refusalLine(v, m_clientAddress, lookUpClientName(), streamId));
    m_refusalDelayed = true;
    m_refusalDelay.start(std::chrono::seconds(1));
    return false;
}

void protocol_HTTPStyle::sendRefusal(timeSliceResult& result) {
    if (!m_refusalDelayed) {
        sendMessageAndClose(forbiddenReply, result);
        return;
    }
    m_state = &protocol_HTTPStyle::state_RefusalDelay;
    state_RefusalDelay(result);
}

bool protocol_HTTPStyle::isAuthorized(size_t streamId, bool skipStreamPassword, bool& adminCredential, bool hidden,
                                      bool passShowsMore, bool& passAccepted) {
    if (hidden) m_hiddenPage = true;
    return httpAdmission::isAuthorized(
        m_request, streamId, skipStreamPassword, adminCredential, hidden, passShowsMore, passAccepted,
        [this](const presentedCredential& presented, size_t id) { return checkCredential(presented, id); });
}

// ---- log-ins ----

// Nothing presented is no log-in: none at once, with no turn taken and no
// stream's passwords looked up.
credentialLevel protocol_HTTPStyle::checkCredential(const presentedCredential& presented, size_t streamId) {
    if (presented.pass.empty() && presented.basic.empty()) return credentialLevel::none;
    return checkCredential(presented, credentialsOfStream(streamId));
}

credentialLevel protocol_HTTPStyle::checkCredential(const presentedCredential& presented,
                                                    const streamCredentials& stream) {
    if (presented.pass.empty() && presented.basic.empty()) return credentialLevel::none;
    for (const logIn& l : m_logIns)
        if (l.turn && !l.turn->admitted()) return credentialLevel::none;
    logIn& l = m_logIns[presented.fromHeader() ? 1 : 0];
    if (!l.turn) l.turn.emplace(m_clientAddress, crossSite::loginKindOf(m_request));
    if (!l.turn->admitted()) return credentialLevel::none;
    const credentialLevel level = classifyCredential(presented, stream);
    l.best = std::max(l.best, level);
    return level;
}

void protocol_HTTPStyle::holdForLogIn(timeSliceResult& result) {
    if (!m_logIns[0].turn && !m_logIns[1].turn) return;
    const char* notAdmitted = nullptr;
    bool refused = false;
    auto at = loginThrottle::clock::now();
    for (logIn& l : m_logIns) {
        if (!l.turn) continue;
        if (!l.turn->admitted()) {
            notAdmitted = l.turn->refusalText();
            continue;
        }
        // A password checked takes its turn, answered or not.
        const bool wrong = l.best == credentialLevel::none;
        refused = refused || wrong;
        at = std::max(at, l.turn->answerAt(wrong));
    }
    const uniString::utf8 path = logSafe(m_request.path);
    if (notAdmitted) {
        refusalLog::log(ZYN_logger::makeErrorMessage, m_clientAddress, refusalLog::reason::failedLogin,
                        m_logPrefix + "Request for " + path + " closed unanswered. " + notAdmitted);
        result = timeSliceResult::finished();
        return;
    }
    if (refused)
        refusalLog::log(ZYN_logger::makeErrorMessage, m_clientAddress, refusalLog::reason::failedLogin,
                        m_logPrefix + "Log-in for " + path + " denied. Bad password.");
    // The page is written; it goes in the address's turn.
    result = timeSliceResult();
    m_answerDelay.startAt(at);
    m_state = &protocol_HTTPStyle::state_HoldAnswer;
    state_HoldAnswer(result);
}

void protocol_HTTPStyle::state_HoldAnswer(timeSliceResult& result) {
    if (!m_answerDelay.due(result)) return;
    // The wait was the server's: the client's idle limit starts again.
    m_idle.renew();
    m_state = &protocol_HTTPStyle::state_SendText;
    state_SendText(result);
}

uniString::utf8 protocol_HTTPStyle::getListenAddress(bool streamPublic, const uniString::utf8& publicAddress,
                                                     const uniString::utf8& requestHost) {
    return httpAdmission::getListenAddress(streamPublic, publicAddress, requestHost, gPublicAddress.get(),
                                           m_logPrefix);
}

void protocol_HTTPStyle::state_RefusalDelay(timeSliceResult& result) {
    if (m_refusalDelay.due(result)) sendMessageAndClose(forbiddenReply, result);
}

// ---- replies ----

void protocol_HTTPStyle::sendMessageAndClose(const uniString::utf8& reply, timeSliceResult& result) {
    m_reply = m_hiddenPage ? withFramingRefused(reply) : reply;
    m_sendPtr = m_reply.c_str();
    m_sendRemaining = static_cast<unsigned int>(m_reply.size());
    bandwidth::add(bandwidth::WEB_PUBLIC, m_reply.size());
    m_state = &protocol_HTTPStyle::state_SendText;
    m_nextState = &protocol_HTTPStyle::state_Close;
    result.write(m_socket);
}

void protocol_HTTPStyle::redirectToIndex(size_t streamId, bool noStream, bool statsPage, timeSliceResult& result) {
    const bool gzip = (m_request.flags & httpRequestInfo::acceptsGzip) != 0;
    streamInfo info;
    streamData::extraInfo extra;
    streamData::getStreamInfo(streamId, info, extra);
    const uniString::utf8 hidden = gOptions.checkHideStats(noStream ? 0 : streamId, statsPage, !info.url.empty(), gzip);
    if (!hidden.empty()) {
        sendMessageAndClose(hidden, result);
        return;
    }
    size_t last = 0;
    if (streamData::totalActiveStreams(last) == 1)
        sendMessageAndClose(redirect("/index.html?sid=" + stringUtil::tos(static_cast<unsigned long>(last)), gzip),
                            result);
    else
        sendMessageAndClose(redirect("/index.html", gzip), result);
}

void protocol_HTTPStyle::redirectHome(size_t streamId, timeSliceResult& result) {
    streamInfo info;
    streamData::extraInfo extra;
    streamData::getStreamInfo(streamId, info, extra);
    uniString::utf8 target = defaultHomePage;
    // An https address is complete as it stands; "http://" in front would break it.
    // "http://" further on does not keep another scheme in front: the
    // redirect's link would run it as a page of this server.
    if (!info.url.empty()) {
        const bool whole = !startsWithOtherScheme(info.url) &&
                           (contains(info.url, "http://") || info.url.startsWith("https://"));
        target = whole ? info.url : "http://" + info.url;
    }
    sendMessageAndClose(redirect(target, (m_request.flags & httpRequestInfo::acceptsGzip) != 0), result);
}

void protocol_HTTPStyle::state_SendText(timeSliceResult& result) {
    if (!sendQueuedReply(m_socket, m_sendPtr, m_sendRemaining, m_idle.since(), m_logPrefix, result)) return;
    m_state = m_nextState;
    result.runAgain();
}

void protocol_HTTPStyle::state_Close(timeSliceResult& result) { result.done(); }
