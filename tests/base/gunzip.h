/*
 * Inflates gzip data in memory for tests, joining the output of consecutive members.
 */
#pragma once
// Test-side inflation of gzip data (every member, one after the other).

#include <zlib.h>

#include <cstring>
#include <optional>
#include <string>

// Empty input gives an empty string and zero members; on failure *members is left untouched.
inline std::optional<std::string> gunzip(const std::string& in, int* members = nullptr) {
    std::string out;
    size_t pos = 0;
    int count = 0;
    while (pos < in.size()) {
        z_stream s;
        std::memset(&s, 0, sizeof(s));
        // Adding 16 selects the gzip wrapper; 15 is the largest window.
        if (inflateInit2(&s, 16 + 15) != Z_OK) return std::nullopt;
        s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + pos));
        s.avail_in = static_cast<uInt>(in.size() - pos);
        int rc;
        char buf[4096];
        do {
            s.next_out = reinterpret_cast<Bytef*>(buf);
            s.avail_out = sizeof(buf);
            rc = inflate(&s, Z_NO_FLUSH);
            out.append(buf, sizeof(buf) - s.avail_out);
        } while (rc == Z_OK);
        pos += s.total_in;
        inflateEnd(&s);
        // Truncated input ends here too, as inflate() stops without Z_STREAM_END.
        if (rc != Z_STREAM_END) return std::nullopt;
        ++count;
    }
    if (members) *members = count;
    return out;
}
