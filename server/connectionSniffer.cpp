#include "server/connectionSniffer.h"

#include <cstring>

namespace connectionSniffer {

namespace {

size_t wholeFrameSize(const uniString::utf8& b) { return ((size_t(b[4]) << 8) | b[5]) + frameOverhead; }

// The bytes so far may still grow into a v2 log-in frame. Its length field or
// payload may hold a line feed, which must not be taken for a line end. The
// zero second byte keeps a v1 password line "Z" from waiting for more.
bool isLoginFramePrefix(const uniString::utf8& b) {
    if (b.empty() || b[0] != frameSync) return false;
    if (b.size() >= 2 && b[1] != 0) return false;
    if (b.size() >= 3 && b[2] != (sourceLoginType >> 8)) return false;
    if (b.size() >= 4 && b[3] != (sourceLoginType & 0xFF)) return false;
    return b.size() < frameHeadSize || b.size() < wholeFrameSize(b);
}

// Byte 1 and the closing byte are left to the source connection to check.
bool isWholeLoginFrame(const uniString::utf8& b) {
    return b.size() >= frameHeadSize && b[0] == frameSync && b[2] == (sourceLoginType >> 8) &&
           b[3] == (sourceLoginType & 0xFF) && b.size() == wholeFrameSize(b);
}

}  // namespace

verdict classify(const uniString::utf8& bytes, size_t maxLineSize) {
    if (bytes.size() > maxLineSize) return verdict::tooLong;
    if (isWholeLoginFrame(bytes)) return verdict::tsrnSource;
    if (isLoginFramePrefix(bytes)) return verdict::needMore;
    if (!bytes.empty() && bytes.back() == '\n') {
        if (bytes.startsWith("GET ") || bytes.startsWith("POST ")) return verdict::httpRequest;
        if (bytes.startsWith("SOURCE ") || bytes.startsWith("PUT ")) return verdict::httpSource;
        return verdict::otherLine;
    }
    if (bytes.startsWith(policyRequest)) return verdict::flashPolicy;
    return verdict::needMore;
}

size_t undecidedRun(const uniString::utf8& bytes, const uint8_t* next, size_t n, size_t maxLineSize) {
    if (bytes.size() < std::strlen(policyRequest) || bytes[0] == frameSync || bytes.size() >= maxLineSize) return 1;
    const void* lf = std::memchr(next, '\n', n);
    const size_t toLineEnd = lf ? static_cast<size_t>(static_cast<const uint8_t*>(lf) - next) + 1 : n;
    // The byte that takes the line over the limit is looked at.
    const size_t toOverLimit = maxLineSize + 1 - bytes.size();
    return toLineEnd < toOverLimit ? toLineEnd : toOverLimit;
}

}  // namespace connectionSniffer
