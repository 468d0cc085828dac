#pragma once
// What every listener connection shares with the listener statistics: the
// kicked flag, set from any thread, read by the listener on its own thread,
// and the listener's unique ID.

#include <atomic>
#include <cstddef>

#include "server/signalPipe.h"

class clientProtocol {
public:
    clientProtocol() : m_uid(nextUid()) {}
    virtual ~clientProtocol() = default;
    clientProtocol(const clientProtocol&) = delete;
    clientProtocol& operator=(const clientProtocol&) = delete;

    // A sleeping listener is woken by its kick: it need not wait for its
    // next time-out to notice.
    void kick() {
        m_kicked.store(true, std::memory_order_release);
        if (signalPipe* p = m_kickWake.load(std::memory_order_acquire)) p->signal();
    }
    bool kicked() const { return m_kicked.load(std::memory_order_acquire); }

    // Only grows, so an ID is never given to two listeners in one run (an
    // object address would be reused as soon as a listener goes).
    size_t uid() const { return m_uid; }

protected:
    // The listener's wake-up, set before it joins the statistics (whose lock
    // every kicker holds) and alive as long as the listener is listed there.
    void wakeOnKick(signalPipe* pipe) { m_kickWake.store(pipe, std::memory_order_release); }

private:
    static size_t nextUid() {
        static std::atomic<size_t> counter{0};
        return ++counter;
    }

    std::atomic<bool> m_kicked{false};
    std::atomic<signalPipe*> m_kickWake{nullptr};
    const size_t m_uid;
};
