#pragma once
// What a look-up may be answered with when the network's resolver is out of
// bounds, as the test programs' stand-in (hostsFileLookUps) and the server's
// preloaded look-ups in end-to-end tests (preload/hostsOnlyLookUps.cpp) both
// answer: from the numeric forms and the IPv4 lines of /etc/hosts alone.
// Standard library and libc only, since the preloaded copy runs inside any
// program.

#include <arpa/inet.h>

#include <cctype>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace hostsFile {

enum class answer {
    address,  // a numeric form or a hosts-file name
    fails,    // meant to fail: the empty name, names under .invalid
    outside,  // only the network could answer it
};

inline std::string lowered(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The IPv4 lines, read once; the first line of a name or an address wins, as
// in the system's own reading.
struct table {
    std::map<std::string, std::string> addressOf;  // lower-cased name -> dotted
    std::map<std::string, std::string> nameOf;     // dotted -> first name of its line

    table() {
        std::ifstream in("/etc/hosts");
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream words(line.substr(0, line.find('#')));
            std::string address, name;
            in_addr a{};
            if (!(words >> address) || inet_pton(AF_INET, address.c_str(), &a) != 1) continue;
            for (bool first = true; words >> name; first = false) {
                addressOf.emplace(lowered(name), address);
                if (first) nameOf.emplace(address, name);
            }
        }
    }
};

inline const table& hosts() {
    static const table t;
    return t;
}

// The numeric forms getaddrinfo takes without a look-up: what inet_aton
// reads, with nothing after it.
inline bool numeric(const std::string& host, std::string& address) {
    in_addr a{};
    for (char c : host)
        if (std::isspace(static_cast<unsigned char>(c))) return false;
    if (inet_aton(host.c_str(), &a) == 0) return false;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a, text, sizeof text);
    address = text;
    return true;
}

// domain with its leading dot: ".invalid".
inline bool underDomain(const std::string& host, const std::string& domain) {
    std::string h = "." + lowered(host);
    if (h.back() == '.') h.pop_back();
    return h.size() >= domain.size() && h.compare(h.size() - domain.size(), domain.size(), domain) == 0;
}

inline bool underInvalid(const std::string& host) { return underDomain(host, ".invalid"); }

// The dotted address of host when the answer is address.
inline answer byName(const std::string& host, std::string& address) {
    if (numeric(host, address)) return answer::address;
    const auto it = hosts().addressOf.find(lowered(host));
    if (it != hosts().addressOf.end()) {
        address = it->second;
        return answer::address;
    }
    return host.empty() || underInvalid(host) ? answer::fails : answer::outside;
}

// The name the hosts file gives a dotted address; empty when it has none.
inline std::string nameOf(const std::string& dotted) {
    const auto it = hosts().nameOf.find(dotted);
    return it == hosts().nameOf.end() ? std::string() : it->second;
}

}  // namespace hostsFile
