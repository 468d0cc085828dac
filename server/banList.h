#pragma once
// The banned addresses of the whole server: the server-wide entries (stream ID
// 0) and those of every stream with a ban file of its own, in one list kept in
// insertion order. Each entry bans one IPv4 address, or a block inside one /24
// network chosen by a mask on the last octet.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/uniString.h"

class banList {
public:
    struct entry {
        uniString::utf8 address;   // as loaded or added: dotted address or host name
        int mask = 255;            // bits of the last octet that are compared
        uniString::utf8 comment;
        uniString::utf8 resolved;  // dotted address a host name gave, else empty
        size_t sid = 0;            // 0: server-wide
        uint32_t ip = 0;           // network byte order, fixed when the entry was made
    };

    // Appends an entry; throws std::runtime_error on an unusable address or a
    // mask above 255. Callers test find() first: duplicates are kept.
    static bool add(const uniString::utf8& address, int mask, const uniString::utf8& comment, size_t sid);
    // An entry of the stream with this very mask covers the address.
    static bool find(const uniString::utf8& address, int mask, size_t sid);
    // An entry of the stream covers the address under the entry's own mask.
    static bool isBanned(const uniString::utf8& address, size_t sid);
    // Removes the first matching entry; with anyAddress the first entry of the
    // stream, whatever it holds.
    static bool remove(const uniString::utf8& address, int mask, size_t sid, bool anyAddress = false);
    // Merges the file's entries into the stream's; entries already present stay.
    static bool load(const uniString::utf8& path, size_t sid);
    static bool save(const uniString::utf8& path, size_t sid);
    static void getEntries(std::vector<entry>& out, size_t sid);
};
