// The yardstick for the listener benchmark: the least a server can do to
// pass streams on. One thread, one epoll set, one shared buffer of the framed
// output per stream, sent to every listener of that stream: v1 (audio with a
// one-byte metadata block every 8192 bytes) or, for a request whose agent
// names Tessaron, v2 frames. It takes sources on P + 1 (the n-th source to
// finish its headers feeds stream n) and listeners on P (/stream/N/ picks
// stream N, anything else stream 1). Measured by v1load exactly like the
// server.
//
//   v1yardstick --port P [--seconds S] [--tick MS]
//
// With --tick, listeners that are caught up are sent what came in on a tick
// of MS milliseconds instead of at every source write (a new listener still
// gets its head and burst at once), to compare with a server that gathers
// its sends on the same cadence.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr unsigned metaint = 8192;
constexpr size_t ringSize = 1u << 20;  // a power of two
constexpr unsigned maxPayload = 16377;
constexpr const char* v1Head = "ICY 200 OK\r\nicy-name:Yardstick\r\ncontent-type:audio/mpeg\r\nicy-metaint:8192\r\n\r\n";
constexpr const char* v2Head = "HTTP/1.0 200 OK\r\ncontent-type:misc/ultravox\r\n\r\n";

// One framed output of one stream.
struct output {
    std::unique_ptr<uint8_t[]> ring{new uint8_t[ringSize]};
    uint64_t end = 0;           // bytes ever put in
    uint64_t lastBoundary = 0;  // where a listener may join: after a block, or a frame start
    unsigned audioSinceBlock = 0;

    void put(uint8_t b) { ring[end++ & (ringSize - 1)] = b; }

    void appendV1(const uint8_t* p, size_t n) {
        for (size_t i = 0; i < n;) {
            const size_t take = std::min<size_t>(n - i, metaint - audioSinceBlock);
            for (size_t k = 0; k < take; ++k) put(p[i + k]);
            i += take;
            audioSinceBlock += static_cast<unsigned>(take);
            if (audioSinceBlock == metaint) {
                put(0);
                lastBoundary = end;
                audioSinceBlock = 0;
            }
        }
    }

    void appendV2(const uint8_t* p, size_t n) {
        while (n > 0) {
            const unsigned len = static_cast<unsigned>(std::min<size_t>(n, maxPayload));
            lastBoundary = end;
            const uint8_t head[6] = {0x5A, 0, 0x70, 0, uint8_t(len >> 8), uint8_t(len)};
            for (uint8_t b : head) put(b);
            for (unsigned k = 0; k < len; ++k) put(p[k]);
            put(0);
            p += len;
            n -= len;
        }
    }
};

struct stream {
    output v1, v2;
};

struct client {
    int fd = -1;
    bool source = false;
    bool headSeen = false;  // the request (or the source's headers) ended
    bool replied = false;   // the source's password line was answered
    bool blocked = false;   // its socket was full: wait for EPOLLOUT
    std::string in;
    std::string pendingHead;
    stream* feeds = nullptr;  // a source's stream
    output* out = nullptr;    // a listener's output
    uint64_t pos = 0;         // next byte of the output to send
};

std::vector<std::unique_ptr<stream>> streams;

stream& streamNumber(size_t n) {
    while (streams.size() < n) streams.push_back(std::make_unique<stream>());
    return *streams[n - 1];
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
    output& o = *c.out;
    while (c.pos < o.end) {
        if (o.end - c.pos > ringSize) c.pos = o.lastBoundary;  // lapped
        const size_t offset = c.pos & (ringSize - 1);
        const size_t len = std::min<uint64_t>(o.end - c.pos, ringSize - offset);
        const ssize_t n = ::send(c.fd, o.ring.get() + offset, len, MSG_NOSIGNAL);
        if (n < 0) return (c.blocked = errno == EAGAIN);
        c.pos += static_cast<uint64_t>(n);
        if (static_cast<size_t>(n) < len) return (c.blocked = true);
    }
    return true;
}

size_t streamOfRequest(const std::string& request) {
    const size_t at = request.find("/stream/");
    if (at == std::string::npos || at > request.find('\n')) return 1;
    const long n = std::atol(request.c_str() + at + 8);
    return n > 0 && n < 100000 ? static_cast<size_t>(n) : 1;
}

long long nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

int main(int argc, char** argv) {
    int port = 8000, seconds = 0, tick = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--port")) port = std::atoi(argv[i + 1]);
        if (!std::strcmp(argv[i], "--seconds")) seconds = std::atoi(argv[i + 1]);
        if (!std::strcmp(argv[i], "--tick")) tick = std::atoi(argv[i + 1]);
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
    size_t sourceCount = 0;
    const time_t until = seconds ? ::time(nullptr) + seconds : 0;
    std::vector<uint8_t> buf(65536);
    long long nextTick = nowMs() + tick;
    bool fresh = false;  // a source wrote since the listeners were last sent to

    while (!until || ::time(nullptr) < until) {
        epoll_event evs[1024];
        int wait = 1000;
        if (tick > 0) wait = static_cast<int>(std::max<long long>(0, nextTick - nowMs()));
        const int n = epoll_wait(ep, evs, 1024, wait);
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
                        c->feeds->v1.appendV1(buf.data(), static_cast<size_t>(r));
                        c->feeds->v2.appendV2(buf.data(), static_cast<size_t>(r));
                        fresh = true;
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
                            c->feeds = &streamNumber(++sourceCount);
                            const auto* rest = reinterpret_cast<const uint8_t*>(c->in.data()) + end + 4;
                            c->feeds->v1.appendV1(rest, c->in.size() - end - 4);
                            c->feeds->v2.appendV2(rest, c->in.size() - end - 4);
                            c->in.clear();
                        }
                    } else if (!c->headSeen && c->in.find("\r\n\r\n") != std::string::npos) {
                        c->headSeen = true;
                        const bool v2 = c->in.find("Tessaron") != std::string::npos;
                        stream& s = streamNumber(streamOfRequest(c->in));
                        c->out = v2 ? &s.v2 : &s.v1;
                        c->pendingHead = v2 ? v2Head : v1Head;
                        c->pos = c->out->lastBoundary;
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
        if (tick > 0) {
            if (nowMs() < nextTick) continue;
            nextTick += tick;
            if (nextTick < nowMs()) nextTick = nowMs() + tick;
        }
        if (!fresh) continue;
        fresh = false;
        // New audio goes out to everyone at once.
        for (auto& s : streaming) {
            if (!s || s->blocked) continue;
            if (s->pos < s->out->end && !pump(*s)) {
                ::close(s->fd);
                byFd[s->fd] = nullptr;
                delete s;
                s = nullptr;
            }
        }
    }
    return 0;
}
