#include "support/hostsFileLookUps.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "base/socketOps.h"
#include "base/stringUtil.h"

namespace hostsFileLookUps {

namespace {

// The IPv4 lines of the hosts file, read once; the first line of a name or
// an address wins, as in the system's own reading.
struct hostsFile {
    std::map<std::string, std::string> addressOf;  // lower-cased name -> dotted
    std::map<std::string, std::string> nameOf;     // dotted -> first name of its line

    hostsFile() {
        std::ifstream in("/etc/hosts");
        std::string line;
        while (std::getline(in, line)) {
            line = line.substr(0, line.find('#'));
            std::istringstream words(line);
            std::string address, name;
            in_addr a{};
            if (!(words >> address) || inet_pton(AF_INET, address.c_str(), &a) != 1) continue;
            bool first = true;
            while (words >> name) {
                addressOf.emplace(stringUtil::toLower(name), address);
                if (first) nameOf.emplace(address, name);
                first = false;
            }
        }
    }
};

const hostsFile& hosts() {
    static const hostsFile h;
    return h;
}

std::mutex gLateLock;
std::vector<std::string> gLate;

// The system would have asked the network: refused, and the test fails.
int outside(const std::string& what) {
    // A failure with no test running may come too late for the results.
    if (!::testing::UnitTest::GetInstance()->current_test_info()) {
        std::lock_guard<std::mutex> hold(gLateLock);
        gLate.push_back(what);
    }
    ADD_FAILURE() << "a test looked up " << what
                  << " outside /etc/hosts, which would ask the network's resolver; use a dotted address, a name "
                     "from /etc/hosts, or a name under .invalid where the look-up must fail (a look-up on the "
                     "resolver's helper thread may show under a later test)";
    return EAI_NONAME;
}

bool isReservedInvalid(const std::string& host) {
    std::string h = "." + stringUtil::toLower(host);
    if (h.back() == '.') h.pop_back();
    const std::string domain = ".invalid";
    return h.size() >= domain.size() && h.compare(h.size() - domain.size(), domain.size(), domain) == 0;
}

// The numeric forms the system takes (no look-up), as it reads them.
bool numeric(const std::string& host, std::string& address) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return false;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(res->ai_addr)->sin_addr, text, sizeof text);
    freeaddrinfo(res);
    address = text;
    return true;
}

int byName(std::string& address, const std::string& host, int) {
    if (numeric(host, address)) return 0;
    const auto it = hosts().addressOf.find(stringUtil::toLower(host));
    if (it != hosts().addressOf.end()) {
        address = it->second;
        return 0;
    }
    if (host.empty() || isReservedInvalid(host)) return EAI_NONAME;
    return outside("the name `" + host + "'");
}

int byAddress(const std::string& address, int port, std::string& name) {
    std::string dotted;
    const int code = byName(dotted, address, port);
    if (code != 0) return code;
    const auto it = hosts().nameOf.find(dotted);
    if (it != hosts().nameOf.end()) {
        name = it->second;
        return 0;
    }
    outside("the address " + dotted);
    // What the system gives an address without a name.
    name = dotted;
    return 0;
}

}  // namespace

void install() { socketOps::setLookUps(byName, byAddress); }

std::vector<std::string> lateOutsideLookUps() {
    std::lock_guard<std::mutex> hold(gLateLock);
    return gLate;
}

systemLookUps::systemLookUps() { socketOps::setLookUps(nullptr, nullptr); }
systemLookUps::~systemLookUps() { install(); }

}  // namespace hostsFileLookUps
