/*
 * Checks with a table of inputs and outputs that text bound for a script string has its quotes,
 * markup characters, control bytes and line separators turned into backslash escapes.
 */
#include <gtest/gtest.h>

#include "base/scriptString.h"

using uniString::utf8;

// The row ending in a lone \xE2\x80 holds the first two of U+2028's three bytes, which must not
// count as the separator.
TEST(ScriptString, NothingCanEndTheStringTheElementOrTheAttribute) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"plain Rock & Roll", "plain Rock \\x26 Roll"},
        {"a\\b", "a\\\\b"},
        {"\"'", "\\x22\\x27"},
        {"</script><b>", "\\x3c/script\\x3e\\x3cb\\x3e"},
        {"line\r\nend\x01\x1f", "line\\x0d\\x0aend\\x01\\x1f"},
        {"\xE2\x80\xA8x\xE2\x80\xA9", "\\u2028x\\u2029"},
        // Other characters, and bytes of other sequences, stay as they are.
        {"caf\xC3\xA9 \xE2\x80\xA6 \xE2\x80", "caf\xC3\xA9 \xE2\x80\xA6 \xE2\x80"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(escapeScriptString(utf8(c.in)), utf8(c.out)) << c.in;
}
