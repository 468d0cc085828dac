#include "support/hostsFileLookUps.h"

#include <gtest/gtest.h>
#include <netdb.h>

#include <mutex>

#include "base/socketOps.h"
#include "support/hostsFile.h"

namespace hostsFileLookUps {

namespace {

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

int byName(std::string& address, const std::string& host, int) {
    const hostsFile::answer a = hostsFile::byName(host, address);
    if (a == hostsFile::answer::address) return 0;
    address.clear();
    return a == hostsFile::answer::fails ? EAI_NONAME : outside("the name `" + host + "'");
}

int byAddress(const std::string& address, int port, std::string& name) {
    std::string dotted;
    const int code = byName(dotted, address, port);
    if (code != 0) return code;
    name = hostsFile::nameOf(dotted);
    if (!name.empty()) return 0;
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
