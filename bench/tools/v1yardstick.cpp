// The yardstick for the v1 listener benchmark: the least a server can do to
// pass one v1 stream on. One thread, one epoll set, one shared buffer of the
// framed output (audio with a one-byte metadata block every 8192 bytes); it
// takes the source on P + 1 and listeners on P, and sends every listener the
// same bytes from that buffer. Measured by v1load exactly like the server.
//
//   v1yardstick --port P [--seconds S]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

constexpr unsigned metaint = 8192;
constexpr size_t ringSize = 1u << 20;  // a power of two
constexpr const char* head = "ICY 200 OK\r\nicy-name:Yardstick\r\ncontent-type:audio/mpeg\r\nicy-metaint:8192\r\n\r\n";

struct client {
    int fd = -1;
    bool source = false;
    bool headSeen = false;  // the request (or the source's headers) ended
    bool replied = false;   // the source's password line was answered
    bool blocked = false;   // its socket was full: wait for EPOLLOUT
    std::string in;
    std::string pendingHead;
    uint64_t pos = 0;  // next byte of the output to send
};

uint8_t ring[ringSize];
uint64_t outEnd = 0;         // bytes ever put into the output
uint64_t lastBoundary = 0;   // output position just after the newest block
unsigned audioSinceBlock = 0;

void append(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n;) {
        const size_t take = std::min<size_t>(n - i, metaint - audioSinceBlock);
        for (size_t k = 0; k < take; ++k) ring[(outEnd + k) & (ringSize - 1)] = p[i + k];
        outEnd += take;
        i += take;
        audioSinceBlock += static_cast<unsigned>(take);
        if (audioSinceBlock == metaint) {
            ring[outEnd & (ringSize - 1)] = 0;
            ++outEnd;
            lastBoundary = outEnd;
            audioSinceBlock = 0;
        }
    }
}

int listenOn(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4096) != 0) {
        std::perror("listen");
        std::exit(1);
    }
    return fd;
}

// Sends what the client is owed; false when it went away.
bool pump(client& c) {
    if (!c.pendingHead.empty()) {
        const ssize_t n = ::send(c.fd, c.pendingHead.data(), c.pendingHead.size(), MSG_NOSIGNAL);
        if (n < 0) return (c.blocked = errno == EAGAIN);
        c.pendingHead.erase(0, static_cast<size_t>(n));
        if (!c.pendingHead.empty()) return true;
    }
    while (c.pos < outEnd) {
        if (outEnd - c.pos > ringSize) c.pos = lastBoundary;  // lapped
        const size_t offset = c.pos & (ringSize - 1);
        const size_t len = std::min<uint64_t>(outEnd - c.pos, ringSize - offset);
        const ssize_t n = ::send(c.fd, ring + offset, len, MSG_NOSIGNAL);
        if (n < 0) return (c.blocked = errno == EAGAIN);
        c.pos += static_cast<uint64_t>(n);
        if (static_cast<size_t>(n) < len) return (c.blocked = true);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int port = 8000, seconds = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--port")) port = std::atoi(argv[i + 1]);
        if (!std::strcmp(argv[i], "--seconds")) seconds = std::atoi(argv[i + 1]);
    }
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);

    const int listeners = listenOn(port);
    const int sources = listenOn(port + 1);
    const int ep = epoll_create1(0);
    std::vector<client*> byFd;
    auto watch = [&](int fd, uint32_t events) {
        epoll_event e{};
        e.events = events;
        e.data.fd = fd;
        epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e);
    };
    watch(listeners, EPOLLIN);
    watch(sources, EPOLLIN);
    std::vector<client*> streaming;
    const time_t until = seconds ? ::time(nullptr) + seconds : 0;
    std::vector<uint8_t> buf(65536);

    while (!until || ::time(nullptr) < until) {
        epoll_event evs[1024];
        const int n = epoll_wait(ep, evs, 1024, 1000);
        for (int i = 0; i < n; ++i) {
            const int fd = evs[i].data.fd;
            if (fd == listeners || fd == sources) {
                for (;;) {
                    const int s = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK);
                    if (s < 0) break;
                    if (static_cast<size_t>(s) >= byFd.size()) byFd.resize(s + 1, nullptr);
                    byFd[s] = new client;
                    byFd[s]->fd = s;
                    byFd[s]->source = fd == sources;
                    watch(s, EPOLLIN | EPOLLOUT | EPOLLET);
                }
                continue;
            }
            client* c = static_cast<size_t>(fd) < byFd.size() ? byFd[fd] : nullptr;
            if (!c) continue;
            bool alive = true;
            if (evs[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
                for (;;) {
                    const ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
                    if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) {
                        alive = false;
                        break;
                    }
                    if (r < 0) break;
                    if (c->source && c->headSeen) {
                        append(buf.data(), static_cast<size_t>(r));
                        continue;
                    }
                    c->in.append(reinterpret_cast<char*>(buf.data()), static_cast<size_t>(r));
                    if (c->source) {
                        // Password line (any password), then headers up to a blank line.
                        const size_t eol = c->in.find('\n');
                        if (!c->replied && eol != std::string::npos) {
                            c->replied = true;
                            c->in.erase(0, eol + 1);
                            ::send(fd, "OK2\r\nicy-caps:11\r\n\r\n", 20, MSG_NOSIGNAL);
                        }
                        if (!c->replied) continue;
                        const size_t end = c->in.find("\r\n\r\n");
                        if (end != std::string::npos) {
                            c->headSeen = true;
                            append(reinterpret_cast<const uint8_t*>(c->in.data()) + end + 4, c->in.size() - end - 4);
                            c->in.clear();
                        }
                    } else if (!c->headSeen && c->in.find("\r\n\r\n") != std::string::npos) {
                        c->headSeen = true;
                        c->pendingHead = head;
                        c->pos = lastBoundary;
                        streaming.push_back(c);
                        alive = pump(*c);
                    }
                }
            }
            if (alive && (evs[i].events & EPOLLOUT) && !c->source && c->headSeen) {
                c->blocked = false;
                alive = pump(*c);
            }
            if (!alive) {
                ::close(fd);
                byFd[fd] = nullptr;
                for (auto& s : streaming)
                    if (s == c) s = nullptr;
                delete c;
            }
        }
        // New audio goes out to everyone at once.
        for (auto& s : streaming) {
            if (!s || s->blocked) continue;
            if (s->pos < outEnd && !pump(*s)) {
                ::close(s->fd);
                byFd[s->fd] = nullptr;
                delete s;
                s = nullptr;
            }
        }
    }
    return 0;
}
