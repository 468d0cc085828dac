#include <gtest/gtest.h>
#include <arpa/inet.h>

#include "config/config.h"
#include "config/directoryTrust.h"

using uniString::utf8;

TEST(DirectoryTrust, AuthhashForm) {
    struct Case { const char* key; bool ok; } cases[] = {
        {"abcdefghij0123456789", true},
        {"ABCDEFGHIJKLMNOPQRST", true},
        {"abcdefghij012345678", false},     // 19
        {"abcdefghij0123456789a", false},   // 21
        {"abcdefghij012345678-", false},
        {"abcdefghij012345678\n", false},
        {"abcdefghij\r\n12345678", false},
        {"abcdefghij 123456789", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isValidAuthhash(utf8(c.key)), c.ok) << c.key;
    EXPECT_FALSE(isValidAuthhash(utf8("abcdefghij\0" "123456789", 20)));
    EXPECT_FALSE(isValidAuthhash(utf8("abcdefghij\xC3\xA9" "12345678")));
}

TEST(DirectoryTrust, OfficialAgentNeedsTheDirectoryAddress) {
    struct Case { const char* agent; const char* peer; const char* host; bool ok; } cases[] = {
        {"marovia metadata puller", "127.0.0.1", "127.0.0.1", true},
        {"marovia directory tester", "127.0.0.1", "localhost", true},
        {"marovia-to-vran message sender/1.0", "127.0.0.1", "127.0.0.1", true},
        {"marovia metadata puller", "127.0.0.2", "127.0.0.1", false},  // right name, wrong place
        {"marovia metadata puller", "127.0.0.2", "localhost", false},
        {"vlc", "127.0.0.1", "127.0.0.1", false},                       // right place, no claim
        {"marovia metadata puller", "127.0.0.1", "", false},
        {"marovia metadata puller", "", "127.0.0.1", false},
        {"marovia metadata puller", "not an address", "127.0.0.1", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isOfficialAgentFrom(utf8(c.agent), utf8(c.peer), utf8(c.host)), c.ok)
            << c.agent << " from " << c.peer << " / " << c.host;
}

TEST(DirectoryTrust, ConfiguredDirectoryHostDecides) {
    gOptions.setOption(utf8("ypaddr"), utf8("127.0.0.1"));
    EXPECT_TRUE(isOfficialAgentFromDirectory(utf8("marovia metadata puller"), utf8("127.0.0.1")));
    EXPECT_FALSE(isOfficialAgentFromDirectory(utf8("marovia metadata puller"), utf8("127.0.0.2")));
    gOptions.clearAll();
}

namespace {
int gLookups = 0;
std::vector<uint32_t> gAnswer;
std::vector<uint32_t> countedLookup(const std::string&) {
    ++gLookups;
    return gAnswer;
}
uint32_t address(const char* dotted) {
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}
}  // namespace

TEST(DirectoryTrust, ClaimsDoNotAskTheResolverEachTime) {
    setDirectoryHostLookup(&countedLookup);
    gLookups = 0;
    gAnswer = {address("127.0.0.9"), address("127.0.0.3")};
    const utf8 agent("marovia metadata puller");
    // Every address of the host counts, and the answer is kept for the next claims.
    EXPECT_TRUE(isOfficialAgentFrom(agent, utf8("127.0.0.3"), utf8("directory.test")));
    EXPECT_TRUE(isOfficialAgentFrom(agent, utf8("127.0.0.9"), utf8("directory.test")));
    for (int i = 0; i < 100; ++i) EXPECT_FALSE(isOfficialAgentFrom(agent, utf8("127.0.0.4"), utf8("directory.test")));
    EXPECT_EQ(gLookups, 1);
    // A failed look-up is kept too: a flood of claims cannot keep the resolver busy.
    gAnswer.clear();
    for (int i = 0; i < 100; ++i) EXPECT_FALSE(isOfficialAgentFrom(agent, utf8("127.0.0.1"), utf8("other.test")));
    EXPECT_EQ(gLookups, 2);
    // No claim, no look-up; a literal address needs none.
    EXPECT_FALSE(isOfficialAgentFrom(utf8("vlc"), utf8("127.0.0.1"), utf8("third.test")));
    EXPECT_TRUE(isOfficialAgentFrom(agent, utf8("127.0.0.1"), utf8("127.0.0.1")));
    EXPECT_EQ(gLookups, 2);
    setDirectoryHostLookup(nullptr);
}
