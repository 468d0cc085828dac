#pragma once
// Runs tests/support/scriptedhttp.py (a scripted HTTP server on loopback
// ports) as a child process for tests in C++, and collects what it reports:
// its ports, the connections it accepted and the exact bytes of every
// request it read. The scenario is the script's JSON (see scriptedhttp.py).
// The child ends when this object closes its standard input.

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

class scriptedHttpServer {
public:
    // With fileServerDirectory set, python's own http.server serves that
    // directory instead of a scenario.
    explicit scriptedHttpServer(const std::string& scenarioJson, const std::string& fileServerDirectory = "") {
        // Its input is a socket, so that a sync written after the child died
        // fails with an error instead of a SIGPIPE.
        int in[2], out[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        const std::string script = std::string(MV_SOURCE_DIR) + "/tests/support/scriptedhttp.py";
        std::vector<std::string> args = {"python3", script};
        if (fileServerDirectory.empty()) {
            args.push_back(scenarioJson);
        } else {
            args.push_back("--file-server");
            args.push_back(fileServerDirectory);
        }
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
        if (rc != 0) {
            closeAll();
            throw std::runtime_error("could not start python3");
        }
        reader_ = std::thread([this] { readLines(); });
        std::unique_lock<std::mutex> hold(m_);
        if (!cv_.wait_for(hold, std::chrono::seconds(20), [this] { return !ports_.empty() || ended_; }) ||
            ports_.empty()) {
            hold.unlock();
            stop();
            throw std::runtime_error("the scripted server did not start");
        }
    }
    ~scriptedHttpServer() { stop(); }
    scriptedHttpServer(const scriptedHttpServer&) = delete;
    scriptedHttpServer& operator=(const scriptedHttpServer&) = delete;

    // A JSON string literal for a scenario: every byte becomes the code
    // point of the same value, which the script sends as that byte.
    static std::string jsonText(const std::string& bytes) {
        std::string out = "\"";
        for (unsigned char c : bytes) {
            if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
                out += static_cast<char>(c);
            } else {
                char buf[8];
                snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            }
        }
        return out + "\"";
    }

    int port(size_t server = 0) const { return ports_.at(server); }

    // What the server has seen so far: every request it read before this
    // call, even one whose reply the caller already has.
    std::vector<std::string> requests(int server = 0) {
        settle();
        std::lock_guard<std::mutex> hold(m_);
        std::vector<std::string> out;
        for (const auto& r : requests_)
            if (r.first == server) out.push_back(r.second);
        return out;
    }
    int connections(int server = 0) {
        settle();
        std::lock_guard<std::mutex> hold(m_);
        return server < static_cast<int>(connections_.size()) ? connections_[server] : 0;
    }
    // Waits (at most ms) until the server has read count requests.
    bool waitForRequests(size_t count, int server = 0, int ms = 10000) {
        std::unique_lock<std::mutex> hold(m_);
        return cv_.wait_for(hold, std::chrono::milliseconds(ms), [&] {
            size_t n = 0;
            for (const auto& r : requests_) n += r.first == server;
            return n >= count;
        });
    }

    void stop() {
        if (stdin_ >= 0) {
            ::close(stdin_);
            stdin_ = -1;
        }
        if (pid_ > 0) {
            // It ends on its own once its input closes; a stuck one is killed.
            int status = 0;
            for (int i = 0; i < 100 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (::waitpid(pid_, &status, WNOHANG) == 0) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
            }
            pid_ = -1;
        }
        if (reader_.joinable()) reader_.join();
        closeAll();
    }

private:
    // The script reports on its own output, read by another thread: a reply
    // can reach the client before its request's line is read here. The
    // script answers a sync after every line it printed before, so once the
    // answer is read, so is every report up to this call.
    void settle() {
        std::unique_lock<std::mutex> hold(m_);
        if (stdin_ < 0 || ended_) return;
        const long long want = ++syncsSent_;
        const int to = stdin_;
        // Not written under the lock: the thread reading the answer takes it.
        hold.unlock();
        static const char line[] = "sync\n";
        if (::send(to, line, sizeof line - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof line - 1)) return;
        hold.lock();
        cv_.wait_for(hold, std::chrono::seconds(10), [&] { return syncsAnswered_ >= want || ended_; });
    }

    void closeAll() {
        if (stdin_ >= 0) ::close(stdin_);
        if (stdout_ >= 0) ::close(stdout_);
        stdin_ = stdout_ = -1;
    }

    static std::string unhex(const std::string& hex) {
        std::string out;
        for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        return out;
    }

    void readLines() {
        std::string pending;
        char buffer[65536];
        for (;;) {
            pollfd p{stdout_, POLLIN, 0};
            if (::poll(&p, 1, 60000) <= 0) break;
            const ssize_t n = ::read(stdout_, buffer, sizeof buffer);
            if (n <= 0) break;
            pending.append(buffer, static_cast<size_t>(n));
            size_t eol;
            while ((eol = pending.find('\n')) != std::string::npos) {
                handle(pending.substr(0, eol));
                pending.erase(0, eol + 1);
            }
        }
        std::lock_guard<std::mutex> hold(m_);
        ended_ = true;
        cv_.notify_all();
    }

    void handle(const std::string& line) {
        std::istringstream in(line);
        std::string kind;
        in >> kind;
        std::lock_guard<std::mutex> hold(m_);
        if (kind == "ports") {
            int p;
            while (in >> p) ports_.push_back(p);
        } else if (kind == "connect") {
            int server = 0;
            in >> server;
            if (static_cast<int>(connections_.size()) <= server) connections_.resize(server + 1);
            ++connections_[server];
        } else if (kind == "request") {
            int server = 0, connection = 0;
            std::string hex;
            in >> server >> connection >> hex;
            requests_.emplace_back(server, unhex(hex));
        } else if (kind == "synced") {
            ++syncsAnswered_;
        }
        cv_.notify_all();
    }

    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    std::thread reader_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<int> ports_;
    std::vector<int> connections_;
    std::vector<std::pair<int, std::string>> requests_;
    bool ended_ = false;
    long long syncsSent_ = 0;
    long long syncsAnswered_ = 0;
};
