// Load tool for listeners: feeds S streams at 128 kbit/s as v1 sources,
// opens N listeners spread over them (v1 with Icy-MetaData:1, or v2), checks
// every byte each listener gets and the framing around it, and reports
// listeners served, listeners stalled (no data for 3 s), framing errors, the
// serving process's CPU seconds per listener-second, its memory and
// descriptors per listener (all from /proc), and the delay from a source
// write to its arrival at a listener.
//
//   v1load --port P --pid PID [--listeners N] [--seconds S] [--password W]
//          [--streams K] [--source-port Q] [--source-port-step D]
//          [--v2] [--idle M] [--write-size B] [--threads T] [--spin] [--storm]
//
// Listeners connect to P and ask for /stream/k/ (stream 1: /). Source k
// connects to Q + (k - 1) * D (default Q = P + 1, D = 0). --idle opens M
// connections first that send half a request and then nothing. --write-size
// sets the bytes of one source write (800: every 50 ms; 1: one byte at a
// time). --storm opens every listener at once, as players coming back after a
// network blip do, instead of in small batches, and reports the time from
// each one's connect() to its first audio byte. Loopback only.
//
// The audio is stamped: it is cut into 800-byte frames (50 ms), each opening
// with four marker bytes (never found elsewhere in the audio) and its number;
// the rest of a frame is a byte pattern of the absolute position. A listener
// finds its place at the first stamp it sees, and from then on every byte
// must be the one sent at that position; the arrival of each stamp, against
// the moment the source sent that frame's first byte, gives the delay.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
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
#include <dirent.h>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

constexpr int bytesPerSecond = 128000 / 8;
constexpr size_t frameSize = bytesPerSecond / 20;  // 50 ms of audio
constexpr double stallSeconds = 3.0;
constexpr uint8_t marker[4] = {0xFB, 0xFC, 0xFD, 0xFE};
constexpr size_t maxFrames = 200 * 20;  // frame times kept per stream: 200 s

double now() { return std::chrono::duration<double>(clock_type::now().time_since_epoch()).count(); }

struct options {
    int port = 8000;
    int pid = 0;
    int listeners = 1000;
    int seconds = 20;
    std::string password = "sourcepass";
    int streams = 1;
    int sourcePort = 0;
    int sourcePortStep = 0;
    bool v2 = false;
    int idle = 0;
    int writeSize = static_cast<int>(frameSize);
    int threads = 4;
    bool spin = false;  // receivers poll without sleeping
    bool storm = false;  // every listener connects at once
};

// The audio byte at an absolute stream position.
uint8_t stampedByte(uint64_t pos) {
    const size_t off = pos % frameSize;
    if (off < 4) return marker[off];
    if (off < 8) return static_cast<uint8_t>((pos / frameSize) >> (8 * (7 - off)));
    return static_cast<uint8_t>(pos % 251);  // below the marker bytes
}

// With localPort the socket is bound to that port of the loopback address
// localHost first, so connect() need not search the port space (which with
// thousands of connections to one server costs the connecting thread a third
// of a millisecond each).
int connectLoopback(int port, bool blocking, int localPort = 0, uint32_t localHost = INADDR_LOOPBACK) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | (blocking ? 0 : SOCK_NONBLOCK), 0);
    if (fd < 0) return -1;
    if (localPort) {
        // Ports of an earlier run may linger in TIME_WAIT towards another server.
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in b{};
        b.sin_family = AF_INET;
        b.sin_port = htons(static_cast<uint16_t>(localPort));
        b.sin_addr.s_addr = htonl(localHost);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0) {
            ::close(fd);
            return -1;
        }
    }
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

long descriptors(int pid) {
    DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!d) return 0;
    long n = 0;
    while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    return n;
}

// One source: the stream it feeds and when each frame's first byte went out.
struct source {
    int fd = -1;
    uint64_t sent = 0;
    std::unique_ptr<std::atomic<double>[]> frameSent{new std::atomic<double>[maxFrames]};
};

std::vector<std::unique_ptr<source>> gSources;
std::atomic<int> gPhase{0};  // 0 connecting, 1 warm-up, 2 measuring, 3 done

// One listener: the reply head, then either v1 (metaint audio bytes and a
// block, over and over) or v2 frames; the audio inside goes to the stamp check.
struct listener {
    int fd = -1;
    int stream = 0;
    bool requested = false;
    bool headDone = false;
    std::string head;
    unsigned metaint = 0;
    unsigned audioLeft = 0;
    int blockLeft = -1;  // -1: expecting the length byte next (when audioLeft is 0)
    int blockLength = 0;
    std::string blockHead;  // the first bytes of a block's text
    // v2 frames
    uint8_t frameHead[6] = {};
    size_t frameHeadGot = 0;
    size_t payloadLeft = 0;
    bool audioFrame = false;
    bool tailNext = false;
    // the stamp check
    bool placed = false;
    int seek = 0;  // stamp bytes matched while finding the place
    uint64_t stampIndex = 0;
    uint64_t pos = 0;  // absolute position of the next audio byte once placed
    uint64_t bytes = 0;
    uint64_t blocks = 0;
    double lastData = 0;
    double connectAt = 0;   // just before connect()
    double firstAudio = 0;  // the first audio byte after the head
    double headAt = 0;      // the end of the reply head
    bool stalled = false;
    bool failed = false;
    int why = 0;  // why it failed: an errno, closedEarly, or badHead
    long errors = 0;
};

constexpr int closedEarly = -1;  // the server hung up
constexpr int badHead = -2;      // the reply was no stream
constexpr int lostFraming = -3;  // a v2 frame head was wrong

std::string failureText(int why) {
    if (why == closedEarly) return "closed by the server";
    if (why == badHead) return "not a stream reply";
    if (why == lostFraming) return "v2 framing lost";
    return std::string("socket error: ") + std::strerror(why);
}

struct worker {
    std::vector<listener*> ls;
    // A storm's connections come from a loopback address of the worker's
    // own, which no other program uses, port by port.
    uint32_t localHost = INADDR_LOOPBACK;
    int nextPort = 0;
    std::vector<float> delays;  // milliseconds, measured phase only
    std::atomic<size_t> ready{0};
    std::thread thread;
};

void delayOf(worker& w, const listener& l, uint64_t frame, double when) {
    if (gPhase.load(std::memory_order_relaxed) != 2 || frame >= maxFrames) return;
    const double sent = gSources[static_cast<size_t>(l.stream)]->frameSent[frame].load(std::memory_order_relaxed);
    if (sent > 0) w.delays.push_back(static_cast<float>((when - sent) * 1000.0));
}

void audio(worker& w, listener& l, const uint8_t* p, size_t n, double when) {
    if (n > 0 && l.firstAudio == 0) l.firstAudio = when;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t b = p[i];
        if (!l.placed) {
            if (l.seek < 4) {
                l.seek = b == marker[l.seek] ? l.seek + 1 : (b == marker[0] ? 1 : 0);
                l.stampIndex = 0;
                continue;
            }
            l.stampIndex = (l.stampIndex << 8) | b;
            if (++l.seek == 8) {
                l.placed = true;
                l.seek = 0;
                l.pos = l.stampIndex * frameSize + 8;
                delayOf(w, l, l.stampIndex, when);
            }
            continue;
        }
        if (b != stampedByte(l.pos)) {
            ++l.errors;
            l.placed = false;
            l.seek = b == marker[0] ? 1 : 0;
            continue;
        }
        if (l.pos % frameSize == 7) delayOf(w, l, l.pos / frameSize, when);
        ++l.pos;
    }
}

void consumeV1(worker& w, listener& l, const uint8_t* p, size_t n, size_t i, double when) {
    while (i < n && l.metaint) {
        if (l.audioLeft > 0) {
            const size_t take = std::min<size_t>(l.audioLeft, n - i);
            audio(w, l, p + i, take, when);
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

void consumeV2(worker& w, listener& l, const uint8_t* p, size_t n, size_t i, double when) {
    while (i < n) {
        if (l.tailNext) {
            if (p[i++] != 0) ++l.errors;
            l.tailNext = false;
            ++l.blocks;
            continue;
        }
        if (l.payloadLeft > 0) {
            const size_t take = std::min(l.payloadLeft, n - i);
            if (l.audioFrame) audio(w, l, p + i, take, when);
            l.payloadLeft -= take;
            i += take;
            if (l.payloadLeft == 0) l.tailNext = true;
            continue;
        }
        l.frameHead[l.frameHeadGot++] = p[i++];
        if (l.frameHeadGot < 6) continue;
        l.frameHeadGot = 0;
        if (l.frameHead[0] != 0x5A || l.frameHead[1] != 0) {
            // Not a frame: nothing after it can be trusted.
            ++l.errors;
            l.failed = true;
            l.why = lostFraming;
            return;
        }
        const unsigned type = (l.frameHead[2] << 8) | l.frameHead[3];
        l.audioFrame = type >= 0x7000;
        l.payloadLeft = (l.frameHead[4] << 8) | l.frameHead[5];
        if (l.payloadLeft == 0) l.tailNext = true;
    }
}

void consume(worker& w, listener& l, const uint8_t* p, size_t n, bool v2, double when) {
    size_t i = 0;
    while (i < n && !l.headDone) {
        l.head.push_back(static_cast<char>(p[i++]));
        if (l.head.size() >= 4 && l.head.compare(l.head.size() - 4, 4, "\r\n\r\n") == 0) {
            l.headDone = true;
            l.headAt = when;
            ++w.ready;
            const size_t at = l.head.find("icy-metaint:");
            l.metaint = at == std::string::npos ? 0 : static_cast<unsigned>(std::atoi(l.head.c_str() + at + 12));
            l.audioLeft = l.metaint;
            const bool ok = l.head.compare(0, 12, "ICY 200 OK\r\n") == 0 || l.head.compare(0, 17, "HTTP/1.0 200 OK\r\n") == 0 ||
                            l.head.compare(0, 17, "HTTP/1.1 200 OK\r\n") == 0;
            if (!ok || (!v2 && !l.metaint)) l.failed = true;
        }
        if (l.head.size() > 8192) l.failed = true;
        if (l.failed) l.why = badHead;
    }
    if (v2)
        consumeV2(w, l, p, n, i, when);
    else
        consumeV1(w, l, p, n, i, when);
}

void closeListener(worker& w, listener& l) {
    if (!l.headDone) ++w.ready;  // counted as settled
    l.failed = true;
    ::close(l.fd);
    l.fd = -1;
}

void runWorker(worker& w, const options& o) {
    const int ep = epoll_create1(0);
    std::vector<uint8_t> buf(65536);
    size_t opened = 0;
    for (;;) {
        const int phase = gPhase.load();
        if (phase == 3) break;
        const double t = now();
        // Connect in batches so the listen queue never overflows. A storm
        // connects every listener at once, stopping only to serve what has
        // arrived, so that a listener's time is the server's, not this
        // thread's.
        const size_t batch = o.storm ? 256 : 50;
        for (size_t k = 0; k < batch && opened < w.ls.size(); ++k, ++opened) {
            listener& l = *w.ls[opened];
            l.connectAt = now();
            if (o.storm) {
                do l.fd = connectLoopback(o.port, false, w.nextPort++, w.localHost);
                while (l.fd < 0 && (errno == EADDRINUSE || errno == EADDRNOTAVAIL) && w.nextPort < 65536);
            } else {
                l.fd = connectLoopback(o.port, false);
            }
            l.lastData = t;
            if (l.fd < 0) {
                l.failed = true;
                l.why = errno;
                ++w.ready;
                continue;
            }
            epoll_event e{};
            e.events = EPOLLIN | EPOLLOUT;
            e.data.ptr = &l;
            epoll_ctl(ep, EPOLL_CTL_ADD, l.fd, &e);
        }
        epoll_event evs[1024];
        const int n = epoll_wait(ep, evs, 1024, o.spin || opened < w.ls.size() ? 0 : 10);
        for (int i = 0; i < n; ++i) {
            listener& l = *static_cast<listener*>(evs[i].data.ptr);
            if (l.fd < 0) continue;
            if ((evs[i].events & EPOLLOUT) && !l.requested) {
                l.requested = true;
                const std::string path = l.stream == 0 ? "/" : "/stream/" + std::to_string(l.stream + 1) + "/";
                const std::string request = "GET " + path + " HTTP/1.0\r\n" +
                                            (o.v2 ? "User-Agent: Tessaron/2.1 v1load/1.0\r\n"
                                                  : "Icy-MetaData:1\r\nUser-Agent: v1load/1.0\r\n") +
                                            "\r\n";
                if (!sendAll(l.fd, request)) {
                    socklen_t len = sizeof l.why;
                    if (::getsockopt(l.fd, SOL_SOCKET, SO_ERROR, &l.why, &len) != 0 || !l.why) l.why = errno;
                    closeListener(w, l);
                    continue;
                }
                epoll_event e{};
                e.events = EPOLLIN;
                e.data.ptr = &l;
                epoll_ctl(ep, EPOLL_CTL_MOD, l.fd, &e);
            }
            if (evs[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
                for (;;) {
                    const ssize_t r = ::recv(l.fd, buf.data(), buf.size(), 0);
                    if (r > 0) {
                        const double when = now();
                        consume(w, l, buf.data(), static_cast<size_t>(r), o.v2, when);
                        l.bytes += static_cast<uint64_t>(r);
                        if (gPhase.load(std::memory_order_relaxed) == 2 && when - l.lastData >= stallSeconds)
                            l.stalled = true;
                        l.lastData = when;
                        if (l.failed) {
                            closeListener(w, l);
                            break;
                        }
                        if (static_cast<size_t>(r) < buf.size()) break;
                        continue;
                    }
                    if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
                        if (!l.why) l.why = r == 0 ? closedEarly : errno;
                        closeListener(w, l);
                    }
                    break;
                }
            }
        }
        if (phase == 2) {
            const double t2 = now();
            for (listener* l : w.ls)
                if (l->fd >= 0 && t2 - l->lastData >= stallSeconds) l->stalled = true;
        } else if (phase == 1) {
            const double t1 = now() - 1.0;
            for (listener* l : w.ls) l->lastData = std::max(l->lastData, t1);
        }
    }
    ::close(ep);
}

double percentile(std::vector<float>& v, double q) {
    if (v.empty()) return 0;
    const size_t k = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
    std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
    return v[k];
}

}  // namespace

int main(int argc, char** argv) {
    options o;
    for (int i = 1; i < argc; ++i) {
        const std::string k = argv[i];
        if (k == "--v2") {
            o.v2 = true;
            continue;
        }
        if (k == "--spin") {
            o.spin = true;
            continue;
        }
        if (k == "--storm") {
            o.storm = true;
            continue;
        }
        if (i + 1 >= argc) break;
        const char* v = argv[++i];
        if (k == "--port") o.port = std::atoi(v);
        else if (k == "--pid") o.pid = std::atoi(v);
        else if (k == "--listeners") o.listeners = std::atoi(v);
        else if (k == "--seconds") o.seconds = std::atoi(v);
        else if (k == "--password") o.password = v;
        else if (k == "--streams") o.streams = std::max(1, std::atoi(v));
        else if (k == "--source-port") o.sourcePort = std::atoi(v);
        else if (k == "--source-port-step") o.sourcePortStep = std::atoi(v);
        else if (k == "--idle") o.idle = std::atoi(v);
        else if (k == "--write-size") o.writeSize = std::max(1, std::atoi(v));
        else if (k == "--threads") o.threads = std::max(1, std::atoi(v));
    }
    if (!o.pid) {
        std::fprintf(stderr,
                     "usage: v1load --port P --pid PID [--listeners N] [--seconds S] [--password W] [--streams K]\n"
                     "              [--source-port Q] [--source-port-step D] [--v2] [--idle M] [--write-size B]\n"
                     "              [--threads T] [--spin] [--storm]\n");
        return 2;
    }
    if (!o.sourcePort) o.sourcePort = o.port + 1;
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);

    // ---- the sources, one after the other (the yardstick numbers them so) ----
    for (int s = 0; s < o.streams; ++s) {
        auto src = std::make_unique<source>();
        for (size_t f = 0; f < maxFrames; ++f) src->frameSent[f].store(0);
        const int port = o.sourcePort + s * o.sourcePortStep;
        src->fd = connectLoopback(port, true);
        if (src->fd < 0 || !sendAll(src->fd, o.password + "\r\n")) {
            std::fprintf(stderr, "cannot reach the source port %d\n", port);
            return 1;
        }
        std::string reply;
        char c;
        while (reply.find("\r\n\r\n") == std::string::npos && ::recv(src->fd, &c, 1, 0) == 1) reply += c;
        if (reply.rfind("OK2", 0) != 0) {
            std::fprintf(stderr, "source %d refused: %s\n", s + 1, reply.c_str());
            return 1;
        }
        sendAll(src->fd,
                "icy-name:Load Test\r\nicy-genre:Bench\r\nicy-br:128\r\ncontent-type:audio/mpeg\r\nicy-pub:0\r\n\r\n");
        const int one = 1;
        ::setsockopt(src->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ::fcntl(src->fd, F_SETFL, O_NONBLOCK);
        gSources.push_back(std::move(src));
    }
    const double feedStart = now();
    std::vector<uint8_t> chunk(std::max<size_t>(frameSize, static_cast<size_t>(o.writeSize)));
    auto feed = [&] {
        const double t = now();
        const uint64_t due = static_cast<uint64_t>((t - feedStart) * bytesPerSecond);
        for (auto& s : gSources) {
            while (s->sent + static_cast<uint64_t>(o.writeSize) <= due) {
                const size_t n = static_cast<size_t>(o.writeSize);
                for (size_t i = 0; i < n; ++i) chunk[i] = stampedByte(s->sent + i);
                const ssize_t r = ::send(s->fd, chunk.data(), n, MSG_NOSIGNAL);
                if (r <= 0) break;
                for (uint64_t f = (s->sent + frameSize - 1) / frameSize; f * frameSize < s->sent + static_cast<uint64_t>(r); ++f)
                    if (f < maxFrames) s->frameSent[f].store(t, std::memory_order_relaxed);
                s->sent += static_cast<uint64_t>(r);
            }
        }
    };
    // Some audio first, so the streams are there for the listeners.
    const double firstSecond = now() + 1.0;
    while (now() < firstSecond) {
        feed();
        usleep(o.writeSize < static_cast<int>(frameSize) ? 500 : 5000);
    }

    // ---- idle connections: half a request, then nothing ----
    const long fdsBeforeIdle = descriptors(o.pid);
    std::vector<int> idle;
    for (int i = 0; i < o.idle; ++i) {
        const int fd = connectLoopback(o.port, true);
        if (fd < 0) break;
        sendAll(fd, "GET / HTTP/1.0\r\nUser-Agent: idle/1.0\r\n");
        idle.push_back(fd);
        if (i % 100 == 0) feed();
    }
    if (o.idle) {
        // Until the server holds them all.
        const double until = now() + 20;
        while (descriptors(o.pid) - fdsBeforeIdle < static_cast<long>(idle.size()) && now() < until) {
            feed();
            usleep(5000);
        }
    }

    // ---- the listeners ----
    const long rssBefore = rssKiB(o.pid);
    const long fdsBefore = descriptors(o.pid);
    std::vector<listener> ls(static_cast<size_t>(o.listeners));
    std::vector<std::unique_ptr<worker>> workers;
    for (int t = 0; t < o.threads; ++t) workers.push_back(std::make_unique<worker>());
    for (size_t i = 0; i < ls.size(); ++i) {
        ls[i].stream = static_cast<int>(i % static_cast<size_t>(o.streams));
        workers[i % workers.size()]->ls.push_back(&ls[i]);
    }
    if (o.storm) {
        for (size_t k = 0; k < workers.size(); ++k) {
            workers[k]->localHost = INADDR_LOOPBACK + 1 + static_cast<uint32_t>(k);  // 127.0.0.2 on
            workers[k]->nextPort = 1024;
        }
    }
    for (auto& w : workers) w->thread = std::thread(runWorker, std::ref(*w), std::cref(o));

    const double startConnect = now();
    double measureStart = 0, measureEnd = 0, cpuStart = 0, cpuEnd = 0, phaseStart = 0;
    long rssLoaded = 0, fdsLoaded = 0;
    for (;;) {
        feed();
        usleep(o.writeSize < static_cast<int>(frameSize) ? 200 : 2000);
        const double t = now();
        const int phase = gPhase.load();
        if (phase == 0) {
            size_t ready = 0;
            for (auto& w : workers) ready += w->ready.load();
            if (ready == ls.size() || t - startConnect > 60) {
                gPhase = 1;
                phaseStart = t;
            }
        } else if (phase == 1 && t - phaseStart >= 3) {
            measureStart = t;
            cpuStart = cpuSeconds(o.pid);
            rssLoaded = rssKiB(o.pid);
            fdsLoaded = descriptors(o.pid);
            gPhase = 2;
        } else if (phase == 2 && t - measureStart >= o.seconds) {
            measureEnd = t;
            cpuEnd = cpuSeconds(o.pid);
            gPhase = 3;
            break;
        }
    }
    for (auto& w : workers) w->thread.join();

    size_t served = 0, stalled = 0, failed = 0, heads = 0;
    long framingErrors = 0;
    for (const auto& l : ls) {
        heads += l.headDone;
        framingErrors += l.errors;
        if (l.failed || l.fd < 0) ++failed;
        else if (l.stalled) ++stalled;
        else if (l.headDone && l.blocks > 0 && l.placed) ++served;
    }
    // Why listeners failed, most frequent reason first: a failed run must say so.
    std::vector<std::pair<int, size_t>> reasons;
    for (const auto& l : ls) {
        if (!l.failed && l.fd >= 0) continue;
        auto it = std::find_if(reasons.begin(), reasons.end(), [&](const auto& r) { return r.first == l.why; });
        if (it == reasons.end()) reasons.emplace_back(l.why, 1);
        else ++it->second;
    }
    std::sort(reasons.begin(), reasons.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    for (const auto& [why, count] : reasons) std::fprintf(stderr, "failed listeners: %zu %s\n", count, failureText(why).c_str());
    size_t idleClosed = 0;
    for (int fd : idle) {
        char c;
        if (::recv(fd, &c, 1, MSG_DONTWAIT) == 0) ++idleClosed;
        ::close(fd);
    }
    // connect() to first audio, for the listeners that got audio at all;
    // those that did not are in the failed count.
    std::vector<float> firstAudio;
    for (const auto& l : ls)
        if (l.firstAudio > 0) firstAudio.push_back(static_cast<float>((l.firstAudio - l.connectAt) * 1000.0));
    const double joinMax = firstAudio.empty() ? 0 : *std::max_element(firstAudio.begin(), firstAudio.end());
    const double join50 = percentile(firstAudio, 0.5), join99 = percentile(firstAudio, 0.99);
    // Where a storm's time goes: how long the connect() calls themselves
    // took to issue, and connect() to the reply head.
    std::vector<float> spread, toHead;
    double firstConnect = 1e300;
    for (const auto& l : ls) firstConnect = std::min(firstConnect, l.connectAt);
    for (const auto& l : ls) {
        spread.push_back(static_cast<float>((l.connectAt - firstConnect) * 1000.0));
        if (l.headAt > 0) toHead.push_back(static_cast<float>((l.headAt - l.connectAt) * 1000.0));
    }
    std::vector<float> delays;
    for (auto& w : workers) delays.insert(delays.end(), w->delays.begin(), w->delays.end());
    const double p50 = percentile(delays, 0.5), p99 = percentile(delays, 0.99);
    const double elapsed = measureEnd - measureStart;
    const double cpu = cpuEnd - cpuStart;
    const double perListener = served ? cpu / (static_cast<double>(served) * elapsed) : 0.0;
    const double memory = o.listeners ? static_cast<double>(rssLoaded - rssBefore) / o.listeners : 0.0;
    const double fds = o.listeners ? static_cast<double>(fdsLoaded - fdsBefore) / o.listeners : 0.0;
    std::printf("listeners %d heads %zu served %zu stalled %zu failed %zu framing-errors %ld\n", o.listeners, heads,
                served, stalled, failed, framingErrors);
    std::printf("cpu-seconds %.3f over %.1f s; cpu per listener-second %.3e\n", cpu, elapsed, perListener);
    std::printf("memory per listener %.1f KiB (rss %ld -> %ld KiB); descriptors per listener %.2f\n", memory, rssBefore,
                rssLoaded, fds);
    std::printf("delay source write -> listener: median %.1f ms, 99th percentile %.1f ms (%zu stamps)\n", p50, p99,
                delays.size());
    if (o.idle) std::printf("idle connections %zu, closed by the server meanwhile %zu\n", idle.size(), idleClosed);
    std::printf("connect() -> first audio byte: median %.1f ms, 99th percentile %.1f ms, max %.1f ms (%zu listeners)\n",
                join50, join99, joinMax, firstAudio.size());
    if (o.storm)
        std::printf("storm: connect() calls issued over %.1f ms (99th percentile %.1f); connect() -> reply head: "
                    "median %.1f ms, 99th percentile %.1f ms\n",
                    percentile(spread, 1.0), percentile(spread, 0.99), percentile(toHead, 0.5),
                    percentile(toHead, 0.99));
    std::printf("result served=%zu stalled=%zu failed=%zu framing=%ld cpu=%.4e kib=%.2f fds=%.2f p50=%.1f p99=%.1f "
                "idleclosed=%zu join50=%.1f join99=%.1f joinmax=%.1f\n",
                served, stalled, failed, framingErrors, perListener, memory, fds, p50, p99, idleClosed, join50, join99,
                joinMax);
    for (auto& l : ls)
        if (l.fd >= 0) ::close(l.fd);
    for (auto& s : gSources) ::close(s->fd);
    return 0;
}
