#include "config/directoryTrust.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "base/serviceUtil.h"
#include "config/config.h"

bool isValidAuthhash(const uniString::utf8& key) {
    if (key.size() != 20) return false;
    for (uint8_t c : key)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
    return true;
}

namespace {
// True when host names or is an IPv4 address equal to the peer's.
bool resolvesTo(const uniString::utf8& host, const in_addr& peer) {
    in_addr literal{};
    if (::inet_pton(AF_INET, host.c_str(), &literal) == 1) return literal.s_addr == peer.s_addr;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return false;
    bool found = false;
    for (const addrinfo* a = res; a && !found; a = a->ai_next)
        if (a->ai_family == AF_INET)
            found = reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr == peer.s_addr;
    ::freeaddrinfo(res);
    return found;
}
}  // namespace

bool isOfficialAgentFrom(const uniString::utf8& userAgent, const uniString::utf8& peerAddress,
                         const uniString::utf8& directoryHost) {
    // The name test first: it is free, and most agents fail it, so the host
    // is resolved only for the rare claimed directory tool.
    if (!isUserAgentOfficial(userAgent)) return false;
    if (directoryHost.empty()) return false;
    in_addr peer{};
    if (::inet_pton(AF_INET, peerAddress.c_str(), &peer) != 1) return false;
    return resolvesTo(directoryHost, peer);
}

bool isOfficialAgentFromDirectory(const uniString::utf8& userAgent, const uniString::utf8& peerAddress) {
    return isOfficialAgentFrom(userAgent, peerAddress, gOptions.ypaddr());
}
