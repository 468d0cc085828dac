#include "http/httpAdmission.h"

#include "base/logger.h"
#include "base/stringUtil.h"
#include "config/config.h"
#include "config/credentialLevel.h"
#include "config/directoryTrust.h"
#include "http/crossSite.h"
#include "server/banList.h"
#include "server/ripList.h"

namespace httpAdmission {

namespace {

// Local connections are never locked out by the lists.
bool isLocalHost(const uniString::utf8& address) { return address == "127.0.0.1" || address == "127.0.1.1"; }

bool reservedOnly(size_t streamId) {
    return gOptions.streamriponly_set(streamId) ? gOptions.streamriponly(streamId) : gOptions.riponly();
}

}  // namespace

size_t banListId(size_t streamId) {
    return gOptions.streambanfile_set(streamId) && !gOptions.streambanfile(streamId).empty() ? streamId : 0;
}

size_t ripListId(size_t streamId) {
    return gOptions.streamripfile_set(streamId) && !gOptions.streamripfile(streamId).empty() ? streamId : 0;
}

verdict check(const client& who, size_t streamId, bool logAndDelay) {
    if (isOfficialAgentFromDirectory(who.userAgent, who.address)) return verdict::allowed;

    const bool banned = banList::isBanned(who.address, banListId(streamId));
    const bool reserved = ripList::find(who.address, ripListId(streamId));
    const bool onlyReserved = reservedOnly(streamId);

    if (!onlyReserved && !banned) return verdict::allowed;
    // A reserved address passes a ban and reserved-only mode alike.
    if (reserved) return verdict::allowed;
    if (isLocalHost(who.address)) return verdict::allowed;
    if (!logAndDelay) return verdict::refused;
    if (onlyReserved) return verdict::refusedNotReserved;
    // A page's style sheet is refused quietly: it comes with every page and
    // would double each refusal line.
    if (who.path == "/index.css") return verdict::refused;
    return verdict::refusedBanned;
}

uniString::utf8 refusalLine(verdict v, const uniString::utf8& address, const uniString::utf8& host,
                            size_t streamId) {
    const bool banned = v == verdict::refusedBanned;
    const std::string sid = " sid=" + stringUtil::tos(static_cast<unsigned long>(streamId)) + "] ";
    if (host.empty() || host == address)
        return "[" + address + sid + (banned ? "IP in banned list" : "IP not in reserved list") + " - disconnecting.";
    return "[" + host + " (" + address + ")" + sid + (banned ? "Host in banned list" : "Host not in reserved list") +
           " - disconnecting.";
}

bool isAuthorized(const httpRequestInfo& request, size_t streamId, bool skipStreamPassword, bool& adminCredential,
                  bool hidden, bool passShowsMore, bool& passAccepted, const credentialCheck& check) {
    const credentialLevel needed = skipStreamPassword ? credentialLevel::streamAdmin : credentialLevel::source;
    const uniString::utf8 pass = request.queryValue("pass");
    const presentedCredential byPass = readPresentedCredential(pass, "");
    passAccepted = (hidden || passShowsMore) && check(byPass, streamId) >= needed;
    // A Referer opens nothing by itself; a browser's cached administrator
    // login does, but not for another site, which sees what an anonymous
    // visitor sees. The browser sends that login with every request, stale
    // or meant for another stream: it is judged, and counts as a log-in,
    // only where it may open the page.
    const presentedCredential byHeader = readPresentedCredential("", request.header("authorization"));
    adminCredential = hidden && crossSite::headerLoginServes(request, crossSite::answer::document) &&
                      check(byHeader, streamId) >= credentialLevel::streamAdmin;
    return hidden && passAccepted;
}

uniString::utf8 getListenAddress(bool streamPublic, const uniString::utf8& publicAddress,
                                 const uniString::utf8& requestHost, const uniString::utf8& serverAddress,
                                 const uniString::utf8& logPrefix) {
    if (gOptions.httpstyledebug())
        gLogger.log(ZYN_logger::makeDebugMessage(logPrefix + "streamPublic: " + stringUtil::tos(streamPublic) + " " +
                                                 "publicIP: " + publicAddress + " " + "hostIP: " + requestHost + " " +
                                                 "clientAddr: " + serverAddress));
    if (streamPublic && !publicAddress.empty()) return publicAddress;
    if (!requestHost.empty()) return requestHost;
    return serverAddress;
}

}  // namespace httpAdmission
