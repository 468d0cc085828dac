#pragma once
// Decides, byte by byte, what a new connection speaks from its first bytes.
// Kept apart from the socket so that every rule can be tried on a buffer.

#include <cstddef>
#include <cstdint>

#include "base/uniString.h"

namespace connectionSniffer {

enum class verdict {
    needMore,     // nothing recognised yet
    tooLong,      // more than the line limit without a recognised beginning
    tsrnSource,   // one whole Tessaron frame of the v2 log-in type
    httpRequest,  // a line beginning "GET " or "POST "
    httpSource,   // a line beginning "SOURCE " or "PUT ": an HTTP source protocol
    otherLine,    // any other complete line
    flashPolicy,  // the policy request at the very start
};

// The message type a v2 source sends first.
constexpr unsigned int sourceLoginType = 0x1009;
constexpr uint8_t frameSync = 0x5A;
// Sync, zero byte, type (2), length (2) before the payload; a zero byte after.
constexpr size_t frameHeadSize = 6;
constexpr size_t frameOverhead = 7;

constexpr const char* policyRequest = "<policy-file-request/>";

// Looks at everything received so far (the last byte being the newest).
verdict classify(const uniString::utf8& bytes, size_t maxLineSize);

// How many of the n bytes at next may join bytes before classify must look
// again (at least 1): every shorter run leaves the verdict at needMore. Past
// the policy request's length a line that does not begin with the sync byte
// can only end at a line feed or run over the limit, so the bytes before
// either need no look.
size_t undecidedRun(const uniString::utf8& bytes, const uint8_t* next, size_t n, size_t maxLineSize);

}  // namespace connectionSniffer
