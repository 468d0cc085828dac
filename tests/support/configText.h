#pragma once
// Options for a test, given as a configuration file gives them, so per-stream
// keys count as set by their stream even where they hold the default.

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "base/tempDir.h"
#include "config/config.h"
#include "config/credentials.h"

// With credentials the credential tables are built from the loaded
// passwords, as the start-up does.
inline void loadConfigText(const std::string& text, bool credentials) {
    tempDir dir;
    std::ofstream(dir / "t.conf") << text;
    ASSERT_TRUE(gOptions.load(uniString::utf8(dir / "t.conf"), false));
    if (credentials) gOptions.setupPasswords(gOptions.getStreamConfigs(true));
}

// Options and credential tables emptied around each test.
class configTest : public ::testing::Test {
protected:
    void SetUp() override { gOptions.clearAll(); }
    void TearDown() override {
        gOptions.clearAll();
        gPasswordAuthTokens.replace({});
        gAdminPasswordAuthTokens.replace({});
    }
    void load(const std::string& text) { loadConfigText(text, true); }
};
