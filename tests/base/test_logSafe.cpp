/*
 * Checks how outside text is made fit for the log by logSafe, meant for a single line, and
 * logSafeLines, meant for dumps. Both turn control bytes into visible \xNN, but logSafeLines keeps
 * tabs, line feeds and the full length.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/logSafe.h"
#include "base/logger.h"

using uniString::utf8;

TEST(LogSafe, EscapesControlBytesAndCutsLongText) {
    std::string twoByteRun;
    // With the x in front, 511 whole characters end at byte 1 + 1022 = 1023, and byte 1024 would
    // be the first half of the next one.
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

TEST(LogSafe, NoPeerTextEndsOrForgesALine) {
    struct Case {
        const char* name;
        std::string in;
        std::string line;   // logSafe
        std::string lines;  // logSafeLines
    } cases[] = {
        {"plain text", "GET /x HTTP/1.1", "GET /x HTTP/1.1", "GET /x HTTP/1.1"},
        {"line break", "a\r\nINFO forged", "a\\x0D\\x0AINFO forged", "a\\x0D\nINFO forged"},
        {"tab", "a\tb", "a\\x09b", "a\tb"},
        {"NUL, escape and DEL", std::string("a\0b\x1B\x7F", 5), "a\\x00b\\x1B\\x7F", "a\\x00b\\x1B\\x7F"},
        {"UTF-8 and Latin-1 bytes kept", "caf\xC3\xA9 \xFF", "caf\xC3\xA9 \xFF", "caf\xC3\xA9 \xFF"},
        {"empty", "", "", ""},
    };
    for (const auto& c : cases) {
        // The length is passed along so that the bytes after a NUL are tested too.
        const utf8 in(c.in.data(), c.in.size());
        EXPECT_EQ(logSafe(in).toStdString(), c.line) << c.name;
        EXPECT_EQ(logSafeLines(in).toStdString(), c.lines) << c.name;
        const auto* bytes = reinterpret_cast<const uint8_t*>(c.in.data());
        // The overloads taking raw bytes must give the same result as those taking utf8.
        EXPECT_EQ(logSafe(bytes, c.in.size()), logSafe(in)) << c.name;
        EXPECT_EQ(logSafeLines(bytes, c.in.size()), logSafeLines(in)) << c.name;
    }
}
