/*
 * Validates address, host name and mask text byte by byte, and flattens titles to one line. An
 * address is tried as a dotted quad first, then as a host name. The mask check is the octet check
 * run over the whole text.
 */
#include "admin/adminInput.h"

#include "base/stringUtil.h"

namespace adminInput {

namespace {

bool isDecimalOctet(const uniString::utf8& text, size_t begin, size_t end) {
    // The cap of three digits also keeps v at 999 or less. Leading zeros pass, so "007" reads as
    // 7.
    if (end <= begin || end - begin > 3) return false;
    int v = 0;
    for (size_t i = begin; i < end; ++i) {
        const uint8_t c = text[i];
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    return v <= 255;
}

bool isDottedQuad(const uniString::utf8& text) {
    size_t start = 0;
    for (int part = 0; part < 4; ++part) {
        size_t end = text.find('.', start);
        if (part < 3 && end == uniString::utf8::npos) return false;
        if (part == 3) {
            if (end != uniString::utf8::npos) return false;
            end = text.size();
        }
        if (!isDecimalOctet(text, start, end)) return false;
        // Steps over the dot. "1.2.3" fails at part 2, which finds no dot; "1.2.3." fails at part
        // 3, which is empty.
        start = end + 1;
    }
    return true;
}

}  // namespace

bool isAddressOrHostName(const uniString::utf8& text) {
    if (text.empty() || text.size() > 253) return false;
    if (isDottedQuad(text)) return true;
    for (uint8_t c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
        if (!ok) return false;
    }
    // All digits and dots but no valid quad ("999.1.1.1", "1.2.3"): no host name either.
    for (uint8_t c : text)
        if (!((c >= '0' && c <= '9') || c == '.')) return true;
    return false;
}

bool isMask(const uniString::utf8& text) { return isDecimalOctet(text, 0, text.size()); }

uniString::utf8 cleanTitleText(const uniString::utf8& text) {
    uniString::utf8 spaced;
    spaced.reserve(text.size());
    // Done before printableText, which would drop these bytes and join the words around them.
    for (uint8_t c : text) spaced.push_back(c == '\r' || c == '\n' || c == '\t' ? ' ' : c);
    return stringUtil::printableText(spaced);
}

}  // namespace adminInput
