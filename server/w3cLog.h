#pragma once
// The access logs in the W3C extended format: one line for each stretch of
// listening to one title. A server-wide file (stream 0) and, for streams that
// name one, a file of their own; a stream without its own file writes into
// the server-wide one.
//
// One mutex guards the open files and every write, so the lines of listeners
// closing on any network thread never interleave with each other or with a
// rotation. A rotation renames under that lock and compresses the oldest
// copy after releasing it, so listeners never wait for gzip.

#include <cstddef>
#include <cstdint>

#include "base/uniString.h"

namespace w3cLog {

// Rotate, then make sure the stream's file is open. An existing file that
// is not rotated away (no copies configured) is appended to, never emptied.
void open(const uniString::utf8& fileName, size_t streamId);
void close(size_t streamId);
// Rotate the file into its numbered copies and open a fresh one.
void rotate(const uniString::utf8& fileName, size_t streamId);
// Every W3C log, when which is empty or "w3c".
void rotateAll(const uniString::utf8& which);

// One access line. Nothing is written for the server family's own service
// agents, or when neither the stream nor the server has a file open.
void logLine(size_t streamId, const uniString::utf8& clientAddress, const uniString::utf8& hostName,
             const uniString::utf8& title, const uniString::utf8& userAgent, uint64_t bytesSent, long seconds,
             int averageBitsPerSecond);

// The names rotation uses, for a file name and copy number i: "a.log" has the
// copies "a_1.log" ...; the archive of copy i is named after it up to "_i",
// followed by "_" and the time stamp (already formatted) and ".gz".
uniString::utf8 copyName(const uniString::utf8& fileName, int i);
uniString::utf8 archiveName(const uniString::utf8& copy, int i, const uniString::utf8& timeStamp);

// True when lines of this User-Agent are never written.
bool isUnloggedAgent(const uniString::utf8& userAgent);

}  // namespace w3cLog
