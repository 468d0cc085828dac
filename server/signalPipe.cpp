#include "server/signalPipe.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/stringUtil.h"

namespace {
thread_local signalPipe* tThreadLine = nullptr;
thread_local runnable* tSlicing = nullptr;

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

signalPipe::signalPipe(descriptor d) {
    // On a network thread the pipe will share that thread's line: making a
    // descriptor here would double what a listener holds.
    if (d == ownDescriptor || !tThreadLine) makeDescriptor();
}

signalPipe::~signalPipe() {
    // Nobody raises us any more (we left every ring and every kicker first),
    // but the thread may not have taken us off its woken list yet.
    if (m_shared && m_woken) {
        std::lock_guard<std::mutex> g(m_woken->lock);
        if (m_listed) {
            auto& w = m_woken->pipes;
            w.erase(std::remove(w.begin(), w.end(), this), w.end());
        }
    }
    if (m_fd >= 0) ::close(m_fd);
}

void signalPipe::makeDescriptor() {
    m_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_fd < 0) throwRuntimeError(std::string("Could not create wake-up descriptor: ") + std::strerror(errno));
}

void signalPipe::signal() {
    // exchange() makes exactly one of the racing writers do the work.
    if (m_signalled.exchange(true)) return;
    if (m_shared) {
        // Our flag and the woken list are set before the line is: the thread
        // that clears the line and then takes the list finds us on it.
        {
            std::lock_guard<std::mutex> g(m_woken->lock);
            if (!m_listed) {
                m_listed = true;
                m_woken->pipes.push_back(this);
            }
        }
        m_shared->signal();
        return;
    }
    if (m_fd >= 0) writeOne(m_fd);
}

void signalPipe::takeWoken(std::vector<signalPipe*>& out) {
    out.clear();
    // The signal first, then the list: a pipe listed after our take finds
    // the signal clear and writes again; one listed before is taken here.
    m_signalled.store(false);
    if (!m_woken) return;
    std::lock_guard<std::mutex> g(m_woken->lock);
    std::vector<signalPipe*>& taken = m_woken->taking;
    taken.swap(m_woken->pipes);
    // Still under the lock: a raise after it lists the pipe again, and a ring
    // dropping a group we are expanding waits for us.
    for (signalPipe* p : taken) {
        p->m_listed = false;
        if (!p->m_members) {
            out.push_back(p);
            continue;
        }
        // Before any member reads the ring: a write after this raises the
        // group again, and measures what its members left unsent from here.
        p->m_members->wokenAt.store(p->m_members->writePos->load(std::memory_order_acquire),
                                    std::memory_order_relaxed);
        p->clear();
        std::lock_guard<std::mutex> m(p->m_members->lock);
        for (signalPipe* member : p->m_members->pipes)
            if (!member->m_signalled.exchange(true)) out.push_back(member);
    }
    taken.clear();
}

std::unique_ptr<signalPipe> signalPipe::makeGroup(signalPipe* line, const std::atomic<uint32_t>* writePos) {
    return std::unique_ptr<signalPipe>(new signalPipe(groupTag{}, line, writePos));
}

signalPipe::signalPipe(groupTag, signalPipe* line, const std::atomic<uint32_t>* writePos)
    : m_shared(line), m_lineDecided(true) {
    m_members = std::make_unique<groupMembers>();
    m_members->writePos = writePos;
    m_members->wokenAt.store(writePos->load());
    // Made by the ring for a member already sharing the line, so the line
    // has its list by now.
    m_woken = line->m_woken;
}

void signalPipe::addMember(signalPipe* p) {
    std::lock_guard<std::mutex> g(m_members->lock);
    auto& v = m_members->pipes;
    const auto at = std::lower_bound(v.begin(), v.end(), p);
    if (at == v.end() || *at != p) v.insert(at, p);
}

bool signalPipe::removeMember(signalPipe* p) {
    std::lock_guard<std::mutex> g(m_members->lock);
    auto& v = m_members->pipes;
    const auto at = std::lower_bound(v.begin(), v.end(), p);
    if (at == v.end() || *at != p) return false;
    v.erase(at);
    return true;
}

bool signalPipe::hasMember(signalPipe* p) const {
    std::lock_guard<std::mutex> g(m_members->lock);
    return std::binary_search(m_members->pipes.begin(), m_members->pipes.end(), p);
}

size_t signalPipe::memberCount() const {
    std::lock_guard<std::mutex> g(m_members->lock);
    return m_members->pipes.size();
}

void signalPipe::clear() {
    // Flag first, then the counter: a signal() racing with us either finds the
    // flag clear and writes again, or wrote before our read and was consumed
    // together with the one we are clearing. An eventfd read empties the whole
    // counter, so a stray extra write can never leave it readable for good.
    m_signalled.store(false);
    // Then the rings' re-arm flags, and a full fence before the caller reads
    // the ring: either the next writer sees a flag raised and wakes us, or
    // our read sees its bytes.
    for (std::atomic<bool>* f : m_rearm)
        if (f && !f->load(std::memory_order_relaxed)) f->store(true);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    // A shared line belongs to the thread, which empties it itself.
    if (m_shared || m_fd < 0) return;
    readAll(m_fd);
}

void signalPipe::watchRearm(std::atomic<bool>* flag) {
    for (std::atomic<bool>* f : m_rearm)
        if (f == flag) return;
    for (std::atomic<bool>*& f : m_rearm)
        if (!f) {
            f = flag;
            return;
        }
    // A listener waits on one ring; a third one would miss our re-arming.
    assert(!"a pipe watched by more than two rings");
}

void signalPipe::unwatchRearm(std::atomic<bool>* flag) {
    for (std::atomic<bool>*& f : m_rearm)
        if (f == flag) f = nullptr;
}

bool signalPipe::consumeLine() {
    // Counter first, then the hurry flag: a hurry after the read writes
    // again, so the thread hears of it at its next look if not at this one.
    readAll(m_fd);
    return m_hurried.exchange(false);
}

void signalPipe::hurry() {
    signalPipe* line = m_shared;
    if (!line || line->m_hurried.exchange(true)) return;
    // Whether or not the line is signalled: its thread may be waiting for
    // its tick with the signal already consumed.
    writeOne(line->m_fd);
}

void signalPipe::shareThreadLine() {
    if (m_lineDecided) return;
    m_lineDecided = true;
    if (tThreadLine && tThreadLine != this) {
        m_shared = tThreadLine;
        m_owner = tSlicing;
        // The line's thread is the one running here: nobody races us.
        if (!m_shared->m_woken) m_shared->m_woken = std::make_shared<wokenList>();
        m_woken = m_shared->m_woken;
        // Made before the pipe came to this thread; nobody waits on it yet.
        if (m_fd >= 0) {
            ::close(m_fd);
            m_fd = -1;
        }
        return;
    }
    if (m_fd < 0) makeDescriptor();
}

void signalPipe::setThreadLine(signalPipe* line) { tThreadLine = line; }

void signalPipe::setSlicing(runnable* r) { tSlicing = r; }
