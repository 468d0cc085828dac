// Preloaded (LD_PRELOAD) into the server by the end-to-end harness, so its
// look-ups never reach the network's resolver: getaddrinfo answers the
// numeric forms and hosts-file names (see hostsFile.h) through the system's
// own, numerically, and fails every other name at once; getnameinfo gives an
// address the name of its hosts-file line, or else its own text, as the
// system does when no name is found (NI_NAMEREQD: no name).
//
// A refused name that is not meant to fail is appended, one a line, to the
// file $MV_REFUSED_LOOKUPS names, for the harness to report.
//
// A name under slow.invalid stands for one whose DNS server does not answer:
// its look-up fails as such a one does (EAI_AGAIN), but only after
// $MV_SLOW_LOOKUP_SECONDS (at once when that is unset). A peer whose PTR
// look-up is as slow is named in $MV_SLOW_REVERSE_NAMES, blank-separated
// address=name pairs: getnameinfo gives that address its name, but only
// after the same wait.

#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "support/hostsFile.h"

namespace {

using getaddrinfoFn = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
using getnameinfoFn = int (*)(const sockaddr*, socklen_t, char*, socklen_t, char*, socklen_t, int);

template <typename Fn>
Fn next(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

void noteRefused(const char* host) {
    const char* path = std::getenv("MV_REFUSED_LOOKUPS");
    if (!path || !*path) return;
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const std::string line = std::string(host) + "\n";
    [[maybe_unused]] ssize_t n = ::write(fd, line.data(), line.size());
    ::close(fd);
}

void waitAsADeadServerWould() {
    const char* text = std::getenv("MV_SLOW_LOOKUP_SECONDS");
    timespec left{text ? std::atoi(text) : 0, 0};
    while (left.tv_sec > 0 && nanosleep(&left, &left) != 0) {
    }
}

// The name $MV_SLOW_REVERSE_NAMES gives the dotted address; empty for none.
std::string slowReverseName(const std::string& dotted) {
    const char* text = std::getenv("MV_SLOW_REVERSE_NAMES");
    std::string pairs = text ? text : "";
    for (size_t at = 0; at < pairs.size();) {
        const size_t end = std::min(pairs.find(' ', at), pairs.size());
        const std::string pair = pairs.substr(at, end - at);
        const size_t eq = pair.find('=');
        if (eq != std::string::npos && pair.compare(0, eq, dotted) == 0 && eq == dotted.size())
            return pair.substr(eq + 1);
        at = end + 1;
    }
    return {};
}

}  // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res) {
    static const getaddrinfoFn system = next<getaddrinfoFn>("getaddrinfo");
    if (!node) return system(node, service, hints, res);
    if (hostsFile::underDomain(node, ".slow.invalid")) {
        waitAsADeadServerWould();
        return EAI_AGAIN;
    }
    std::string address;
    switch (hostsFile::byName(node, address)) {
    case hostsFile::answer::address: {
        addrinfo numericHints{};
        if (hints) numericHints = *hints;
        numericHints.ai_flags |= AI_NUMERICHOST;
        return system(address.c_str(), service, &numericHints, res);
    }
    case hostsFile::answer::fails:
        return EAI_NONAME;
    case hostsFile::answer::outside:
        break;
    }
    noteRefused(node);
    return EAI_NONAME;
}

extern "C" int getnameinfo(const sockaddr* sa, socklen_t salen, char* host, socklen_t hostlen, char* serv,
                           socklen_t servlen, int flags) {
    static const getnameinfoFn system = next<getnameinfoFn>("getnameinfo");
    if (!host || hostlen == 0 || (flags & NI_NUMERICHOST) || !sa || sa->sa_family != AF_INET ||
        salen < static_cast<socklen_t>(sizeof(sockaddr_in)))
        return system(sa, salen, host, hostlen, serv, servlen, flags);
    char dotted[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, dotted, sizeof dotted);
    std::string name = slowReverseName(dotted);
    if (!name.empty())
        waitAsADeadServerWould();
    else
        name = hostsFile::nameOf(dotted);
    if (name.empty()) {
        if (flags & NI_NAMEREQD) return EAI_NONAME;
        return system(sa, salen, host, hostlen, serv, servlen, flags | NI_NUMERICHOST);
    }
    if (name.size() >= hostlen) return EAI_OVERFLOW;
    std::memcpy(host, name.c_str(), name.size() + 1);
    return serv && servlen ? system(sa, salen, nullptr, 0, serv, servlen, flags) : 0;
}
