#include "relay/relayPresence.h"

#include <array>
#include <map>
#include <mutex>

#include "server/streamData.h"

namespace {

struct presenceTable {
    std::mutex lock;
    std::map<size_t, std::array<int, relayPresence::kindCount>> counts;
};

presenceTable& table() {
    static presenceTable* t = new presenceTable;  // runnables may end during static destruction
    return *t;
}

}  // namespace

relayPresence::relayPresence(size_t streamID, kind k) : m_streamID(streamID), m_kind(k) {
    presenceTable& t = table();
    std::lock_guard<std::mutex> g(t.lock);
    auto& c = t.counts.try_emplace(streamID).first->second;
    ++c[k];
}

relayPresence::~relayPresence() {
    presenceTable& t = table();
    std::lock_guard<std::mutex> g(t.lock);
    const auto it = t.counts.find(m_streamID);
    if (it == t.counts.end()) return;
    --it->second[m_kind];
    int sum = 0;
    for (int n : it->second) sum += n;
    if (sum > 0) return;
    t.counts.erase(it);
    // Under the table lock (then the registry's relay-state lock, never the
    // other way round), so a connector starting meanwhile on another thread
    // sets its 1 after this 0, not before.
    try {
        streamData::setRelayState(m_streamID, 0);
    } catch (...) {
    }
}

int relayPresence::count(size_t streamID, kind k) {
    presenceTable& t = table();
    std::lock_guard<std::mutex> g(t.lock);
    const auto it = t.counts.find(streamID);
    return it == t.counts.end() ? 0 : it->second[k];
}

int relayPresence::total(size_t streamID) {
    presenceTable& t = table();
    std::lock_guard<std::mutex> g(t.lock);
    const auto it = t.counts.find(streamID);
    if (it == t.counts.end()) return 0;
    int sum = 0;
    for (int n : it->second) sum += n;
    return sum;
}
