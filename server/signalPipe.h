#pragma once
// A listener's wake-up line. Writers signal it after every ring write; the
// listener waits for readFd() in its runner's select() and clears it before
// it reads the ring again. At most one wake-up is ever pending, however many
// writes happen meanwhile.
//
// It is one eventfd serving as both the read and the write descriptor,
// non-blocking and close-on-exec.

#include <atomic>

class signalPipe {
public:
    signalPipe();   // throws std::runtime_error when no descriptor can be had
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
    int readFd() const { return m_fd; }
    int writeFd() const { return m_fd; }

private:
    std::atomic<bool> m_signalled{false};
    int m_fd = -1;
};
