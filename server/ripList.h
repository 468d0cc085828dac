#pragma once
// The reserved addresses of the whole server: listeners preferred when a
// stream is full, and the only ones admitted where reserved-only admission is
// on. Holds the server-wide entries (stream ID 0) and those of every stream
// with a file of its own, in one list kept in insertion order. Matching is by
// text: the address as given, or the address a host name gave when added.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/uniString.h"

class ripList {
public:
    struct entry {
        uniString::utf8 address;   // as loaded or added: dotted address or host name
        uniString::utf8 resolved;  // dotted address a host name gave, else empty
        size_t sid = 0;            // 0: server-wide
        uint32_t ip = 0;           // network byte order, fixed when the entry was made
    };

    // Appends an entry. An unusable text gives false when quiet, else throws
    // std::runtime_error. Callers test find() first: duplicates are kept.
    static bool add(const uniString::utf8& address, size_t sid, bool quiet);
    static bool find(const uniString::utf8& address, size_t sid);
    // Removes the first matching entry; with anyAddress the first entry of the
    // stream, whatever it holds.
    static bool remove(const uniString::utf8& address, size_t sid, bool anyAddress = false);
    // Replaces the stream's entries with the file's; other streams' stay.
    static bool load(const uniString::utf8& path, size_t sid);
    static bool save(const uniString::utf8& path, size_t sid);
    static void getEntries(std::vector<entry>& out, size_t sid);
};

// Loads the server-wide reserved list and every stream's own list again from
// their files and logs one summary line.
void reloadRipLists();
