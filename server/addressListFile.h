#pragma once
// What the ban list and the reserved-address list share: their small text
// files, the resolution of an address text, and the stream label of their
// messages.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/uniString.h"

namespace addressListFile {

// One line of a list file after the byte-order mark and the outer white space
// are gone. `number` counts every line read, blank ones included, so that a
// message names the line an editor shows.
struct line {
    size_t number;
    uniString::utf8 text;
};

// Reads every line of the file at path (a line longer than 4095 bytes is taken
// as several lines, as a fixed 4096-byte read buffer would see it). Returns
// false, with lines untouched, when the file cannot be opened. Only a regular
// file is read: anything else (a FIFO would block the start-up for ever) is
// refused with an ERROR line, tagged and named as save's.
bool read(const uniString::utf8& path, std::vector<line>& lines, const char* tag, const char* kind, size_t sid);

// Writes the lines, each followed by a line feed, replacing the file. When no
// line is given the file is removed, but only once it is known to be empty.
// A failure is logged as ERROR, tagged ("[BAN] ") and naming the list kind
// ("ban"), and gives false.
bool save(const uniString::utf8& path, const std::vector<uniString::utf8>& lines, const char* tag,
          const char* kind, size_t sid);

// "sid=N" for a stream, "global" for the server-wide list (0).
uniString::utf8 label(size_t sid);

// The IPv4 address (network byte order) an address text stands for: a dotted
// address in any form inet_addr takes, else a host name looked up once.
// resolved receives the dotted text when a host name was looked up, else it is
// emptied. 0xFFFFFFFF when nothing could be parsed.
uint32_t resolve(const uniString::utf8& text, uniString::utf8& resolved);

// 0.0.0.0 and 255.255.255.255 never name a listener.
inline bool isUsable(uint32_t address) { return address != 0 && address != 0xFFFFFFFFu; }

// The host-name lookup both lists use: the first IPv4 address as dotted text,
// empty when there is none.
uniString::utf8 lookUp(const uniString::utf8& host);

// Log lines of the two lists; type is 'E', 'W' or 'I'.
void log(char type, const uniString::utf8& text);

}  // namespace addressListFile
