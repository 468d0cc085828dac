#pragma once
// The tool's side of the v2 log-in: XTEA encipher (32 rounds) of the text
// padded with zero bytes to whole 8-byte blocks, written as hexadecimal
// digits; the key padded with zero bytes to 16. The server only deciphers.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

inline std::string xteaHex(const std::string& text, const std::string& key) {
    uint8_t kb[16] = {};
    std::memcpy(kb, key.data(), std::min<size_t>(key.size(), 16));
    uint32_t k[4];
    for (int i = 0; i < 4; ++i)
        k[i] = (uint32_t(kb[4 * i]) << 24) | (uint32_t(kb[4 * i + 1]) << 16) | (uint32_t(kb[4 * i + 2]) << 8) |
               kb[4 * i + 3];
    std::string data = text;
    while (data.size() % 8) data.push_back('\0');
    std::string out;
    for (size_t at = 0; at < data.size(); at += 8) {
        uint32_t v[2];
        for (int w = 0; w < 2; ++w) {
            const auto* p = reinterpret_cast<const uint8_t*>(data.data() + at + 4 * w);
            v[w] = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
        }
        uint32_t sum = 0;
        for (int i = 0; i < 32; ++i) {
            v[0] += (((v[1] << 4) ^ (v[1] >> 5)) + v[1]) ^ (sum + k[sum & 3]);
            sum += 0x9E3779B9;
            v[1] += (((v[0] << 4) ^ (v[0] >> 5)) + v[0]) ^ (sum + k[(sum >> 11) & 3]);
        }
        char hex[17];
        std::snprintf(hex, sizeof hex, "%08x%08x", v[0], v[1]);
        out += hex;
    }
    return out;
}
