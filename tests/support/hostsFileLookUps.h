#pragma once
// Every test program answers name look-ups from the hosts file alone (the
// shared main installs this before the first test), so no test depends on
// the network's resolver or waits for it.
//
// A dotted address and a name with an IPv4 line in /etc/hosts are answered
// as the system would; the empty name and names under the reserved .invalid
// domain fail at once, for tests that need a name to fail. Any other look-up,
// forward or reverse, is one the system would have taken to the network: it
// fails at once too, and fails the running test with the name in the text.

#include <string>
#include <vector>

namespace hostsFileLookUps {

// Puts the stand-ins in the place of socketOps' look-ups.
void install();

// The look-ups the network would have had to answer that came while no test
// ran (on a helper thread, after their test ended), which fail no test.
std::vector<std::string> lateOutsideLookUps();

// For the tests of the system's own look-ups, on hosts-file names and
// addresses only: the system's for the scope, the stand-ins after it.
class systemLookUps {
public:
    systemLookUps();
    ~systemLookUps();
    systemLookUps(const systemLookUps&) = delete;
    systemLookUps& operator=(const systemLookUps&) = delete;
};

}  // namespace hostsFileLookUps
