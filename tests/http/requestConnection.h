#pragma once
// A request object on one end of a socket pair, the test playing the client.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "http/protocol_HTTPStyle.h"

namespace {

const char* const clientAddress = "10.9.8.7";

// A request object on one end of a socket pair; the test plays the client.
struct connection {
    std::unique_ptr<protocol_HTTPStyle> object;
    int peer = -1;
    int objectFd = -1;

    // received: what the sniffer read past the request line; rest comes
    // through the socket.
    connection(const std::string& requestLine, const std::string& rest, int portFlags,
               const char* address = clientAddress, const std::string& received = "") {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
        objectFd = fds[0];
        peer = fds[1];
        socketInput input;
        input.keep(reinterpret_cast<const uint8_t*>(received.data()), received.size());
        object = std::make_unique<protocol_HTTPStyle>(fds[0], "host-" + std::string(address), address, 4321,
                                                      requestLine, portFlags, requestLine.rfind("POST", 0) == 0, 0,
                                                      std::move(input));
        send(rest);
    }
    ~connection() {
        object.reset();
        if (peer >= 0) ::close(peer);
    }
    void send(const std::string& bytes) {
        if (!bytes.empty()) {
            EXPECT_EQ(::write(peer, bytes.data(), bytes.size()), ssize_t(bytes.size()));
        }
    }

    struct outcome {
        bool done = false;
        std::string error;  // the text thrown, when something was
        bool threw = false;
    };

    // Drives the object as a network thread would, for at most ms.
    outcome run(int ms = 3000) {
        outcome o;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        try {
            while (std::chrono::steady_clock::now() < until) {
                const runnable::timeSliceResult r = object->timeSlice();
                if (r.m_done) {
                    o.done = true;
                    return o;
                }
                if (r.m_runAgain) continue;
                std::vector<pollfd> p;
                for (int fd : r.m_readSet) p.push_back({fd, POLLIN, 0});
                for (int fd : r.m_writeSet) p.push_back({fd, POLLOUT, 0});
                int wait = 50;
                if (r.m_timeoutSeconds > 0 || r.m_timeoutMicroseconds > 0)
                    wait = std::min<int>(wait, r.m_timeoutSeconds * 1000 + r.m_timeoutMicroseconds / 1000 + 1);
                ::poll(p.data(), p.size(), wait);
            }
        } catch (const std::exception& e) {
            o.threw = true;
            o.error = e.what();
        }
        return o;
    }

    // Drives the object while it has something to do at once: false when it
    // waits for a socket that has nothing for it, though everything it needs
    // was sent.
    bool runWhileReady() {
        for (int i = 0; i < 10000; ++i) {
            const runnable::timeSliceResult r = object->timeSlice();
            if (r.m_done) return true;
            if (r.m_runAgain) continue;
            std::vector<pollfd> p;
            for (int fd : r.m_readSet) p.push_back({fd, POLLIN, 0});
            for (int fd : r.m_writeSet) p.push_back({fd, POLLOUT, 0});
            if (p.empty() || ::poll(p.data(), p.size(), 0) <= 0) return false;
        }
        return false;
    }

    // Everything the object sent until it closed (it is deleted first).
    std::string reply(int ms = 2000) {
        object.reset();
        std::string out;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        char buf[4096];
        while (std::chrono::steady_clock::now() < until) {
            pollfd p{peer, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const ssize_t n = ::read(peer, buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, size_t(n));
        }
        return out;
    }
};

}  // namespace
