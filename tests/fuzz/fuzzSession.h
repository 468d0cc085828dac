#pragma once
// One connection object on one end of a socket pair, driven slice by slice
// as a network thread would; the harness plays the peer on the other end.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "base/socketOps.h"
#include "config/config.h"
#include "fuzzInput.h"
#include "server/runnable.h"

namespace fuzzInput {

// The settings a source connection under test runs with: the password it
// logs in with, and a small fixed ring, so that each input's stream is cheap
// to make and to drop.
inline void sourceOptions(const char* password) {
    gOptions.clearAll();
    gOptions.password_assign(0, password);
    gOptions.buffertype_assign(0, "0");
    gOptions.fixedbuffersize_assign(0, "65536");
}

class session {
public:
    // make: the connection object for the given socket, which it owns.
    explicit session(const std::function<runnable*(int)>& make) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
        socketOps::setNonblockTHROW(fds[0], true);
        socketOps::setNonblockTHROW(fds[1], true);
        m_peer = fds[1];
        m_connection = make(fds[0]);
    }
    ~session() {
        delete m_connection;
        ::close(m_peer);
    }
    session(const session&) = delete;
    session& operator=(const session&) = delete;

    bool ended() const { return m_connection == nullptr; }
    static constexpr size_t maxKeptReplies = 1 << 20;
    // What the connection sent; only the first maxKeptReplies bytes when
    // repliesCut().
    const std::vector<uint8_t>& replies() const { return m_replies; }
    bool repliesCut() const { return m_cut; }
    void clearReplies() { m_replies.clear(); }

    // Runs the connection until it waits for the peer or ends. One that
    // keeps asking to run without the peer doing anything has lost its way.
    void run() {
        for (int slices = 0; m_connection; ++slices) {
            if (slices > 200000) {
                std::fprintf(stderr, "the connection ran 200000 slices without waiting\n");
                std::abort();
            }
            runnable::timeSliceResult r;
            bool threw = true;  // a throw ends the connection, as in the runner
            asConnectionWould([&] {
                r = m_connection->timeSlice();
                threw = false;
            });
            if (threw || r.m_done) {
                delete m_connection;
                m_connection = nullptr;
                return;
            }
            drain();
            if (r.m_runAgain) continue;
            std::vector<pollfd> p;
            for (int fd : r.m_readSet) p.push_back({fd, POLLIN, 0});
            for (int fd : r.m_writeSet) p.push_back({fd, POLLOUT, 0});
            if (p.empty()) {
                // Only a timer (a refusal held back): wait it out, briefly.
                // A log-in held for its address's turn (after the wrong
                // passwords of earlier inputs) ends by the server's clock
                // within the throttle's longest hold, not by the peer.
                // A time-out of nothing asks for no limit; one of less than
                // a millisecond is still a wait (rounded up).
                const long us = r.m_timeoutSeconds * 1000000L + r.m_timeoutMicroseconds;
                const long ms = (us + 999) / 1000;
                m_heldForTurn = ms > 2000 && ms <= heldForTurnMs;
                if (us <= 0 || ms > 2000) return;
                ::poll(nullptr, 0, static_cast<int>(ms));
                continue;
            }
            if (::poll(p.data(), p.size(), 0) == 0) return;  // waiting for the peer
        }
    }

    void send(const uint8_t* p, size_t n) {
        while (n && m_connection) {
            const ssize_t sent = ::send(m_peer, p, n, MSG_NOSIGNAL);
            if (sent <= 0) {
                run();  // the socket is full: the connection reads (or goes)
                continue;
            }
            p += sent;
            n -= static_cast<size_t>(sent);
        }
    }
    void send(const std::vector<uint8_t>& b) { send(b.data(), b.size()); }
    void send(const std::string& s) { send(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

    // The peer sends nothing more; the connection must then end.
    void hangUpAndFinish() {
        ::shutdown(m_peer, SHUT_WR);
        run();
        if (m_connection && m_heldForTurn) {
            delete m_connection;
            m_connection = nullptr;
        }
        if (m_connection) {
            std::fprintf(stderr, "the connection did not end when its peer went away\n");
            std::abort();
        }
    }

private:
    void drain() {
        uint8_t buf[65536];
        ssize_t n;
        while ((n = ::recv(m_peer, buf, sizeof buf, 0)) > 0) {
            if (m_replies.size() + static_cast<size_t>(n) <= maxKeptReplies)
                m_replies.insert(m_replies.end(), buf, buf + n);
            else
                m_cut = true;
        }
    }

    runnable* m_connection = nullptr;
    int m_peer = -1;
    std::vector<uint8_t> m_replies;
    bool m_cut = false;
    // The longest a log-in's answer is held (loginThrottle::longestHold and
    // its second), in milliseconds.
    static constexpr long heldForTurnMs = 11000;
    bool m_heldForTurn = false;
};

}  // namespace fuzzInput
