#include "config/directoryTrust.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/serviceUtil.h"
#include "config/config.h"

bool isValidAuthhash(const uniString::utf8& key) {
    if (key.size() != 20) return false;
    for (uint8_t c : key)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
    return true;
}

namespace {

// Every IPv4 address of host; empty when it does not resolve.
std::vector<uint32_t> lookUpAddresses(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    std::vector<uint32_t> out;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return out;
    for (const addrinfo* a = res; a; a = a->ai_next)
        if (a->ai_family == AF_INET) out.push_back(reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr);
    ::freeaddrinfo(res);
    return out;
}

std::atomic<directoryHostLookup> gLookup{&lookUpAddresses};

// Any client can claim to be a directory tool, and the claim is checked on
// a network thread: the host's answer is kept for a while so that claims
// cannot keep that thread waiting on the resolver.
constexpr time_t answerSeconds = 60;
constexpr time_t failureSeconds = 10;  // a resolver that failed is asked again sooner
constexpr size_t maxHostsKept = 16;

struct hostAnswer {
    std::vector<uint32_t> addresses;
    time_t until = 0;
};

std::mutex& answersLock() {
    static std::mutex m;
    return m;
}
std::map<std::string, hostAnswer>& answers() {
    static std::map<std::string, hostAnswer> m;
    return m;
}

std::vector<uint32_t> addressesOf(const std::string& host) {
    const time_t now = ::time(nullptr);
    {
        std::lock_guard<std::mutex> g(answersLock());
        const auto it = answers().find(host);
        if (it != answers().end() && now < it->second.until) return it->second.addresses;
    }
    // Looked up without the lock: another thread's claim need not wait for it.
    std::vector<uint32_t> found = gLookup.load()(host);
    std::lock_guard<std::mutex> g(answersLock());
    if (answers().size() >= maxHostsKept) answers().clear();
    answers()[host] = hostAnswer{found, now + (found.empty() ? failureSeconds : answerSeconds)};
    return found;
}

// True when host names or is an IPv4 address equal to the peer's.
bool resolvesTo(const uniString::utf8& host, const in_addr& peer) {
    in_addr literal{};
    if (::inet_pton(AF_INET, host.c_str(), &literal) == 1) return literal.s_addr == peer.s_addr;
    for (uint32_t a : addressesOf(host.toStdString()))
        if (a == peer.s_addr) return true;
    return false;
}
}  // namespace

void setDirectoryHostLookup(directoryHostLookup lookup) {
    gLookup.store(lookup ? lookup : &lookUpAddresses);
    std::lock_guard<std::mutex> g(answersLock());
    answers().clear();
}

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
