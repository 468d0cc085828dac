#pragma once
// A test peer on a free loopback port. Silent: it listens and never accepts,
// so connects complete and requests are never answered. Answering: a thread
// answers every request head it reads with one canned reply, keeping the
// connection open.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

class loopbackServer {
public:
    explicit loopbackServer(std::string reply = std::string(), bool answer = false) : reply_(std::move(reply)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener_, 16);
        socklen_t len = sizeof a;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        if (answer) thread_ = std::thread([this] { serve(); });
    }
    ~loopbackServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        ::close(listener_);
    }
    int port() const { return port_; }
    int accepted() const { return accepted_; }

private:
    // Every wait is a 50 ms poll, so the destructor's stop is seen quickly.
    bool readable(int fd) {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 50) > 0;
    }
    void serve() {
        while (!stop_) {
            if (!readable(listener_)) continue;
            const int c = ::accept(listener_, nullptr, nullptr);
            if (c < 0) continue;
            ++accepted_;
            std::string in;
            while (!stop_) {
                if (!readable(c)) continue;
                char buf[4096];
                const ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                in.append(buf, static_cast<size_t>(n));
                size_t end;
                while ((end = in.find("\r\n\r\n")) != std::string::npos) {
                    in.erase(0, end + 4);
                    ::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
                }
            }
            ::close(c);
        }
    }

    std::string reply_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::thread thread_;
};
