/*
 * Parses body lengths digit by digit into 64 bits, testing the size before each step and setting
 * value only on success.
 */
#include "base/httpLengths.h"

namespace httpLengths {

bool parseContentLength(const std::string& text, uint64_t& value) {
    if (text.empty()) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        const uint64_t d = static_cast<uint64_t>(c - '0');
        // The plain test v * 10 + d > UINT64_MAX would itself wrap. After 1844674407370955161 a 5
        // still fits and a 6 does not.
        if (v > (UINT64_MAX - d) / 10) return false;
        v = v * 10 + d;
    }
    value = v;
    return true;
}

bool parseChunkSizeLine(const std::string& line, uint64_t& value) {
    uint64_t v = 0;
    size_t i = 0;
    for (; i < line.size(); ++i) {
        const char c = line[i];
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else break;
        // Sixteen digits fill the 64 bits; leading zeros count towards them.
        if (i == 16) return false;  // a 17th digit
        v = (v << 4) | static_cast<uint64_t>(d);
    }
    if (i == 0) return false;
    size_t j = i;
    while (j < line.size() && (line[j] == ' ' || line[j] == '\t')) ++j;
    // "1A ;x" gives 26, "1A x" fails.
    if (j < line.size() && line[j] != ';') return false;
    if (j == line.size() && j != i) return false;  // trailing blanks alone are junk
    value = v;
    return true;
}

}  // namespace httpLengths
