/*
 * Turns control bytes into visible text through one shared escaper; the single-line form shortens
 * its input first, the multi-line form passes everything on.
 */
#include "base/logSafe.h"

#include <string>

#include "base/logger.h"

namespace {

uniString::utf8 escape(const uint8_t* bytes, size_t length, bool keepLines) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(length);
    for (size_t i = 0; i < length; ++i) {
        const uint8_t c = bytes[i];
        if ((c < 0x20 || c == 0x7F) && !(keepLines && (c == '\n' || c == '\t'))) {
            // Byte 0x1B becomes the four characters \x1B; bytes from 0x80 up pass unchanged, so
            // UTF-8 text survives.
            out += "\\x";
            out += digits[c >> 4];
            out += digits[c & 0xF];
        } else {
            out += static_cast<char>(c);
        }
    }
    return uniString::utf8(std::move(out));
}

}  // namespace

uniString::utf8 logSafe(const uint8_t* bytes, size_t length) {
    // Only the limit plus one byte is copied, however long the input. The cut comes before
    // escaping, so 1024 control bytes can still give 4096 bytes of output.
    if (length > ZYN_logger::maxLoggedOutsideText)
        length = ZYN_logger::logExcerpt(uniString::utf8(bytes, bytes + ZYN_logger::maxLoggedOutsideText + 1)).size();
    return escape(bytes, length, false);
}
uniString::utf8 logSafe(const uniString::utf8& text) { return logSafe(text.data(), text.size()); }
uniString::utf8 logSafeLines(const uint8_t* bytes, size_t length) { return escape(bytes, length, true); }
uniString::utf8 logSafeLines(const uniString::utf8& text) { return escape(text.data(), text.size(), true); }
