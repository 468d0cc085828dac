/*
 * Tests the form of directory keys and the rule that a client claiming to be a directory tool is
 * believed just when it connects from the directory's address. That address comes from the ypaddr
 * option: a literal address is compared directly, while a name is resolved on another thread and
 * claims are refused until the answer is there. Several tests therefore put in their own resolve
 * function, count its calls and poll for the result. The options and the resolve function are
 * process-wide, so a test that changes them resets them before it ends.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/hostResolver.h"
#include "config/config.h"
#include "config/directoryTrust.h"

using uniString::utf8;

// Exactly twenty ASCII letters or digits pass. Apart from the empty text and the two marked with
// their length, the refused keys are twenty bytes long, so it is the character that fails them.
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
    // The explicit length carries the zero byte into the key. The literal is split after \0
    // because the digits 12 behind it would otherwise join the octal escape.
    EXPECT_FALSE(isValidAuthhash(utf8("abcdefghij\0" "123456789", 20)));
    // The accented letter takes two bytes, so 10 + 2 + 8 makes twenty and a length check alone
    // would pass. The split keeps the hex escape from taking in the digits.
    EXPECT_FALSE(isValidAuthhash(utf8("abcdefghij\xC3\xA9" "12345678")));
}

TEST(DirectoryTrust, OfficialAgentNeedsTheDirectoryAddress) {
    struct Case { const char* agent; const char* peer; const char* host; bool ok; } cases[] = {
        {"marovia metadata puller", "127.0.0.1", "127.0.0.1", true},
        {"marovia directory tester", "127.0.0.1", "127.0.0.1", true},
        {"marovia directory tester", "127.0.0.1", "localhost", false},  // a name is never resolved here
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

// The check runs on network threads, so a directory name is looked up on the
// resolver's thread, once per configured host (and on refresh), and a check
// made meanwhile answers at once instead of waiting for it.
TEST(DirectoryTrust, DirectoryNameIsLookedUpOnceOffTheCallingThread) {
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> lookups{0};
    hostResolver::setResolveFunction([&](const std::string& host, std::string& error) -> std::string {
        ++lookups;
        std::unique_lock<std::mutex> l(m);
        // Holds the answer back so that the first check below meets a look-up still under way. The
        // ten-second limit frees the resolver's thread even when the test does not get as far as
        // releasing it.
        cv.wait_for(l, std::chrono::seconds(10), [&] { return release; });
        if (host != "directory.test") {
            error = "unknown";
            return {};
        }
        return "127.0.0.3";
    });
    gOptions.setOption(utf8("ypaddr"), utf8("directory.test"));
    refreshDirectoryAddress();
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(isOfficialAgentFromDirectory(utf8("marovia metadata puller"), utf8("127.0.0.3")));
    // One second is far below the ten the answer may be held back, so a check that waited for it
    // would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
    {
        std::lock_guard<std::mutex> l(m);
        release = true;
    }
    cv.notify_all();
    bool known = false;
    for (int i = 0; i < 200 && !known; ++i) {
        known = isOfficialAgentFromDirectory(utf8("marovia metadata puller"), utf8("127.0.0.3"));
        if (!known) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(known);
    EXPECT_FALSE(isOfficialAgentFromDirectory(utf8("marovia metadata puller"), utf8("127.0.0.1")));
    for (int i = 0; i < 5; ++i) isOfficialAgentFromDirectory(utf8("marovia metadata puller"), utf8("127.0.0.3"));
    EXPECT_EQ(lookups.load(), 1);
    // The installed function refers to this test's local variables and must not stay behind once
    // they are gone.
    hostResolver::setResolveFunction(nullptr);
    gOptions.clearAll();
}

// Same rule as for the authhash, with sixteen characters instead of twenty.
TEST(DirectoryTrust, DirectoryClientKeyForm) {
    struct Case { const char* key; bool ok; } cases[] = {
        {"abcdefgh01234567", true},
        {"abcdefgh0123456", false},    // 15
        {"abcdefgh012345678", false},  // 17
        {"abcdefgh0123456-", false},
        {"abcdefgh0123456\n", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isValidDirectoryClientKey(utf8(c.key)), c.ok) << c.key;
}

// Any client can claim to be a directory tool: no claim, however many, asks
// the resolver again, a failed look-up included, and no claim asks at all
// without the tool's name or for a literal address.
TEST(DirectoryTrust, ClaimsDoNotAskTheResolverEachTime) {
    std::atomic<int> lookups{0};
    std::atomic<bool> fail{false};
    hostResolver::setResolveFunction([&](const std::string&, std::string& error) -> std::string {
        ++lookups;
        if (fail) {
            error = "no such host";
            return {};
        }
        return "127.0.0.3";
    });
    const utf8 agent("marovia metadata puller");
    // Repeats the claim until it is believed or 200 tries of 10 ms, about two seconds, have
    // passed. The first claim made this way also starts the look-up, as nothing here calls
    // refreshDirectoryAddress.
    const auto settle = [&](const char* peer) {
        bool known = false;
        for (int i = 0; i < 200 && !known; ++i) {
            known = isOfficialAgentFromDirectory(agent, utf8(peer));
            if (!known) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return known;
    };
    gOptions.setOption(utf8("ypaddr"), utf8("directory.test"));
    EXPECT_FALSE(isOfficialAgentFromDirectory(utf8("vlc"), utf8("127.0.0.3")));
    EXPECT_TRUE(settle("127.0.0.3"));
    for (int i = 0; i < 100; ++i) EXPECT_FALSE(isOfficialAgentFromDirectory(agent, utf8("127.0.0.4")));
    EXPECT_EQ(lookups.load(), 1);

    fail = true;
    gOptions.setOption(utf8("ypaddr"), utf8("other.test"));
    for (int i = 0; i < 100; ++i) EXPECT_FALSE(isOfficialAgentFromDirectory(agent, utf8("127.0.0.3")));
    // Gives the failed look-up time to finish, so the second hundred claims meet a settled failure
    // and not a pending one.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (int i = 0; i < 100; ++i) EXPECT_FALSE(isOfficialAgentFromDirectory(agent, utf8("127.0.0.3")));
    // One look-up for directory.test and one for other.test; the 200 refused claims have added no
    // third.
    EXPECT_EQ(lookups.load(), 2);

    gOptions.setOption(utf8("ypaddr"), utf8("127.0.0.1"));
    EXPECT_TRUE(isOfficialAgentFromDirectory(agent, utf8("127.0.0.1")));
    EXPECT_EQ(lookups.load(), 2);
    hostResolver::setResolveFunction(nullptr);
    gOptions.clearAll();
}

// Refused while the resolver has as many names pending as it takes, the
// directory's name is asked for again once one is answered, not only at the
// next reload.
TEST(DirectoryTrust, ADirectoryNameRefusedByAFullResolverIsAskedForAgain) {
    struct dns {
        std::mutex m;
        std::condition_variable cv;
        bool released = false;
    };
    // The resolve function holds its own pointer, so the mutex and condition last as long as a
    // copy of that function exists, even after the test body has returned.
    auto d = std::make_shared<dns>();
    std::atomic<int> directoryLookUps{0};
    hostResolver::setResolveFunction([d, &directoryLookUps](const std::string& host, std::string&) -> std::string {
        // The directory's name is answered without waiting, so a request that got through early
        // would show in the count.
        if (host == "directory.test") {
            ++directoryLookUps;
            return "127.0.0.3";
        }
        std::unique_lock<std::mutex> l(d->m);
        d->cv.wait(l, [&] { return d->released; });
        return "10.0.0.1";
    });
    std::vector<std::shared_ptr<hostResolver::lookup>> relays;
    // Takes up the resolver's whole allowance with names that stay unanswered until released is
    // set.
    for (int i = 0; i < hostResolver::maxParallelLookUps; ++i)
        relays.push_back(hostResolver::start("relay" + std::to_string(i) + ".test"));
    const utf8 agent("marovia metadata puller");
    gOptions.setOption(utf8("ypaddr"), utf8("directory.test"));
    refreshDirectoryAddress();
    for (int i = 0; i < 20; ++i) EXPECT_FALSE(isOfficialAgentFromDirectory(agent, utf8("127.0.0.3")));
    EXPECT_EQ(directoryLookUps.load(), 0);
    {
        std::lock_guard<std::mutex> l(d->m);
        d->released = true;
    }
    d->cv.notify_all();
    bool known = false;
    // No second refresh is made here; the claim is just repeated, for up to about five seconds,
    // until it is believed.
    for (int i = 0; i < 500 && !known; ++i) {
        known = isOfficialAgentFromDirectory(agent, utf8("127.0.0.3"));
        if (!known) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(known);
    EXPECT_EQ(directoryLookUps.load(), 1);
    hostResolver::setResolveFunction(nullptr);
    gOptions.clearAll();
}
