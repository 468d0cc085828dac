// Load tool for v1 listeners: feeds one stream at 128 kbit/s as a v1 source,
// opens N listeners with Icy-MetaData:1, checks the framing of every
// metadata block, and reports listeners served, listeners stalled (no data
// for 3 s), the serving process's CPU seconds per listener-second and its
// memory per listener (both from /proc).
//
//   v1load --port P --pid PID [--listeners N] [--seconds S] [--password W]
//
// P is the listener port; the source connects to P + 1. Loopback only.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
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
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

constexpr int bytesPerSecond = 128000 / 8;
constexpr int sendsPerSecond = 20;
constexpr double stallSeconds = 3.0;

double now() { return std::chrono::duration<double>(clock_type::now().time_since_epoch()).count(); }

struct options {
    int port = 8000;
    int pid = 0;
    int listeners = 1000;
    int seconds = 20;
    std::string password = "sourcepass";
};

int connectLoopback(int port, bool blocking) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | (blocking ? 0 : SOCK_NONBLOCK), 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool sendAll(int fd, const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
        const ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// utime + stime of a process in seconds.
double cpuSeconds(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = all.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(all.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long rssKiB(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

// One listener: head, then metaint audio bytes and a block, over and over.
struct listener {
    int fd = -1;
    bool headDone = false;
    std::string head;
    unsigned metaint = 0;
    unsigned audioLeft = 0;
    int blockLeft = -1;  // -1: expecting the length byte next (when audioLeft is 0)
    uint64_t bytes = 0;
    double lastData = 0;
    bool stalled = false;
    bool failed = false;
    uint64_t blocks = 0;
    int expect = -1;        // the next audio byte: the source sends a byte counter
    int blockLength = 0;
    std::string blockHead;  // the first bytes of a block's text
    int errors = 0;
};

void consume(listener& l, const uint8_t* p, size_t n) {
    size_t i = 0;
    if (!l.headDone) {
        while (i < n && !l.headDone) {
            l.head.push_back(static_cast<char>(p[i++]));
            if (l.head.size() >= 4 && l.head.compare(l.head.size() - 4, 4, "\r\n\r\n") == 0) {
                l.headDone = true;
                const size_t at = l.head.find("icy-metaint:");
                l.metaint = at == std::string::npos ? 0 : static_cast<unsigned>(std::atoi(l.head.c_str() + at + 12));
                l.audioLeft = l.metaint;
                if (l.head.compare(0, 12, "ICY 200 OK\r\n") != 0 && l.head.compare(0, 17, "HTTP/1.0 200 OK\r\n") != 0)
                    l.failed = true;
            }
            if (l.head.size() > 8192) l.failed = true;
        }
    }
    while (i < n && l.metaint) {
        if (l.audioLeft > 0) {
            const size_t take = std::min<size_t>(l.audioLeft, n - i);
            // A block boundary off by even one byte breaks the counter.
            for (size_t k = 0; k < take; ++k) {
                const int b = p[i + k];
                if (l.expect >= 0 && b != l.expect) ++l.errors;
                l.expect = (b + 1) & 0xFF;
            }
            l.audioLeft -= static_cast<unsigned>(take);
            i += take;
            continue;
        }
        if (l.blockLeft < 0) {
            l.blockLength = l.blockLeft = p[i++] * 16;
            l.blockHead.clear();
        } else {
            const size_t take = std::min<size_t>(static_cast<size_t>(l.blockLeft), n - i);
            for (size_t k = 0; k < take && l.blockHead.size() < 13; ++k) l.blockHead.push_back(static_cast<char>(p[i + k]));
            i += take;
            l.blockLeft -= static_cast<int>(take);
        }
        if (l.blockLeft == 0) {
            if (l.blockLength > 0 && l.blockHead != "StreamTitle='") ++l.errors;
            l.blockLeft = -1;
            l.audioLeft = l.metaint;
            ++l.blocks;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i];
        const char* v = argv[i + 1];
        if (k == "--port") o.port = std::atoi(v);
        else if (k == "--pid") o.pid = std::atoi(v);
        else if (k == "--listeners") o.listeners = std::atoi(v);
        else if (k == "--seconds") o.seconds = std::atoi(v);
        else if (k == "--password") o.password = v;
    }
    if (!o.pid) {
        std::fprintf(stderr, "usage: v1load --port P --pid PID [--listeners N] [--seconds S] [--password W]\n");
        return 2;
    }
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);

    // ---- the source ----
    const int src = connectLoopback(o.port + 1, true);
    if (src < 0 || !sendAll(src, o.password + "\r\n")) {
        std::fprintf(stderr, "cannot reach the source port %d\n", o.port + 1);
        return 1;
    }
    std::string reply;
    char c;
    while (reply.find("\r\n\r\n") == std::string::npos && ::recv(src, &c, 1, 0) == 1) reply += c;
    if (reply.rfind("OK2", 0) != 0) {
        std::fprintf(stderr, "source refused: %s\n", reply.c_str());
        return 1;
    }
    sendAll(src, "icy-name:Load Test\r\nicy-genre:Bench\r\nicy-br:128\r\ncontent-type:audio/mpeg\r\nicy-pub:0\r\n\r\n");
    ::fcntl(src, F_SETFL, O_NONBLOCK);
    std::vector<uint8_t> audio(bytesPerSecond / sendsPerSecond);
    uint64_t sourceBytes = 0;
    double nextSend = now();
    auto feed = [&] {
        while (now() >= nextSend) {
            for (size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<uint8_t>(sourceBytes + i);
            const ssize_t n = ::send(src, audio.data(), audio.size(), MSG_NOSIGNAL);
            if (n > 0) sourceBytes += static_cast<uint64_t>(n);
            nextSend += 1.0 / sendsPerSecond;
        }
    };
    // Some audio first, so the stream is there for the listeners.
    for (int i = 0; i < sendsPerSecond; ++i) {
        nextSend = now();
        feed();
        usleep(1000000 / sendsPerSecond);
    }

    const long rssBefore = rssKiB(o.pid);
    const int ep = epoll_create1(0);
    std::vector<listener> ls(static_cast<size_t>(o.listeners));
    const std::string request = "GET / HTTP/1.0\r\nIcy-MetaData:1\r\nUser-Agent: v1load/1.0\r\n\r\n";
    std::vector<char> requested(ls.size(), 0);
    std::vector<uint8_t> buf(65536);
    size_t opened = 0;
    const double startConnect = now();
    double measureStart = 0, measureEnd = 0, cpuStart = 0, cpuEnd = 0;
    long rssLoaded = 0;
    int phase = 0;  // 0 connecting, 1 warm-up, 2 measuring
    double phaseStart = 0;

    for (;;) {
        const double t = now();
        feed();
        // Connect in batches so the listen queue never overflows.
        for (int k = 0; k < 200 && opened < ls.size(); ++k, ++opened) {
            listener& l = ls[opened];
            l.fd = connectLoopback(o.port, false);
            if (l.fd < 0) {
                l.failed = true;
                continue;
            }
            l.lastData = t;
            epoll_event e{};
            e.events = EPOLLIN | EPOLLOUT;
            e.data.u64 = opened;
            epoll_ctl(ep, EPOLL_CTL_ADD, l.fd, &e);
        }
        epoll_event evs[1024];
        const int n = epoll_wait(ep, evs, 1024, 10);
        for (int i = 0; i < n; ++i) {
            const size_t idx = evs[i].data.u64;
            listener& l = ls[idx];
            if (l.fd < 0) continue;
            if ((evs[i].events & EPOLLOUT) && !requested[idx]) {
                requested[idx] = 1;
                if (!sendAll(l.fd, request)) l.failed = true;
                epoll_event e{};
                e.events = EPOLLIN;
                e.data.u64 = idx;
                epoll_ctl(ep, EPOLL_CTL_MOD, l.fd, &e);
            }
            if (evs[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
                for (;;) {
                    const ssize_t r = ::recv(l.fd, buf.data(), buf.size(), 0);
                    if (r > 0) {
                        consume(l, buf.data(), static_cast<size_t>(r));
                        l.bytes += static_cast<uint64_t>(r);
                        const double when = now();
                        if (phase == 2 && when - l.lastData >= stallSeconds) l.stalled = true;
                        l.lastData = when;
                        if (static_cast<size_t>(r) < buf.size()) break;
                        continue;
                    }
                    if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
                        l.failed = true;
                        ::close(l.fd);
                        l.fd = -1;
                    }
                    break;
                }
            }
        }
        const double t2 = now();
        if (phase == 0) {
            size_t ready = 0;
            for (const auto& l : ls) ready += l.headDone || l.failed;
            if ((opened == ls.size() && ready == ls.size()) || t2 - startConnect > 60) {
                phase = 1;
                phaseStart = t2;
            }
        } else if (phase == 1 && t2 - phaseStart >= 3) {
            phase = 2;
            for (auto& l : ls) l.lastData = t2;
            measureStart = t2;
            cpuStart = cpuSeconds(o.pid);
            rssLoaded = rssKiB(o.pid);
        } else if (phase == 2) {
            for (auto& l : ls)
                if (l.fd >= 0 && t2 - l.lastData >= stallSeconds) l.stalled = true;
            if (t2 - measureStart >= o.seconds) {
                measureEnd = t2;
                cpuEnd = cpuSeconds(o.pid);
                break;
            }
        }
    }

    size_t served = 0, stalled = 0, failed = 0, heads = 0;
    long framingErrors = 0;
    for (const auto& l : ls) {
        heads += l.headDone;
        framingErrors += l.errors;
        if (l.failed || l.fd < 0) ++failed;
        else if (l.stalled) ++stalled;
        else if (l.headDone && l.blocks > 0) ++served;
    }
    const double elapsed = measureEnd - measureStart;
    const double cpu = cpuEnd - cpuStart;
    const long rssGrowth = rssLoaded - rssBefore;
    std::printf("listeners %d heads %zu served %zu stalled %zu failed %zu framing-errors %ld\n", o.listeners, heads,
                served, stalled, failed, framingErrors);
    std::printf("cpu-seconds %.3f over %.1f s; cpu per listener-second %.3e\n", cpu, elapsed,
                served ? cpu / (static_cast<double>(served) * elapsed) : 0.0);
    std::printf("memory per listener %.1f KiB (rss %ld -> %ld KiB)\n",
                o.listeners ? static_cast<double>(rssGrowth) / o.listeners : 0.0, rssBefore, rssLoaded);
    for (auto& l : ls)
        if (l.fd >= 0) ::close(l.fd);
    ::close(src);
    return 0;
}
