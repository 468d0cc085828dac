// The test programs' stand-in for the system's look-ups: hosts-file names
// and addresses answered, names meant to fail failed, and every other
// look-up, on whichever path it comes, failed at once and failing its test.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <poll.h>

#include <functional>
#include <string>

#include "base/hostResolver.h"
#include "base/socketOps.h"
#include "support/hostsFileLookUps.h"

namespace {

const char* const kOutside = "outside /etc/hosts";

TEST(NameLookUps, HostsFileNamesAndAddressesAreAnswered) {
    struct Case {
        const char* host;
        int code;
        const char* want;
    } cases[] = {
        {"localhost", 0, "127.0.0.1"},
        {"LocalHost", 0, "127.0.0.1"},
        {"127.0.0.2", 0, "127.0.0.2"},
        {"127.1", 0, "127.0.0.1"},  // numeric forms as the system reads them
        {"0.0.0.0", 0, ""},         // an any-address is no answer
        // Meant to fail: no test failure, no network.
        {"", EAI_NONAME, ""},
        {"no-such-host.invalid", EAI_NONAME, ""},
        {"BAD.INVALID.", EAI_NONAME, ""},
        {"invalid", EAI_NONAME, ""},
    };
    for (const auto& c : cases) {
        std::string out = "stale";
        EXPECT_EQ(socketOps::hostNameToAddress(out, c.host, 80), c.code) << c.host;
        EXPECT_EQ(out, c.want) << c.host;
    }
    std::string name;
    EXPECT_EQ(socketOps::addressToHostName("127.0.0.1", 0, name), 0);
    EXPECT_EQ(name, "localhost");
    name = "kept";
    EXPECT_EQ(socketOps::addressToHostName("host.invalid", 0, name), EAI_NONAME);
    EXPECT_EQ(name, "kept");
}

// Each path to the system's look-ups meets the stand-in, and a look-up the
// network would answer fails its test with the name in the text.
TEST(NameLookUps, EveryOutsideLookUpFailsItsTest) {
    struct Case {
        const char* what;
        std::function<void()> lookUp;
    } cases[] = {
        {"a name",
         [] {
             std::string out;
             EXPECT_EQ(socketOps::hostNameToAddress(out, "yp.marovia.example", 0), EAI_NONAME);
         }},
        // Names the system would take to the network although they look local.
        {"a name with a final dot", [] { EXPECT_EQ(socketOps::hostNameToAddress("localhost.", 80), ""); }},
        {"an address with more after it", [] { EXPECT_EQ(socketOps::hostNameToAddress("127.0.0.1 x", 0), ""); }},
        {"an mDNS name", [] { EXPECT_EQ(socketOps::hostNameToAddress("speaker.local", 0), ""); }},
        {"a name to look back up",
         [] {
             std::string name = "kept";
             EXPECT_EQ(socketOps::addressToHostName("relay.marovia.example", 8000, name), EAI_NONAME);
             EXPECT_EQ(name, "kept");
         }},
        {"an address without a name in the hosts file",
         [] {
             std::string name;
             EXPECT_EQ(socketOps::addressToHostName("127.0.0.2", 0, name), 0);
             EXPECT_EQ(name, "127.0.0.2");  // as the system gives an address without a name
         }},
        {"a name on the resolver's helper thread",
         [] {
             auto l = hostResolver::start("directory.marovia.example");
             pollfd p{l->descriptor(), POLLIN, 0};
             ASSERT_EQ(poll(&p, 1, 10000), 1);
             ASSERT_TRUE(l->done());
             EXPECT_EQ(l->address(), "");
             EXPECT_NE(l->error(), "");
         }},
        {"an address to look back up on the resolver's helper thread",
         [] {
             auto l = hostResolver::startReverse("127.0.0.2");
             pollfd p{l->descriptor(), POLLIN, 0};
             ASSERT_EQ(poll(&p, 1, 10000), 1);
             ASSERT_TRUE(l->done());
             EXPECT_EQ(l->name(), "");  // the address itself is no name
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(c.lookUp(), kOutside);
    }
}

TEST(NameLookUps, TheStandInsComeBackAfterTheSystemsOwn) {
    {
        const hostsFileLookUps::systemLookUps real;
        EXPECT_EQ(socketOps::hostNameToAddress("localhost", 0), "127.0.0.1");
    }
    EXPECT_NONFATAL_FAILURE(socketOps::hostNameToAddress("yp.marovia.example", 0), kOutside);
}

}  // namespace
