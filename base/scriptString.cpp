/*
 * Walks the text byte by byte and replaces what could end or break a script string, working on raw
 * UTF-8 without decoding it.
 */
#include "base/scriptString.h"

#include <cstdio>

uniString::utf8 escapeScriptString(const uniString::utf8& text) {
    uniString::utf8 out;
    const size_t n = text.size();
    for (size_t i = 0; i < n; ++i) {
        const uint8_t c = text[i];
        if (c == '\\') {
            out += "\\\\";
        } else if (c < 0x20 || c == '"' || c == '\'' || c == '<' || c == '>' || c == '&') {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else if (c == 0xE2 && i + 2 < n && text[i + 1] == 0x80 && (text[i + 2] == 0xA8 || text[i + 2] == 0xA9)) {
            // These are the three-byte forms E2 80 A8 and E2 80 A9; the extra step of 2 skips
            // their tail.
            out += text[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}
