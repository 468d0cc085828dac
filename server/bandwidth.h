#pragma once
// Bytes the server moved, by kind of traffic, for the life of the process.
// Every send and receive adds to it, so the counters are atomics, spread over
// per-thread shards: no lock and no shared cache line on the streaming path.
// Counters only grow.

#include <cstdint>

namespace bandwidth {

enum type : int {
    TOTAL = 0,
    WEB_PUBLIC = 1,
    WEB_PRIVATE = 2,
    SOURCE_V1_SENT = 3,
    SOURCE_V1_RECV = 4,
    SOURCE_V2_SENT = 5,
    SOURCE_V2_RECV = 6,
    CLIENT_V1_SENT = 7,
    CLIENT_V2_SENT = 8,
    FLASH_POLICY_SENT = 9,
    RELAY_MISC_RECV = 10,
    RELAY_V1_RECV = 11,
    RELAY_V2_SENT = 12,
    RELAY_V2_RECV = 13,
    YP_SENT = 14,
    YP_RECV = 15,
    // Sums, computed when read.
    ALL_SENT = 16,
    ALL_RECV = 17,
    WEB_TOTAL = 18,
    SOURCE_SENT_TOTAL = 19,
    SOURCE_RECV_TOTAL = 20,
    CLIENT_SENT_TOTAL = 21,
    RELAY_RECV_TOTAL = 22,
    OTHER_TOTAL = 23,
};

// t is a stored type, 1 to 15; TOTAL grows with it. Other types are ignored.
void add(int t, uint64_t bytes);
// A stored type or a sum; 0 for anything else.
uint64_t get(int t);
// "[BANDWIDTH] Total: ..., Sent: ..., Recv: ..." when anything moved.
void logTotals();

}  // namespace bandwidth
