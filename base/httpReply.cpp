/*
 * Finishes reply heads and bodies into one buffer, and strips control bytes from text.
 */
#include "base/httpReply.h"

#include "base/gzipUtil.h"
#include "base/stringUtil.h"

uniString::utf8 completeReply(uniString::utf8 head, uniString::utf8 body, bool gzip) {
    // Compression comes first because Content-Length must count the bytes as sent.
    if (gzip && compressData(body)) head += "Content-Encoding:gzip\r\n";
    head += "Content-Length:";
    head += stringUtil::tos(static_cast<unsigned long>(body.size()));
    head += "\r\n\r\n";
    head += body;
    return head;
}

uniString::utf8 withoutControlBytes(const uniString::utf8& text) {
    uniString::utf8 out;
    out.reserve(text.size());
    // Bytes from 0x80 up pass, so UTF-8 sequences stay whole.
    for (uint8_t c : text)
        if (c >= 0x20 && c != 0x7F) out.push_back(c);
    return out;
}
