#include "config/directoryTrust.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <memory>
#include <mutex>
#include <string>

#include "base/hostResolver.h"
#include "base/stringUtil.h"
#include "base/serviceUtil.h"
#include "config/config.h"

namespace {
bool isLettersAndDigits(const uniString::utf8& key, size_t length) {
    if (key.size() != length) return false;
    for (uint8_t c : key)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
    return true;
}
}  // namespace

bool isValidAuthhash(const uniString::utf8& key) { return isLettersAndDigits(key, 20); }
bool isValidDirectoryClientKey(const uniString::utf8& key) { return isLettersAndDigits(key, 16); }

namespace {

// The directory host's address, looked up off the network threads when the
// configuration is loaded or reloaded; the checks compare against it and
// never resolve anything themselves.
struct directoryAddressCache {
    std::mutex lock;
    bool started = false;
    std::string host;     // the ypaddr the address belongs to
    std::string address;  // dotted; empty until known
    std::shared_ptr<hostResolver::lookup> pending;
};

directoryAddressCache& cache() {
    static directoryAddressCache c;
    return c;
}

// c.lock held. A dotted address needs no look-up; a name is looked up on the
// resolver's thread.
void startLocked(directoryAddressCache& c, const std::string& host) {
    c.started = true;
    c.host = host;
    c.pending.reset();
    c.address = hostResolver::isDottedIPv4(host) ? host : std::string();
    if (host.empty() || !c.address.empty()) return;
    try {
        c.pending = hostResolver::start(host);
    } catch (const std::exception&) {
        // No descriptor left: the directory's tools go unrecognised until
        // the next reload.
    }
}

std::string configuredHost() { return stringUtil::stripWhitespace(gOptions.ypaddr().toStdString()); }

}  // namespace

void refreshDirectoryAddress() {
    const std::string host = configuredHost();
    directoryAddressCache& c = cache();
    std::lock_guard<std::mutex> g(c.lock);
    startLocked(c, host);
}

uniString::utf8 directoryAddress() {
    const std::string host = configuredHost();
    directoryAddressCache& c = cache();
    std::lock_guard<std::mutex> g(c.lock);
    // A host set since the last look-up (by a setting) is looked up once.
    if (!c.started || host != c.host) startLocked(c, host);
    if (c.pending && c.pending->done()) {
        c.address = c.pending->address();
        // Refused while the resolver had its fill of names: asked again at
        // the next check, not only at the next reload.
        if (c.pending->error() == hostResolver::tooManyLookUpsText) c.started = false;
        c.pending.reset();
    }
    return c.address;
}

bool isOfficialAgentFrom(const uniString::utf8& userAgent, const uniString::utf8& peerAddress,
                         const uniString::utf8& directoryAddress) {
    if (!isUserAgentOfficial(userAgent)) return false;
    in_addr peer{}, directory{};
    if (::inet_pton(AF_INET, peerAddress.c_str(), &peer) != 1) return false;
    if (::inet_pton(AF_INET, directoryAddress.c_str(), &directory) != 1) return false;
    return peer.s_addr == directory.s_addr;
}

bool isOfficialAgentFromDirectory(const uniString::utf8& userAgent, const uniString::utf8& peerAddress) {
    // The name test first: it is free, and most agents fail it.
    if (!isUserAgentOfficial(userAgent)) return false;
    return isOfficialAgentFrom(userAgent, peerAddress, directoryAddress());
}
