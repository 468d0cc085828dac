#include "server/signalPipe.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/stringUtil.h"

signalPipe::signalPipe() {
    m_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_fd < 0) throwRuntimeError(std::string("Could not create wake-up descriptor: ") + std::strerror(errno));
}

signalPipe::~signalPipe() {
    if (m_fd >= 0) ::close(m_fd);
}

void signalPipe::signal() {
    // exchange() makes exactly one of the racing writers do the system call.
    if (m_signalled.exchange(true)) return;
    const uint64_t one = 1;
    ssize_t r;
    do {
        r = ::write(m_fd, &one, sizeof one);
    } while (r < 0 && errno == EINTR);
    // A full counter (EAGAIN) still leaves the descriptor readable: nothing lost.
}

void signalPipe::clear() {
    // Flag first, then the counter: a signal() racing with us either finds the
    // flag clear and writes again, or wrote before our read and was consumed
    // together with the one we are clearing. An eventfd read empties the whole
    // counter, so a stray extra write can never leave it readable for good.
    m_signalled.store(false);
    uint64_t value;
    ssize_t r;
    do {
        r = ::read(m_fd, &value, sizeof value);
    } while (r < 0 && errno == EINTR);
}
