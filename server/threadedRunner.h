#pragma once
// A network thread and the runnables it owns. Each runnable's last wait is
// remembered (its descriptors, kept in the thread's epoll set from one slice
// to the next, and the moment its time-out ends); a pass waits for any of
// them, the nearest time-out and the runner's wake-up pipe, then slices only
// the runnables that are ready: a descriptor of theirs is, their time-out is
// due, they are new, or a pipe they own was woken. An idle connection
// therefore costs nothing while others are busy.
//
// Listeners sharing the thread's line are gathered: the owners of woken pipes
// are sliced at most once per tick (wokenTick), so each send carries every
// ring write of the tick instead of one. A listener that was idle for a tick
// is sliced at once, so a byte waits at most one tick; a new listener's first
// slice, and any wait on its own socket, are never delayed. A ring that
// would lap its waiters within the tick hurries the line, and the woken are
// sliced at once (see ringBuffer::wakeWaiters()).
//
// Invariants: only the runner's own thread changes the active set, and only
// under the runner mutex; a runnable belongs to exactly one runner from the
// moment it is accepted until that runner deletes it. Lock order: registry
// mutex, then one runner mutex, then the logger queue.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "base/sync.h"
#include "base/thread.h"
#include "server/runnable.h"
#include "server/signalPipe.h"

class threadedRunner : public Tthread<vthread_stub> {
public:
    // The byte that wakes a runner's poll().
    static constexpr unsigned char wakeUpByte = 0x13;
    // Woken listeners are sliced at most this often (microseconds).
    static constexpr long long wokenTick = 100000;

    threadedRunner();
    ~threadedRunner() override;

    int run() override;

    // The thread acts on it after its current wait.
    void stop(bool value);
    bool addRunnable(runnable* r);
    bool addRunnables(const std::set<runnable*>& rs);
    bool removeRunnable(runnable* r);
    // Runnables accepted and not queued for removal.
    unsigned load();
    int threadNumber() const { return m_threadNumber; }

    // Gives r to the least-loaded runner (the first in registry order on a
    // tie), else to any runner that accepts it. A runnable with a gather key
    // goes, among the runners holding fewer than gatherLimit keyed
    // runnables, to the one holding most of that key, else most keyed ones.
    // False: the caller keeps r.
    static bool scheduleRunnable(runnable* r);
    // Keyed runnables a runner takes before the next runner is used: a
    // tick's sends to this many listeners take a few tens of milliseconds.
    static constexpr unsigned gatherLimit = 4000;
    // Runnables of the key accepted and not queued for removal; total
    // receives those of every key.
    unsigned gathered(size_t key, unsigned* total = nullptr);
    static bool unscheduleRunnable(runnable* r);

private:
    void wakeUpLocked();
    // The runner lock held: a runnable accepted, or queued for removal.
    void countGathered(runnable* r);
    void uncountGathered(runnable* r);
    void leaveRegistry();
    void deleteAllRunnables();
    // A runnable and what it waits for since its last slice.
    struct slot {
        runnable* r = nullptr;
        fdSet reads;
        fdSet writes;
        long long deadline = 0;  // monotonic microseconds, 0: none
        bool due = true;         // sliced in the coming pass
    };

    // One runnable's turn in a pass: slices until it stops asking to run
    // again, and remembers what it then waits for.
    void sliceOne(slot& s, long long now);
    // The slot of a runnable this thread holds, else nullptr.
    slot* slotOf(runnable* r);
    // Brings the epoll set in line with what s waits for now, after it
    // waited for the descriptors in reads and writes.
    void rewatch(slot& s, const fdSet& reads, const fdSet& writes);
    void watchOne(int fd);
    // Applies queued adds and removals (the runner lock held by the caller).
    void applyChanges(std::vector<runnable*>& removed);
    void markWoken(long long now);
    // Until the nearest of deadline (0: none) and the woken pipes' tick.
    long long nearestWait(long long now, long long deadline) const;

    ZYN_namespace::mutex m_lock;
    bool m_signalled = false;
    int m_pipe[2] = {-1, -1};
    bool m_stop = false;
    std::set<runnable*> m_pendingAdd;
    std::set<runnable*> m_pendingRemove;
    std::set<runnable*> m_active;
    // What the choice of a runner reads, apart from the runner lock, which
    // the thread holds while it applies changes: the runnables held (counted
    // when accepted, uncounted when queued for removal) and, by gather key,
    // the keyed ones.
    std::atomic<unsigned> m_held{0};
    std::mutex m_gatherLock;
    std::map<size_t, unsigned> m_gathered;  // gather key -> runnables held
    unsigned m_gatheredTotal = 0;           // their sum; both under m_gatherLock
    int m_threadNumber = 0;
    // The wake-up line this thread's listeners share (see signalPipe).
    signalPipe m_listenerLine{signalPipe::ownDescriptor};

    // Only the runner's thread touches these.
    std::vector<slot> m_slots;  // m_active with their waits
    std::vector<signalPipe*> m_woken;  // taken from the line, reused
    bool m_wokenPending = false;       // the line had pipes when last looked at
    bool m_wokenHurried = false;       // and a ring asked for them now
    long long m_nextWokenSlice = 0;    // not before this moment
    // The epoll set: per descriptor, the runnables waiting on it (almost
    // always one) and the events registered for it.
    int m_epoll = -1;
    // Every thread keeps a watch for each descriptor number it has seen, so
    // the usual single owner is held inline: a watch costs no allocation.
    class ownerList {
    public:
        runnable* const* begin() const { return m_more ? m_more->data() : &m_one; }
        runnable* const* end() const { return m_more ? m_more->data() + m_more->size() : &m_one + (m_one ? 1 : 0); }
        void push_back(runnable* r) {
            if (!m_more && !m_one) {
                m_one = r;
                return;
            }
            if (!m_more) m_more = std::make_unique<std::vector<runnable*>>(1, m_one);
            m_more->push_back(r);
        }
        void erase(runnable* const* at) {
            if (!m_more) {
                m_one = nullptr;
                return;
            }
            m_more->erase(m_more->begin() + (at - m_more->data()));
            if (m_more->size() == 1) {
                m_one = m_more->front();
                m_more.reset();
            }
        }

    private:
        runnable* m_one = nullptr;  // the owner while there is at most one
        std::unique_ptr<std::vector<runnable*>> m_more;
    };
    struct watch {
        ownerList owners;
        uint32_t events = 0;
    };
    std::vector<watch> m_watches;
};
