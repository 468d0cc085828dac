// The yardstick for the listener benchmark: the least a server can do to
// pass streams on. One epoll set, one shared buffer of the framed output per
// stream, sent to every listener of that stream: v1 (audio with a one-byte
// metadata block every 8192 bytes) or, for a request whose agent names
// Tessaron, v2 frames. It takes sources on P + 1 (the n-th source to finish
// its headers feeds stream n) and listeners on P (/stream/N/ picks stream N,
// anything else stream 1). Measured by v1load exactly like the server.
//
//   v1yardstick --port P [--seconds S] [--tick MS] [--threads N] [--fill K]
//
// With --tick, listeners that are caught up are sent what came in on a tick
// of MS milliseconds instead of at every source write (a new listener still
// gets its head and burst at once), to compare with a server that gathers
// its sends on the same cadence.
//
// With --threads N above 1, the first thread still accepts, reads the
// sources and requests and writes the outputs (their only writer), and
// hands each listener, once its request is in, to one of N sending threads
// in turn; each has its own epoll set and its own tick and sends from the
// shared outputs as one thread would. One thread saturates near 16,000
// listeners and then merges writes, which would make it no floor. With
// --fill K the first K listeners go to the first sending thread, the next K
// to the second and so on (the last takes the rest), which is how the
// server groups a stream's listeners on its threads; the cost of a send on
// loopback depends on how sends fall in time against the receiving
// threads, so the floor groups them as the server does.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr unsigned metaint = 8192;
constexpr size_t ringSize = 1u << 20;  // a power of two
constexpr unsigned maxPayload = 16377;
constexpr const char* v1Head = "ICY 200 OK\r\nicy-name:Yardstick\r\ncontent-type:audio/mpeg\r\nicy-metaint:8192\r\n\r\n";
constexpr const char* v2Head = "HTTP/1.0 200 OK\r\ncontent-type:misc/ultravox\r\n\r\n";

// How far behind the writer a reader on another thread may be before it
// counts as lapped: the writer goes on while a send reads the ring, so the
// bytes a send reads must stay clear of those being rewritten. A 100 ms tick
// brings a few KiB (v2 frames of one-byte writes: some 11 KiB), far below
// this. With one thread nothing writes during a send and the whole ring is
// usable.
size_t lapMargin = 0;

// One framed output of one stream. One thread writes it; senders on other
// threads read up to `end` and join at `lastBoundary`, both published after
// the bytes below them are in place.
struct output {
    std::unique_ptr<uint8_t[]> ring{new uint8_t[ringSize]};
    std::atomic<uint64_t> end{0};           // bytes ever put in
    std::atomic<uint64_t> lastBoundary{0};  // where a listener may join: after a block, or a frame start
    // the writer's own copies
    uint64_t putEnd = 0;
    uint64_t putBoundary = 0;
    unsigned audioSinceBlock = 0;

    void put(uint8_t b) { ring[putEnd++ & (ringSize - 1)] = b; }

    void publish() {
        end.store(putEnd, std::memory_order_release);
        lastBoundary.store(putBoundary, std::memory_order_release);
    }

    void appendV1(const uint8_t* p, size_t n) {
        for (size_t i = 0; i < n;) {
            const size_t take = std::min<size_t>(n - i, metaint - audioSinceBlock);
            for (size_t k = 0; k < take; ++k) put(p[i + k]);
            i += take;
            audioSinceBlock += static_cast<unsigned>(take);
            if (audioSinceBlock == metaint) {
                put(0);
                putBoundary = putEnd;
                audioSinceBlock = 0;
            }
        }
        publish();
    }

    void appendV2(const uint8_t* p, size_t n) {
        while (n > 0) {
            const unsigned len = static_cast<unsigned>(std::min<size_t>(n, maxPayload));
            putBoundary = putEnd;
            const uint8_t head[6] = {0x5A, 0, 0x70, 0, uint8_t(len >> 8), uint8_t(len)};
            for (uint8_t b : head) put(b);
            for (unsigned k = 0; k < len; ++k) put(p[k]);
            put(0);
            p += len;
            n -= len;
        }
        publish();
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

// Only the first thread touches these.
std::vector<std::unique_ptr<stream>> streams;
std::vector<client*> byFd;

// Source reads so far: a sender passes over its listeners when it grew.
std::atomic<uint64_t> gWrites{0};
std::atomic<bool> gStop{false};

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

void watch(int ep, int fd, uint32_t events) {
    epoll_event e{};
    e.events = events;
    e.data.fd = fd;
    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e);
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
    for (uint64_t end = o.end.load(std::memory_order_acquire); c.pos < end;) {
        if (end - c.pos > ringSize - lapMargin) {  // lapped
            c.pos = o.lastBoundary.load(std::memory_order_acquire);
            end = o.end.load(std::memory_order_acquire);
            continue;
        }
        const size_t offset = c.pos & (ringSize - 1);
        const size_t len = std::min<uint64_t>(end - c.pos, ringSize - offset);
        const ssize_t n = ::send(c.fd, o.ring.get() + offset, len, MSG_NOSIGNAL);
        if (n < 0) return (c.blocked = errno == EAGAIN);
        c.pos += static_cast<uint64_t>(n);
        if (static_cast<size_t>(n) < len) return (c.blocked = true);
    }
    return true;
}

long long nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The listeners one thread sends to, on its own epoll set and tick.
struct sender {
    int ep = -1;
    int tick = 0;
    bool first = false;  // the first thread's own: byFd knows its clients
    std::vector<client*> streaming;
    long long nextTick = 0;
    uint64_t writesSeen = 0;
    // Listeners handed over by the first thread, and the eventfd that says
    // so (at tick 0 it also says a source wrote).
    int wake = -1;
    std::mutex handedLock;
    std::vector<client*> handed;
    std::thread thread;

    // Freed after the round, so a later event of the same round finds it closed.
    std::vector<client*> dropped;

    void drop(client* c) {
        if (first) byFd[c->fd] = nullptr;
        ::close(c->fd);
        c->fd = -1;
        for (auto& s : streaming)
            if (s == c) s = nullptr;
        dropped.push_back(c);
    }

    void reap() {
        for (client* c : dropped) delete c;
        dropped.clear();
    }

    void start(client* c) {
        streaming.push_back(c);
        if (!pump(*c)) drop(c);
    }

    // After a round of events: on the tick (or at once without one), new
    // audio goes out to everyone caught up.
    void pass() {
        if (tick > 0) {
            if (nowMs() < nextTick) return;
            nextTick += tick;
            if (nextTick < nowMs()) nextTick = nowMs() + tick;
        }
        const uint64_t writes = gWrites.load(std::memory_order_acquire);
        if (writes == writesSeen) return;
        writesSeen = writes;
        for (auto& s : streaming) {
            if (!s || s->blocked) continue;
            if (s->pos < s->out->end.load(std::memory_order_acquire) && !pump(*s)) drop(s);
        }
    }

    int waitMs() const { return tick > 0 ? static_cast<int>(std::max<long long>(0, nextTick - nowMs())) : 1000; }

    // A sending thread of its own (--threads above 1).
    void run() {
        std::vector<uint8_t> buf(4096);
        while (!gStop.load(std::memory_order_relaxed)) {
            epoll_event evs[1024];
            const int n = epoll_wait(ep, evs, 1024, waitMs());
            for (int i = 0; i < n; ++i) {
                if (evs[i].data.ptr == nullptr) {
                    uint64_t count;
                    if (::read(wake, &count, sizeof count) < 0) continue;
                    std::vector<client*> fresh;
                    {
                        std::lock_guard<std::mutex> hold(handedLock);
                        fresh.swap(handed);
                    }
                    for (client* c : fresh) {
                        epoll_event e{};
                        e.events = EPOLLIN | EPOLLOUT | EPOLLET;
                        e.data.ptr = c;
                        epoll_ctl(ep, EPOLL_CTL_ADD, c->fd, &e);
                        start(c);
                    }
                    continue;
                }
                client* c = static_cast<client*>(evs[i].data.ptr);
                if (c->fd < 0) continue;
                bool alive = true;
                if (evs[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
                    for (;;) {  // a listener says nothing more: only its hang-up matters
                        const ssize_t r = ::recv(c->fd, buf.data(), buf.size(), 0);
                        if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) alive = false;
                        if (r <= 0) break;
                    }
                }
                if (alive && (evs[i].events & EPOLLOUT)) {
                    c->blocked = false;
                    alive = pump(*c);
                }
                if (!alive) drop(c);
            }
            pass();
            reap();
        }
    }

    void hand(client* c) {
        {
            std::lock_guard<std::mutex> hold(handedLock);
            handed.push_back(c);
        }
        poke();
    }

    void poke() {
        const uint64_t one = 1;
        if (::write(wake, &one, sizeof one) < 0) std::perror("eventfd");
    }
};

size_t streamOfRequest(const std::string& request) {
    const size_t at = request.find("/stream/");
    if (at == std::string::npos || at > request.find('\n')) return 1;
    const long n = std::atol(request.c_str() + at + 8);
    return n > 0 && n < 100000 ? static_cast<size_t>(n) : 1;
}

}  // namespace

int main(int argc, char** argv) {
    int port = 8000, seconds = 0, tick = 0, threads = 1, fill = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--port")) port = std::atoi(argv[i + 1]);
        if (!std::strcmp(argv[i], "--seconds")) seconds = std::atoi(argv[i + 1]);
        if (!std::strcmp(argv[i], "--tick")) tick = std::atoi(argv[i + 1]);
        if (!std::strcmp(argv[i], "--threads")) threads = std::max(1, std::atoi(argv[i + 1]));
        if (!std::strcmp(argv[i], "--fill")) fill = std::max(0, std::atoi(argv[i + 1]));
    }
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);

    const int listeners = listenOn(port);
    const int sources = listenOn(port + 1);
    const int ep = epoll_create1(0);
    watch(ep, listeners, EPOLLIN);
    watch(ep, sources, EPOLLIN);

    // With one thread the first thread sends too, on its own epoll set.
    std::vector<std::unique_ptr<sender>> senders;
    if (threads == 1) {
        senders.push_back(std::make_unique<sender>());
        senders[0]->ep = ep;
        senders[0]->first = true;
    } else {
        lapMargin = ringSize / 4;
        for (int t = 0; t < threads; ++t) {
            auto s = std::make_unique<sender>();
            s->ep = epoll_create1(0);
            s->wake = eventfd(0, EFD_NONBLOCK);
            epoll_event e{};
            e.events = EPOLLIN;
            e.data.ptr = nullptr;
            epoll_ctl(s->ep, EPOLL_CTL_ADD, s->wake, &e);
            senders.push_back(std::move(s));
        }
    }
    for (auto& s : senders) {
        s->tick = tick;
        s->nextTick = nowMs() + tick;
        if (threads > 1) s->thread = std::thread(&sender::run, s.get());
    }
    sender& own = *senders[0];
    size_t nextSender = 0;

    size_t sourceCount = 0;
    const time_t until = seconds ? ::time(nullptr) + seconds : 0;
    std::vector<uint8_t> buf(65536);

    while (!until || ::time(nullptr) < until) {
        epoll_event evs[1024];
        const int n = epoll_wait(ep, evs, 1024, threads == 1 ? own.waitMs() : 1000);
        bool wrote = false;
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
                    watch(ep, s, EPOLLIN | EPOLLOUT | EPOLLET);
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
                        gWrites.fetch_add(1, std::memory_order_release);
                        wrote = true;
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
                        c->pos = c->out->lastBoundary.load(std::memory_order_relaxed);
                        if (threads == 1) {
                            own.streaming.push_back(c);
                            alive = pump(*c);
                        } else {
                            // Its sender owns it from here on.
                            epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
                            byFd[fd] = nullptr;
                            const size_t to = fill > 0 ? std::min(nextSender / fill, senders.size() - 1)
                                                       : nextSender % senders.size();
                            ++nextSender;
                            senders[to]->hand(c);
                            c = nullptr;
                            break;
                        }
                    }
                }
            }
            if (!c) continue;
            if (alive && (evs[i].events & EPOLLOUT) && !c->source && c->headSeen) {
                c->blocked = false;
                alive = pump(*c);
            }
            if (!alive) {
                if (c->source || !c->headSeen || threads > 1) {
                    ::close(fd);
                    byFd[fd] = nullptr;
                    delete c;
                } else {
                    own.drop(c);
                }
            }
        }
        if (threads == 1) {
            own.pass();
            own.reap();
        } else if (wrote && tick == 0) {
            for (auto& s : senders) s->poke();
        }
    }
    gStop = true;
    for (auto& s : senders)
        if (s->thread.joinable()) s->thread.join();
    return 0;
}
