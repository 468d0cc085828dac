// Setting options by name, and readers that run while options change.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "../base/tempDir.h"
#include "config/config.h"

using uniString::utf8;

namespace {

TEST(SetOption, GlobalPerStreamAndSuffixes) {
    struct {
        const char* name;
        const char* value;
        const char* key;
        size_t sub;
        const char* expect;
    } cases[] = {
        {" MaxUser ", "64", "maxuser", 0, "64"},
        {"maxuser_7", "65", "maxuser", 0, "65"},
        {"maxuser_", "66", "maxuser", 0, "66"},
        {"streamauthhash", "abc", "streamauthhash", 1, "abc"},
        {"streamauthhash_4", "def", "streamauthhash", 4, "def"},
        {"streammaxuser_2", "10", "streammaxuser", 2, "10"},
        {"StreamRelayUrl_3", "http://r.test", "streamrelayurl", 3, "http://r.test"},
        {"yport", "8080", "ypport", 0, "8080"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        config c;
        c.setOption(tc.name, tc.value);
        const auto& e = c.getOptionMap().at(utf8(tc.key));
        EXPECT_EQ((c.*e.getString)(tc.sub), tc.expect);
        if ((c.*e.multi)()) {
            EXPECT_EQ((c.*e.count)(), tc.sub + 1);
        }
    }
}

TEST(SetOption, PerStreamKeyKeepsItsStreamAndDefinesNoNewStream) {
    config c;
    c.setOption("streammaxuser_2", "10");
    EXPECT_EQ(c.streammaxuser(2), 10u);
    EXPECT_TRUE(c.streammaxuser_set(2));
    EXPECT_FALSE(c.streammaxuser_set(0));
    c.setOption("streamauthhash_4", "x");
    EXPECT_EQ(c.streamid_count(), 0u);  // no implied streamid_4
}

TEST(SetOption, SameTextChangesNothingOtherTextAssigns) {
    config c;
    const auto before = c.view();
    c.setOption("maxuser", "32");
    EXPECT_EQ(c.view()->maxuser.size(), 0u);
    c.setOption("maxuser", "032");
    EXPECT_EQ(c.view()->maxuser.size(), 1u);
    EXPECT_EQ(c.maxuser(), 32u);
    EXPECT_EQ(before->maxuser.size(), 0u);
}

TEST(SetOption, DeferredKeysGoToTheOverrideMap) {
    config c;
    c.log_assign(0, "1");
    c.setOption("log", "0");
    EXPECT_TRUE(c.log());
    EXPECT_EQ(c.overrides().at("log"), "0");
    c.setOption("log", "1");  // equals the stored text: nothing happens
    EXPECT_EQ(c.overrides().at("log"), "0");
    c.setOption("screenlog", "0");
    EXPECT_TRUE(c.screenlog());
    EXPECT_EQ(c.overrides().at("screenlog"), "0");
    c.clearAll();
    EXPECT_TRUE(c.overrides().empty());
}

TEST(SetOption, RefusedNames) {
    struct {
        const char* name;
        const char* what;
    } cases[] = {
        {"Nonsense_2", "Unknown option nonsense"},
        {"_5", "Unknown option 5"},
        {"", "Unknown option "},
        {"streampath_0", "Invalid stream number in option streampath_0"},
        {"streampath_99999", "Invalid stream number in option streampath_99999"},
        {"streampath_-1", "Invalid stream number in option streampath_-1"},
        {"streampath_", "Invalid stream number in option streampath_"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        config c;
        try {
            c.setOption(tc.name, "1");
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), tc.what);
        }
        EXPECT_EQ(c.streampath_count(), 0u);
        // The mutex was released: the object still works.
        c.setOption("maxuser", "3");
        EXPECT_EQ(c.maxuser(), 3u);
    }
}

TEST(Utf8Compare, WithCharacterStrings) {
    EXPECT_TRUE(utf8() == static_cast<const char*>(nullptr));
    EXPECT_TRUE(utf8() == "");
    EXPECT_FALSE(utf8("abc") == "ab");
    EXPECT_FALSE(utf8("abc") == "abcd");
    EXPECT_TRUE(utf8("abc") == "abc");
}

// Readers on other threads must only ever see whole snapshots: the two
// files set a pair of keys together, so a reader never sees them differ.
TEST(ConfigConcurrency, ReadersSeeWholeValuesWhileReloadingAndSetting) {
    tempDir dir;
    std::ofstream(dir / "a.conf") << "titleformat=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\nurlformat=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\nstreampath_3=/a\nmaxuser=1\n";
    std::ofstream(dir / "b.conf") << "titleformat=BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB\nurlformat=BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB\nstreampath_3=/b\nmaxuser=2\n";
    config c;
    c.load(utf8(dir / "a.conf"), true);
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                const auto s = c.view();
                const utf8 t = s->titleformat.at(0), u = s->urlformat.at(0);
                if (!(t == u) || t.size() != 46) ++torn;
                const utf8 path = c.streampath(3);
                if (!(path == "/a") && !(path == "/b")) ++torn;
                const auto m = c.getStreamConfigs(false);
                if (m.count(3) != 1) ++torn;
                (void)c.maxuser();
            }
        });
    }
    for (int round = 0; round < 150; ++round) {
        c.load(utf8(dir / (round % 2 ? "a.conf" : "b.conf")), true);
        c.setOption("streammaxuser_3", round % 2 ? "4" : "5");
        c.setOption("maxuser", round % 2 ? "7" : "8");
    }
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(torn.load(), 0);
}

}  // namespace
