/*
 * Tracks connections still in their head phase in a registry of pointers, so that the accept path
 * can shut down the one waiting longest. Construction registers an object and end() removes it,
 * both under the registry lock. The deadline functions work from the object's own start time and a
 * limit read from the options at each call.
 */
#include "server/headPhase.h"

#include <sys/socket.h>

#include <set>
#include <stdexcept>

#include "base/stringUtil.h"
#include "config/config.h"

namespace {

std::mutex& registryLock() {
    static std::mutex m;
    return m;
}
std::set<headPhase*>& registry() {
    static std::set<headPhase*> r;
    return r;
}

int limitSeconds() { return gOptions.getStreamAutoDumpTime(1); }

}  // namespace

headPhase::headPhase(int socket, long long start)
    : m_socket(socket), m_start(start ? start : monotonicMicroseconds()) {
    std::lock_guard<std::mutex> hold(registryLock());
    registry().insert(this);
    m_active = true;
}

void headPhase::end() {
    // Makes the destructor harmless after an explicit end().
    if (!m_active) return;
    std::lock_guard<std::mutex> hold(registryLock());
    registry().erase(this);
    m_active = false;
}

void headPhase::restart(long long start) {
    // The start time is read by closeLongestWaiting() from other threads, hence the lock.
    std::lock_guard<std::mutex> hold(registryLock());
    m_start.renew(start);
}

void headPhase::checkDeadline(const uniString::utf8& logPrefix, long long now) const {
    if (!m_active || !m_start.expired(limitSeconds(), now)) return;
    throw std::runtime_error(gOptions.microserverdebug()
                                 ? (logPrefix + "Head not complete " + stringUtil::tos(m_start.idleSeconds(now)) +
                                    " seconds after its first byte")
                                       .toStdString()
                                 : std::string());
}

bool headPhase::endsAsIdle(const idleTimer& idle, int idleLimitSeconds, long long now) const {
    // With an idle limit of 30 seconds, a last byte 29.2 seconds ago leaves 0.8 and counts as
    // idle. The test for a positive limit is needed because no limit also yields 0 left.
    return m_active && m_start.expired(limitSeconds(), now) && idleLimitSeconds > 0 &&
           idle.microsecondsLeft(idleLimitSeconds, now) <= 1000000;
}

long long headPhase::wait(long long idleLeft, long long now) const {
    const long long phaseLeft = m_active ? m_start.microsecondsLeft(limitSeconds(), now) : 0;
    // Zero means ended or unlimited, so the idle time alone decides.
    if (phaseLeft == 0) return idleLeft;
    return idleLeft > 0 && idleLeft < phaseLeft ? idleLeft : phaseLeft;
}

bool headPhase::closeLongestWaiting() {
    std::lock_guard<std::mutex> hold(registryLock());
    headPhase* oldest = nullptr;
    for (headPhase* h : registry())
        if (!h->m_shutDown && h->m_socket >= 0 && (!oldest || h->start() < oldest->start())) oldest = h;
    if (!oldest) return false;
    // The owner finds its peer gone at its next slice and closes the socket;
    // it cannot close it before this returns, as ending takes this lock.
    ::shutdown(oldest->m_socket, SHUT_RDWR);
    // Keeps the next call from choosing this connection again before its owner has ended it.
    oldest->m_shutDown = true;
    return true;
}

size_t headPhase::activeCount() {
    std::lock_guard<std::mutex> hold(registryLock());
    return registry().size();
}
