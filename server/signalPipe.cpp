#include "server/signalPipe.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/stringUtil.h"

namespace {
thread_local signalPipe* tThreadLine = nullptr;

void writeOne(int fd) {
    const uint64_t one = 1;
    ssize_t r;
    do {
        r = ::write(fd, &one, sizeof one);
    } while (r < 0 && errno == EINTR);
    // A full counter (EAGAIN) still leaves the descriptor readable: nothing lost.
}

void readAll(int fd) {
    uint64_t value;
    ssize_t r;
    do {
        r = ::read(fd, &value, sizeof value);
    } while (r < 0 && errno == EINTR);
}
}  // namespace

signalPipe::signalPipe() {
    m_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_fd < 0) throwRuntimeError(std::string("Could not create wake-up descriptor: ") + std::strerror(errno));
}

signalPipe::~signalPipe() {
    if (m_fd >= 0) ::close(m_fd);
}

void signalPipe::signal() {
    if (signalPipe* line = raise()) line->signal();
}

signalPipe* signalPipe::raise() {
    // exchange() makes exactly one of the racing writers do the system call.
    if (m_signalled.exchange(true)) return nullptr;
    // Our flag is set before the line is: the thread that clears the line and
    // then looks at our flag finds it set.
    if (m_shared) return m_shared;
    writeOne(m_fd);
    return nullptr;
}

void signalPipe::clear() {
    // Flag first, then the counter: a signal() racing with us either finds the
    // flag clear and writes again, or wrote before our read and was consumed
    // together with the one we are clearing. An eventfd read empties the whole
    // counter, so a stray extra write can never leave it readable for good.
    m_signalled.store(false);
    // A shared line belongs to the thread, which empties it once per pass.
    if (m_shared) return;
    readAll(m_fd);
}

void signalPipe::clearLine() {
    if (!m_signalled.load()) return;
    // Counter first, then the flag: a signal() before the flag drops found it
    // set and wrote nothing, but its listener's own flag is already set and
    // every listener is looked at after this; one after it writes again.
    readAll(m_fd);
    m_signalled.store(false);
}

void signalPipe::shareThreadLine() {
    if (m_lineDecided) return;
    m_lineDecided = true;
    if (tThreadLine && tThreadLine != this) m_shared = tThreadLine;
}

void signalPipe::setThreadLine(signalPipe* line) { tThreadLine = line; }
