#pragma once
// The thread base every long-lived thread of the process derives from, and
// the set of signals that only the signal thread may receive.
//
// Invariant: every thread started here blocks the handled signals before its
// body runs, so a signal sent to the process always reaches the one thread
// that waits for it with sigwait.

#include <pthread.h>
#include <signal.h>

// SIGPIPE, SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGTSTP, SIGCHLD, SIGWINCH,
// SIGUSR1, SIGUSR2.
void fillHandledSignals(sigset_t* set);
// Blocks the handled signals in the calling thread; the pthread_sigmask result.
int blockSignals();

// The body of a thread.
class vthread_stub {
public:
    virtual int run() = 0;
    virtual ~vthread_stub() {}
};

class thread_CORE {
public:
    bool started() const { return m_started; }
    pthread_t handle() const { return m_thread; }

protected:
    bool m_started = false;
    pthread_t m_thread{};
};

// Start routine shared by every thread: blocks the handled signals, then runs
// the body; its result is the thread's exit value.
extern "C" void* threadEntry(void* stub);

template <class STUB>
class Tthread : public thread_CORE, public STUB {
public:
    Tthread() = default;
    Tthread(const Tthread&) = delete;
    Tthread& operator=(const Tthread&) = delete;

    // A derived class whose members the body uses must stop and join its
    // thread in its own destructor: by the time this one runs they are gone.
    ~Tthread() override { join(); }

    void start();
    // Waits for the body to return; nothing when not started.
    void join() {
        if (!m_started) return;
        pthread_join(m_thread, nullptr);
        m_started = false;
    }
};

void startThreadOrThrow(thread_CORE& core, pthread_t& handle, vthread_stub* body);

template <class STUB>
void Tthread<STUB>::start() {
    startThreadOrThrow(*this, m_thread, this);
    m_started = true;
}
