#pragma once
// A listener's wake-up line. Writers signal it after every ring write; the
// listener waits for readFd() in its runner's poll() and clears it before
// it reads the ring again. At most one wake-up is ever pending, however many
// writes happen meanwhile.
//
// It is one eventfd serving as both the read and the write descriptor,
// non-blocking and close-on-exec. On a network thread a listener shares its
// thread's line instead (shareThreadLine()): a ring write then costs one
// system call per thread rather than one per listener, and the thread's poll
// has one entry for all of its sleeping listeners. The thread clears the
// shared line before it slices its runnables, and every listener still keeps
// its own flag, so each one knows whether it was woken.

#include <atomic>

class signalPipe {
public:
    signalPipe();   // throws std::runtime_error when no descriptor can be had
    ~signalPipe();
    signalPipe(const signalPipe&) = delete;
    signalPipe& operator=(const signalPipe&) = delete;

    // Wake the owner; a no-op while a wake-up is already pending.
    void signal();
    // signal() in two steps, for waking many pipes at once: sets the flag
    // (an own descriptor is written at once) and returns the shared line that
    // still has to be signalled, or nullptr. Signalling the lines only after
    // every flag is set lets a thread find all of its woken listeners in one
    // pass.
    signalPipe* raise();
    // Consume the pending wake-up. Call before reading the ring, never after:
    // a write that lands between clear() and the read is then either seen by
    // the read or leaves the descriptor readable.
    void clear();

    bool signalled() const { return m_signalled.load(); }
    int readFd() const { return m_shared ? m_shared->m_fd : m_fd; }
    int writeFd() const { return readFd(); }

    // Shares the line the calling thread set up with setThreadLine(), if any.
    // Only the first call decides, so a listener calls it on every slice: its
    // first slice runs on its own thread before it registers with any ring.
    // The sharing lasts as long as the pipe.
    void shareThreadLine();
    bool shared() const { return m_shared != nullptr; }

    // For a network thread: the line its listeners share (nullptr: none). The
    // line must outlive every pipe that shares it.
    static void setThreadLine(signalPipe* line);
    // For that thread, before it slices its runnables: consumes the shared
    // wake-up. Signals that come later write again, so none is lost.
    void clearLine();

private:
    std::atomic<bool> m_signalled{false};
    int m_fd = -1;
    signalPipe* m_shared = nullptr;  // the thread's line, not owned
    bool m_lineDecided = false;
};
