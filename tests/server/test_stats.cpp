/*
 * Tests the listener statistics: who is admitted under the server and stream limits, who is kicked
 * for a reserved listener, and which figures follow. The stats functions keep their counts in
 * shared state, so the fixture resets them around each test and takes out the listeners that join
 * recorded. Most tests admit listeners through join, then compare the figures, the listings and
 * the kicked flags with each other. The last test also needs threads: one class parks a thread
 * inside the resolver's lock, and a look at /proc tells when a listing is stuck behind it.
 */
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/addressNames.h"
#include "base/hostResolver.h"
#include "config/config.h"
#include "support/logCapture.h"
#include "support/processWatch.h"
#include "server/stats.h"
#include "server/streamData.h"

namespace {

using processWatch::eventually;

struct listener : clientProtocol {};

// Holds the resolver's lock on a thread of its own until released: the
// reverse stand-in it replaces is destroyed under that lock, and waits. Then
// next takes its place.
class resolverLockHeld {
public:
    explicit resolverLockHeld(hostResolver::resolveFunction next) {
        auto held = std::make_shared<waitsWhenDestroyed>(m_gate);
        hostResolver::setReverseFunction([held](const std::string&, std::string&) { return std::string(); });
        // Drops the local reference so that the installed function is the last owner. If this one
        // stayed, the replacement would not run the destructor, and the wait below would never
        // end.
        held.reset();
        // The replacement needs its own thread, since the call does not return until release()
        // opens the gate.
        m_holder = std::thread([next = std::move(next)] { hostResolver::setReverseFunction(next); });
        std::unique_lock<std::mutex> hold(m_gate->m);
        // The predicate covers the case where the destructor was entered and notified before this
        // wait began.
        m_gate->cv.wait(hold, [this] { return m_gate->entered; });
    }
    // Covers a test that leaves its scope early: destroying a thread that is still joinable would
    // end the process.
    ~resolverLockHeld() { release(); }
    // May be called twice: the second call sets the flag again and finds nothing to join. Once it
    // returns, the replacement call has finished too.
    void release() {
        {
            std::lock_guard<std::mutex> hold(m_gate->m);
            m_gate->opened = true;
        }
        m_gate->cv.notify_all();
        if (m_holder.joinable()) m_holder.join();
    }

private:
    struct gate {
        std::mutex m;
        std::condition_variable cv;
        bool entered = false;
        bool opened = false;
    };
    struct waitsWhenDestroyed {
        std::shared_ptr<gate> g;
        explicit waitsWhenDestroyed(std::shared_ptr<gate> g) : g(std::move(g)) {}
        // Waiting here gives up the gate's mutex but not the resolver's lock, which the calling
        // thread keeps until opened is set.
        ~waitsWhenDestroyed() {
            std::unique_lock<std::mutex> hold(g->m);
            g->entered = true;
            g->cv.notify_all();
            g->cv.wait(hold, [this] { return g->opened; });
        }
    };
    // Shared with the blocking object, so the gate lasts as long as either side still uses it.
    std::shared_ptr<gate> m_gate = std::make_shared<gate>();
    std::thread m_holder;
};

// True while the thread waits (in a lock, say) rather than runs.
bool sleeping(long tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The state letter follows the thread's name, which stands in parentheses and may itself hold
    // spaces or a ')', hence the search from the end. If the file can't be read the text is empty
    // and the answer is false.
    const size_t end = text.rfind(')');
    return end != std::string::npos && text.compare(end + 1, 3, " S ") == 0;
}

class StatsTest : public ::testing::Test {
protected:
    void SetUp() override {
        stats::reset();
        gOptions.setOption("maxuser", "32");
        gOptions.setOption("streammaxuser_1", "0");
        gOptions.setOption("ypaddr", "127.0.0.1");
    }
    void TearDown() override {
        for (auto& [id, l] : admitted) stats::removeClient(id, l);
        stats::reset();
        gOptions.setOption("namelookups", "0");
    }
    // Admits a new listener; returns it, or null when refused.
    listener* join(size_t stream, const char* ip = "10.0.0.1", bool reserved = false, const char* agent = "player") {
        // The fixture owns refused listeners as well, so a pointer from join stays valid until the
        // fixture goes, after TearDown.
        owned.push_back(std::make_unique<listener>());
        listener* l = owned.back().get();
        if (!stats::addClient(stream, l, "host", ip, 1000, agent, reserved, 1)) return nullptr;
        // Uncounted listeners are listed nowhere, so there is nothing to take out for them later.
        if (!stats::isUncounted(agent, ip)) admitted.emplace_back(stream, l);
        return l;
    }
    std::vector<std::unique_ptr<listener>> owned;
    std::vector<std::pair<size_t, listener*>> admitted;
};

}  // namespace

// Stream 1 takes all 32 places, so stream 2 is refused its very first listener.
TEST_F(StatsTest, ServerLimitHoldsAcrossStreams) {
    for (int i = 0; i < 32; ++i) ASSERT_NE(join(1), nullptr) << i;
    EXPECT_EQ(join(1), nullptr);
    const auto f = stats::getStats(1, false);
    EXPECT_EQ(f.listeners, 32);
    EXPECT_EQ(f.peak, 32);
    EXPECT_EQ(f.hits, 33);  // the refusal still counts as a hit
    EXPECT_EQ(stats::totalClients(), 32u);
    EXPECT_EQ(join(2), nullptr);
}

TEST_F(StatsTest, StreamLimitOnlyBelowTheServerLimit) {
    // A limit of 5 holds by itself, 40 is cut to the server's 32, and 0 means no limit of the
    // stream's own, which again leaves 32.
    struct Case { int streamLimit; int admitted; } cases[] = {{5, 5}, {40, 32}, {0, 32}};
    for (const auto& c : cases) {
        stats::reset();
        streamData::writerToken token = 0;
        streamData* s = streamData::createStreamV1("[T] ", 4, "dj", "", {{"content-type", "audio/mpeg"}}, "127.0.0.1",
                                                   4000, urlParts{}, "", "", c.streamLimit, 0, true, false, token);
        ASSERT_NE(s, nullptr);
        // The bound of 100 lies above every expected count, so a limit that fails to hold gives a
        // wrong number, not an endless loop.
        int n = 0;
        while (n < 100 && join(4, "10.0.0.1")) ++n;
        EXPECT_EQ(n, c.admitted) << c.streamLimit;
        for (auto& [id, l] : admitted) stats::removeClient(id, l);
        // Emptied so that neither the next round nor TearDown removes these again.
        admitted.clear();
        streamData::streamSourceLost("[T] ", s, token);
    }
}

TEST_F(StatsTest, ReservedListenerTakesAnUnreservedPlace) {
    gOptions.setOption("maxuser", "2");
    listener* a = join(1, "10.0.0.1");
    listener* b = join(1, "10.0.0.2", true);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(join(1, "10.0.0.3"), nullptr);
    // Both places are taken, by a (unreserved) and b (reserved). The newcomer is reserved, so a is
    // kicked to let it in and b is left alone.
    listener* c = join(1, "10.0.0.4", true);
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(a->kicked());
    EXPECT_FALSE(b->kicked());
    // The kicked listener is counted in no figure, though it keeps its
    // place under the limit until it leaves.
    EXPECT_EQ(stats::getStats(1, false).listeners, 2);
    EXPECT_EQ(stats::getStats(1, false).peak, 2);
    // Until a leaves, a, b and c all hold places against a limit of 2, so an ordinary listener
    // still can't enter.
    EXPECT_EQ(join(1, "10.0.0.6"), nullptr);

    // Every unreserved one already kicked, none elsewhere: refused.
    EXPECT_EQ(join(1, "10.0.0.5", true), nullptr);
}

TEST_F(StatsTest, KickedListenersLeaveEveryFigureAtOnce) {
    listener* a = join(1, "10.0.0.1");
    listener* b = join(1, "10.0.0.1");
    listener* c = join(1, "10.0.0.2");
    listener* d = join(1, "10.0.0.3");
    ASSERT_TRUE(a && b && c && d);
    // The steps build on each other, so their order matters. Four listeners from three addresses
    // become 3 from 2 when d is kicked, then 1 from 1 when the ban takes a and b. The departure of
    // a changes nothing, as its kick already took it out of the figures.
    struct {
        const char* what;
        std::function<void()> act;
        int listeners, unique;
    } steps[] = {
        {"kick by uid", [&] { stats::kickClientByUID(1, d->uid()); }, 3, 2},
        {"kick by address (a ban)", [&] { stats::kickClientsByIP(1, "10.0.0.1"); }, 1, 1},
        {"a kicked listener leaves", [&] { stats::removeClient(1, a); }, 1, 1},
        {"a listener closes", [&] { stats::removeClient(1, c); }, 0, 0},
    };
    for (const auto& step : steps) {
        step.act();
        std::vector<stats::clientData> table;
        const stats::figures f = stats::getListeners(1, table);
        EXPECT_EQ(f.listeners, step.listeners) << step.what;
        EXPECT_EQ(f.unique, step.unique) << step.what;
        EXPECT_EQ(static_cast<int>(table.size()), f.listeners) << step.what;
        EXPECT_EQ(stats::getStats(1, false).listeners, f.listeners) << step.what;
        // Only stream 1 has listeners here, so the total over all streams must equal its own
        // unique count.
        EXPECT_EQ(stats::getTotalUniqueListeners(), f.unique) << step.what;
        std::vector<stats::clientData> records;
        stats::getClientDataForStream(1, records);
        EXPECT_EQ(records.size(), table.size()) << step.what;
    }
    // The steps already removed a and c; b and d were only kicked and are still left to TearDown.
    admitted.erase(std::remove_if(admitted.begin(), admitted.end(),
                                  [&](const auto& e) { return e.second == a || e.second == c; }),
                   admitted.end());
    // Joining again after kicks: the peak counts what was listed at once.
    ASSERT_NE(join(1, "10.0.0.4"), nullptr);
    const auto f = stats::getStats(1, false);
    EXPECT_EQ(f.listeners, 1);
    // The four of the start remain the peak until the reset below, which lowers it to the one
    // listed now.
    EXPECT_EQ(f.peak, 4);
    EXPECT_EQ(f.averageTime, 0);
    stats::resetStreamCounts(1);
    EXPECT_EQ(stats::getStats(1, false).peak, 1);
}

TEST_F(StatsTest, ReservedKickReachesTheLowestOtherStream) {
    gOptions.setOption("maxuser", "2");
    listener* other = join(3, "10.0.0.9");
    listener* mine = join(1, "10.0.0.1");
    ASSERT_TRUE(other && mine);
    // With mine already kicked, stream 1 has nobody left to give way, so the reserved newcomer's
    // place has to come from stream 3.
    stats::kickClientByUID(1, mine->uid());
    EXPECT_TRUE(mine->kicked());
    ASSERT_NE(join(1, "10.0.0.2", true), nullptr);
    EXPECT_TRUE(other->kicked());
}

TEST_F(StatsTest, AllReservedStreamRefusesAnotherReserved) {
    gOptions.setOption("maxuser", "1");
    ASSERT_NE(join(1, "10.0.0.1", true), nullptr);
    // The only listener is reserved and can't be kicked for another, so a full server refuses even
    // a reserved one.
    EXPECT_EQ(join(1, "10.0.0.2", true), nullptr);
}

TEST_F(StatsTest, OfficialAgentOnlyFromTheDirectoryHost) {
    gOptions.setOption("maxuser", "1");
    // Fills the only place, so whoever is admitted after this was not held to the limit.
    ASSERT_NE(join(1), nullptr);
    // From the directory's address: admitted uncounted, listed nowhere.
    ASSERT_NE(join(1, "127.0.0.1", false, "Marovia Metadata Puller"), nullptr);
    EXPECT_EQ(stats::getStats(1, false).listeners, 1);
    EXPECT_EQ(stats::getStats(1, false).hits, 1);
    // The same User-Agent from anywhere else is an ordinary listener.
    EXPECT_EQ(join(1, "127.0.0.2", false, "Marovia Metadata Puller"), nullptr);
}

TEST_F(StatsTest, RemovingIsExactAndNeverUnderflows) {
    listener* a = join(1);
    ASSERT_NE(a, nullptr);
    listener stranger;
    stats::removeClient(1, &stranger);
    EXPECT_EQ(stats::totalClients(), 1u);
    stats::removeClient(1, a);
    admitted.clear();
    EXPECT_EQ(stats::totalClients(), 0u);
    // A second removal of the same listener must leave the count at 0; an unsigned count would
    // otherwise wrap to a huge number.
    stats::removeClient(1, a);
    EXPECT_EQ(stats::totalClients(), 0u);
}

TEST_F(StatsTest, FiguresMarkNewListenersOnce) {
    join(1, "10.0.0.1");
    join(1, "10.0.0.1");
    join(1, "10.0.0.2");
    // Passing true marks the listeners as seen: the first call reports all 3 as new, the next one
    // none.
    auto f = stats::getStats(1, true);
    EXPECT_EQ(f.newListeners, 3);
    EXPECT_EQ(f.unique, 2);
    EXPECT_EQ(f.longListeners, 0);
    EXPECT_EQ(stats::getStats(1, true).newListeners, 0);
    EXPECT_EQ(stats::getStats(9, true).listeners, 0);
    EXPECT_EQ(stats::getTotalUniqueListeners(), 2);
}

TEST_F(StatsTest, RecordsKicksAndFlags) {
    listener* a = join(1, "10.0.0.1");
    listener* b = join(1, "10.0.0.2");
    listener* c = join(2, "10.0.0.1");
    ASSERT_TRUE(a && b && c);
    EXPECT_NE(a->uid(), b->uid());

    std::vector<stats::clientData> records;
    stats::getClientDataForStream(7, records);
    EXPECT_TRUE(records.empty());
    stats::getClientDataForStream(1, records);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].userAgent, "player");

    // Given stream 0, the flag still reaches the listener with this address on stream 2.
    stats::updateRipFlags(0, "10.0.0.1", true);
    records.clear();
    stats::getClientDataForStream(2, records);
    EXPECT_TRUE(records[0].reservedIP);

    stats::kickClientsByIP(1, "10.0.0.1");
    EXPECT_TRUE(a->kicked());
    EXPECT_FALSE(b->kicked());
    // Shares the kicked address but sits on stream 2, and the kick named stream 1.
    EXPECT_FALSE(c->kicked());
    stats::kickAllClients(2);
    EXPECT_TRUE(c->kicked());

    join(1, "10.0.0.3");
    stats::resetStreamCounts(1);
    const auto f = stats::getStats(1, false);
    EXPECT_EQ(f.peak, 2);  // the kicked one is not counted
    EXPECT_EQ(f.hits, 2);
}

TEST_F(StatsTest, PeakLineAtShutdown) {
    logCapture log;
    stats::getStats(5, false);  // no entry is made by reading
    stats::logPeakNumbers();
    join(2);
    stats::removeClient(3, nullptr);  // an entry with peak 0
    for (int i = 0; i < 3; ++i) join(1);
    stats::logPeakNumbers();
    log.flush();
    EXPECT_EQ(log.count('I', "[STATS] Peak numbers: "), 1u);
    // Streams come in order of number, though stream 2 was joined first, and the total is 3 + 1 +
    // 0.
    EXPECT_EQ(log.count('I', "[STATS] Peak numbers: #1:3,#2:1,#3:0,Total: 4"), 1u);
}

// A listing reads the names known under the statistics' lock and starts the
// look-ups due after it: arrivals and departures, on every network thread,
// wait for that lock, never for the resolver.
TEST_F(StatsTest, AListingHoldsUpNoArrivalWhileItsLookUpsStart) {
    gOptions.setOption("namelookups", "1");
    // A name remembered from earlier would leave no look-up due, and the listing would never wait
    // for the resolver.
    addressNames::forget();
    listener first, second;
    ASSERT_TRUE(stats::addClient(1, &first, "10.3.0.1", "10.3.0.1", 1000, "player", false, 1));
    admitted.emplace_back(1, &first);
    const auto named = [](const std::string& address, std::string&) { return "named-" + address + ".test"; };
    std::vector<stats::clientData> records;
    std::atomic<long> listerId{0};
    std::atomic<bool> listed{false}, arrived{false};
    {
        resolverLockHeld busy(named);
        std::thread lister([&] {
            // The kernel's thread id, which names the directory under /proc; it stays 0 until the
            // thread has started.
            listerId = static_cast<long>(::syscall(SYS_gettid));
            stats::getClientDataForStream(1, records);
            listed = true;
        });
        // The listing waits for the resolver (with its look-up of 10.3.0.1).
        EXPECT_TRUE(eventually([&] { return listerId != 0 && sleeping(listerId); }));
        std::thread arrival([&] {
            stats::addClient(1, &second, "10.3.0.2", "10.3.0.2", 1000, "player", false, 1);
            // Leaves again at once, so the listings further down still hold a single record.
            stats::removeClient(1, &second);
            arrived = true;
        });
        EXPECT_TRUE(eventually([&] { return arrived.load(); })) << "an arrival waited for a listing";
        // Shows that the listing was still stuck while the other listener came and went.
        EXPECT_FALSE(listed.load());
        // Must come before the joins: the lister can't finish while the lock is held, and the
        // destructor would release it only after them.
        busy.release();
        lister.join();
        arrival.join();
    }
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].hostName, "10.3.0.1");  // not named yet
    // The look-up finishes in its own time, so the listing is repeated until the name shows up.
    EXPECT_TRUE(eventually([&] {
        records.clear();
        stats::getClientDataForStream(1, records);
        return records.size() == 1 && records[0].hostName == "named-10.3.0.1.test";
    }));
    hostResolver::setReverseFunction(nullptr);
    addressNames::forget();
}
