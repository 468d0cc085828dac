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

headPhase::headPhase(int socket, time_t start) : m_socket(socket), m_start(start ? start : ::time(nullptr)) {
    std::lock_guard<std::mutex> hold(registryLock());
    registry().insert(this);
    m_active = true;
}

void headPhase::end() {
    if (!m_active) return;
    std::lock_guard<std::mutex> hold(registryLock());
    registry().erase(this);
    m_active = false;
}

void headPhase::restart(time_t start) {
    std::lock_guard<std::mutex> hold(registryLock());
    m_start = start;
}

void headPhase::checkDeadline(const uniString::utf8& logPrefix) const {
    if (!m_active) return;
    const int limit = limitSeconds();
    const time_t now = ::time(nullptr);
    if (limit <= 0 || now - m_start < limit) return;
    throw std::runtime_error(gOptions.microserverdebug()
                                 ? (logPrefix + "Head not complete " + stringUtil::tos(static_cast<long>(now - m_start)) +
                                    " seconds after its first byte")
                                       .toStdString()
                                 : std::string());
}

int headPhase::wait(int idleLeft) const {
    const int limit = limitSeconds();
    if (!m_active || limit <= 0) return idleLeft;
    const long left = static_cast<long>(limit) - static_cast<long>(::time(nullptr) - m_start);
    const int phaseLeft = left < 1 ? 1 : static_cast<int>(left);
    return idleLeft > 0 && idleLeft < phaseLeft ? idleLeft : phaseLeft;
}

bool headPhase::closeLongestWaiting() {
    std::lock_guard<std::mutex> hold(registryLock());
    headPhase* oldest = nullptr;
    for (headPhase* h : registry())
        if (!h->m_shutDown && h->m_socket >= 0 && (!oldest || h->m_start < oldest->m_start)) oldest = h;
    if (!oldest) return false;
    // The owner finds its peer gone at its next slice and closes the socket;
    // it cannot close it before this returns, as ending takes this lock.
    ::shutdown(oldest->m_socket, SHUT_RDWR);
    oldest->m_shutDown = true;
    return true;
}

size_t headPhase::activeCount() {
    std::lock_guard<std::mutex> hold(registryLock());
    return registry().size();
}
