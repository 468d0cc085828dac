#include <gtest/gtest.h>

#include <string>

#include "base/logSafe.h"
#include "base/logger.h"

using uniString::utf8;

TEST(LogSafe, EscapesControlBytesAndCutsLongText) {
    std::string twoByteRun;
    for (int i = 0; i < 1000; ++i) twoByteRun += "\xC3\xA9";
    struct cas {
        const char* name;
        std::string in, out;
    } cases[] = {
        {"plain text unchanged", "Title - Song", "Title - Song"},
        {"a forged line shown escaped", "a\r\n2026-01-01\tINFO\tx\x1b", "a\\x0D\\x0A2026-01-01\\x09INFO\\x09x\\x1B"},
        {"long text cut to the limit", std::string(5000, 'a'), std::string(ZYN_logger::maxLoggedOutsideText, 'a')},
        // 1024 bytes would end inside a character: one less.
        {"cut at a character boundary", "x" + twoByteRun, "x" + twoByteRun.substr(0, 1022)},
    };
    for (const auto& c : cases) EXPECT_EQ(logSafe(utf8(c.in)).toStdString(), c.out) << c.name;
    // Debug dumps keep their lines and their length.
    EXPECT_EQ(logSafeLines(utf8(std::string(5000, 'b') + "\n")).size(), 5001u);
}
