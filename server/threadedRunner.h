#pragma once
// A network thread and the runnables it owns. Each pass gives every active
// runnable a time slice, then waits with poll() on the merged descriptors, the
// shortest time-out asked for and the runner's wake-up pipe.
//
// Invariants: only the runner's own thread changes the active set, and only
// under the runner mutex; a runnable belongs to exactly one runner from the
// moment it is accepted until that runner deletes it. Lock order: registry
// mutex, then one runner mutex, then the logger queue.

#include <poll.h>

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
    // tie), else to any runner that accepts it. False: the caller keeps r.
    static bool scheduleRunnable(runnable* r);
    static bool unscheduleRunnable(runnable* r);

private:
    void wakeUpLocked();
    void leaveRegistry();
    void deleteAllRunnables();
    // One runnable's turn in a pass: slices until it stops asking to run again.
    void sliceOne(runnable* r);
    void addToPollSet(int fd, short events);

    ZYN_namespace::mutex m_lock;
    bool m_signalled = false;
    int m_pipe[2] = {-1, -1};
    bool m_stop = false;
    std::set<runnable*> m_pendingAdd;
    std::set<runnable*> m_pendingRemove;
    std::set<runnable*> m_active;
    // m_active in a plain array for the passes, rebuilt when it changes.
    std::vector<runnable*> m_activeList;
    int m_threadNumber = 0;
    // The wake-up line this thread's listeners share (see signalPipe).
    signalPipe m_listenerLine;

    // Rebuilt every pass; only the runner's thread touches these.
    std::vector<pollfd> m_pollSet;
    std::vector<int> m_pollIndex;  // descriptor -> position in m_pollSet + 1
    long long m_waitMicroseconds = 0;  // 0: no limit
};
