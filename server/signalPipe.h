#pragma once
// A listener's wake-up line. Writers signal it after every ring write; the
// listener waits for readFd() in its runner's poll() and clears it before
// it reads the ring again. At most one wake-up is ever pending, however many
// writes happen meanwhile.
//
// Off a network thread it is one eventfd serving as both the read and the
// write descriptor, non-blocking and close-on-exec. On a network thread a
// listener shares its thread's line instead (shareThreadLine()) and holds no
// descriptor of its own: a wake-up then puts the pipe on the line's woken
// list and signals the line, so a ring write costs one system call per thread
// rather than one per listener, and the thread slices exactly the owners of
// the pipes on that list. Every listener still keeps its own flag, so each
// one knows whether it was woken.
//
// A ring does not raise each such listener itself: the listeners of one
// thread waiting on one ring belong to a group pipe (makeGroup()), which the
// ring raises once per write. The thread wakes the group's members when it
// takes its woken list, so a write touches no listener from the writer's
// thread, whatever their number.
//
// The thread takes its list once a tick; a ring whose writes would lap a
// group's members before then hurries the group's line (hurry()), and the
// thread takes the list at once.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

class runnable;

class signalPipe {
public:
    // Made on a network thread, a pipe gets no descriptor: it will share
    // that thread's line. Elsewhere, or with ownDescriptor, it makes its own
    // at once and throws std::runtime_error when none can be had.
    enum descriptor { decideOnFirstSlice, ownDescriptor };
    explicit signalPipe(descriptor d = decideOnFirstSlice);
    ~signalPipe();
    signalPipe(const signalPipe&) = delete;
    signalPipe& operator=(const signalPipe&) = delete;

    // Wake the owner; a no-op while a wake-up is already pending.
    void signal();
    // Consume the pending wake-up. Call before reading the ring, never after:
    // a write that lands between clear() and the read is then either seen by
    // the read or leaves the descriptor readable.
    void clear();

    bool signalled() const { return m_signalled.load(); }
    // -1 for a pipe made on a network thread that has not shared a line yet.
    int readFd() const { return m_shared ? m_shared->m_fd : m_fd; }
    int writeFd() const { return readFd(); }

    // Shares the line the calling thread set up with setThreadLine(), if any;
    // without one, makes the pipe's own descriptor if it has none (throws
    // std::runtime_error when none can be had). Only the first call decides,
    // so a listener calls it on every slice: its first slice runs on its own
    // thread before it registers with any ring or can be kicked. The sharing
    // lasts as long as the pipe; the runnable being sliced (setSlicing())
    // becomes the pipe's owner.
    void shareThreadLine();
    bool shared() const { return m_shared != nullptr; }
    runnable* owner() const { return m_owner; }

    // For a network thread: the line its listeners share (nullptr: none). The
    // line must outlive every pipe that signals it; a pipe may be destroyed
    // after it.
    static void setThreadLine(signalPipe* line);
    // For that thread, around each slice: the runnable it is slicing now.
    static void setSlicing(runnable* r);
    // For that thread, after its poll() found the line readable: empties
    // the descriptor; true when a ring hurried the line since the last call.
    // The line stays signalled until takeWoken(), so the raises of a tick
    // cost no further system call and do not wake the thread again.
    bool consumeLine();
    // For that thread: the pipes woken since the last call (out is replaced;
    // its storage is reused, so a steady thread allocates nothing here). On
    // the line: clears its signal first, so a raise after the take writes
    // again. A woken group is cleared and stands for those of its members
    // whose flag was clear, which it raises: out never holds a group.
    void takeWoken(std::vector<signalPipe*>& out);

    // A group for the pipes sharing line that wait on one ring: no
    // descriptor, no owner; raising it wakes them all (see takeWoken()).
    // Its members are kept by the ring, which serialises these calls.
    // writePos is the ring's write position: a take notes where it stood
    // (wokenAt()), so the ring knows how much its members may have left
    // unsent since.
    static std::unique_ptr<signalPipe> makeGroup(signalPipe* line, const std::atomic<uint32_t>* writePos);
    bool isGroup() const { return m_members != nullptr; }
    // The line a shared pipe or a group signals.
    signalPipe* line() const { return m_shared; }
    void addMember(signalPipe* p);
    bool removeMember(signalPipe* p);  // true: p was one
    bool hasMember(signalPipe* p) const;
    size_t memberCount() const;
    // A group: the ring's write position when its thread last took it, so
    // every member woken then has read up to there at least.
    uint32_t wokenAt() const { return m_members->wokenAt.load(std::memory_order_relaxed); }
    // A group its ring lists again (a first member joined): counts from the
    // ring's write position now, not from a take long past.
    void countFromNow() { m_members->wokenAt.store(m_members->writePos->load(), std::memory_order_relaxed); }
    // A group: asks its thread to take its woken list now rather than at
    // the tick. Costs one system call per tick at most.
    void hurry();

    // For a ring: a flag the ring reads before it wakes its waiters; clear()
    // raises it again, so a ring whose waiters are all signalled already can
    // skip them. At most two rings watch a pipe at a time.
    void watchRearm(std::atomic<bool>* flag);
    void unwatchRearm(std::atomic<bool>* flag);

private:
    // A line's woken pipes. Shared with the pipes of the line, so that a
    // pipe outliving its line can still take itself off the list.
    struct wokenList {
        std::mutex lock;
        std::vector<signalPipe*> pipes;
        std::vector<signalPipe*> taking;  // takeWoken() scratch, under lock
    };

    struct groupTag {};
    signalPipe(groupTag, signalPipe* line, const std::atomic<uint32_t>* writePos);

    struct groupMembers {
        mutable std::mutex lock;
        std::vector<signalPipe*> pipes;  // sorted
        const std::atomic<uint32_t>* writePos;  // the ring's
        std::atomic<uint32_t> wokenAt;
    };

    void makeDescriptor();

    // What a thread reads of every woken pipe comes first, on one line.
    std::atomic<bool> m_signalled{false};
    int m_fd = -1;
    runnable* m_owner = nullptr;
    signalPipe* m_shared = nullptr;  // the thread's line, not owned
    bool m_lineDecided = false;
    // A shared pipe: its line's list, and whether it is on it (under its lock).
    // A line: its own list, made when the first pipe shares it.
    std::shared_ptr<wokenList> m_woken;
    bool m_listed = false;
    std::atomic<bool>* m_rearm[2] = {nullptr, nullptr};
    std::atomic<bool> m_hurried{false};  // a line: a ring asked for a take now
    std::unique_ptr<groupMembers> m_members;  // a group only
};
