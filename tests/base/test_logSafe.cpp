#include <gtest/gtest.h>

#include <string>

#include "base/logSafe.h"

using uniString::utf8;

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
        const utf8 in(c.in.data(), c.in.size());
        EXPECT_EQ(logSafe(in).toStdString(), c.line) << c.name;
        EXPECT_EQ(logSafeLines(in).toStdString(), c.lines) << c.name;
        const auto* bytes = reinterpret_cast<const uint8_t*>(c.in.data());
        EXPECT_EQ(logSafe(bytes, c.in.size()), logSafe(in)) << c.name;
        EXPECT_EQ(logSafeLines(bytes, c.in.size()), logSafeLines(in)) << c.name;
    }
}
