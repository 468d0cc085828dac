#include "server/bandwidth.h"

#include <atomic>
#include <initializer_list>

#include "base/logger.h"
#include "base/stringUtil.h"

namespace bandwidth {
namespace {

constexpr int kStored = 16;
// Every send of every network thread adds here: threads sharing one line of
// counters would pass it between their caches on each send, so each thread
// adds to a shard of its own (shared only when threads outnumber shards),
// and a read sums the shards.
constexpr unsigned kShards = 32;
struct alignas(64) shard {
    std::atomic<uint64_t> counters[kStored];
};
shard gShards[kShards];
std::atomic<unsigned> gNextShard{0};

shard& ownShard() {
    thread_local shard* mine = nullptr;
    if (!mine) mine = &gShards[gNextShard.fetch_add(1, std::memory_order_relaxed) % kShards];
    return *mine;
}

uint64_t stored(int t) {
    uint64_t s = 0;
    for (const shard& h : gShards) s += h.counters[t].load(std::memory_order_relaxed);
    return s;
}

uint64_t sum(std::initializer_list<int> types) {
    uint64_t s = 0;
    for (int t : types) s += stored(t);
    return s;
}

}  // namespace

void add(int t, uint64_t bytes) {
    // TOTAL is kept by add itself; a caller passing it would count twice.
    if (t <= TOTAL || t >= kStored) return;
    shard& h = ownShard();
    h.counters[t].fetch_add(bytes, std::memory_order_relaxed);
    h.counters[TOTAL].fetch_add(bytes, std::memory_order_relaxed);
}

uint64_t get(int t) {
    // Sums read each counter once; a send landing in between may show in one
    // figure and not yet in another, which a statistics page tolerates.
    switch (t) {
        case ALL_SENT:
            return sum({WEB_PUBLIC, WEB_PRIVATE, SOURCE_V1_SENT, SOURCE_V2_SENT, CLIENT_V1_SENT, CLIENT_V2_SENT,
                        FLASH_POLICY_SENT, RELAY_V2_SENT, YP_SENT});
        case ALL_RECV:
            return sum({SOURCE_V1_RECV, SOURCE_V2_RECV, RELAY_MISC_RECV, RELAY_V1_RECV, RELAY_V2_RECV, YP_RECV});
        case WEB_TOTAL: return sum({WEB_PUBLIC, WEB_PRIVATE});
        case SOURCE_SENT_TOTAL: return sum({SOURCE_V1_SENT, SOURCE_V2_SENT});
        case SOURCE_RECV_TOTAL: return sum({SOURCE_V1_RECV, SOURCE_V2_RECV});
        case CLIENT_SENT_TOTAL: return sum({CLIENT_V1_SENT, CLIENT_V2_SENT});
        case RELAY_RECV_TOTAL: return sum({RELAY_MISC_RECV, RELAY_V1_RECV, RELAY_V2_RECV});
        case OTHER_TOTAL: return sum({FLASH_POLICY_SENT, RELAY_V2_SENT, YP_SENT, YP_RECV});
        default:
            if (t < 0 || t >= kStored) return 0;
            return stored(t);
    }
}

void logTotals() {
    const uint64_t total = get(TOTAL);
    if (total == 0) return;
    gLogger.log(ZYN_logger::makeLogMessage(
        "[BANDWIDTH] Total: " + stringUtil::tos(static_cast<unsigned long long>(total)) +
        ", Sent: " + stringUtil::tos(static_cast<unsigned long long>(get(ALL_SENT))) +
        ", Recv: " + stringUtil::tos(static_cast<unsigned long long>(get(ALL_RECV)))));
}

}  // namespace bandwidth
