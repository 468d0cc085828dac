/*
 * Starts POSIX threads through one shared entry function, which blocks a fixed set of signals
 * before the body runs and passes the body's int result on as the exit pointer.
 */
#include "base/thread.h"

#include <cstdint>
#include <stdexcept>

void fillHandledSignals(sigset_t* set) {
    static const int kHandled[] = {SIGPIPE, SIGTERM, SIGHUP,  SIGINT,  SIGQUIT,
                                   SIGTSTP, SIGCHLD, SIGWINCH, SIGUSR1, SIGUSR2};
    sigemptyset(set);
    for (int s : kHandled) sigaddset(set, s);
}

int blockSignals() {
    sigset_t set;
    fillHandledSignals(&set);
    return pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

extern "C" void* threadEntry(void* stub) {
    blockSignals();
    // The void* was made from a vthread_stub*, so it must be cast back to exactly that type.
    const int rc = static_cast<vthread_stub*>(stub)->run();
    return reinterpret_cast<void*>(static_cast<intptr_t>(rc));
}

void startThreadOrThrow(thread_CORE& core, pthread_t& handle, vthread_stub* body) {
    if (core.started()) throw std::runtime_error("thread::start() - Already exists");
    if (pthread_create(&handle, nullptr, threadEntry, body) != 0)
        throw std::runtime_error("thread::start() - Could not start thread");
}
