#include <gtest/gtest.h>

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
