#include "server/processEntry.h"

#include <fcntl.h>
#include <libgen.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "base/fileUtil.h"
#include "base/logSafe.h"
#include "base/monotonicClock.h"
#include "base/serviceUtil.h"
#include "base/stringUtil.h"
#include "base/thread.h"
#include "config/config.h"
#include "config/serverIdentity.h"
#include "server/mainLoop.h"
#include "server/serviceFrame.h"

namespace {

constexpr size_t kPathBufferSize = 2048;
// Files the daemon creates are not world-accessible.
constexpr mode_t kDaemonUmask = 027;
// How long a daemon's parent waits for the child to open its ports: a start
// that resolves host names may take a while on a slow resolver.
constexpr int kDaemonStartWaitSeconds = 60;
// What the child tells its parent, once: serving, or failed and why.
constexpr char kServing = 'S';
constexpr char kFailed = 'F';
constexpr size_t kMaxFailureText = 4096;

// The write end of the pipe to a daemon's parent that still waits to hear
// how the start went; -1 in a foreground run and once it was told.
std::atomic<int> gParentPipe{-1};

bool tellParent(char what, const std::string& text) {
    const int fd = gParentPipe.exchange(-1);
    if (fd < 0) return false;
    const std::string message = what + text.substr(0, kMaxFailureText);
    // A parent gone meanwhile reads nothing: nothing to do about it here.
    (void)writeFully(fd, message.data(), message.size());
    ::close(fd);
    return true;
}

std::string exitText(int status) {
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        const char* name = ::strsignal(WTERMSIG(status));
        return "killed by signal " + std::to_string(WTERMSIG(status)) + (name ? std::string(" (") + name + ")" : "");
    }
    return "status " + std::to_string(status);
}

// The parent's side: waits for the child's word, its end, or the bound, and
// says which on the terminal. Returns the parent's exit status.
int awaitDaemonStart(pid_t child, int fd) {
    const long pid = static_cast<long>(child);
    std::string heard;
    bool ended = false;
    const long long deadline = monotonicMicroseconds() + kDaemonStartWaitSeconds * 1000000LL;
    // The child closes its end as soon as it has told, or when it ends.
    while (!ended) {
        const long long left = deadline - monotonicMicroseconds();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left / 1000 + 1, 1000)));
        if (r < 0 && errno != EINTR) break;
        if (r <= 0) continue;
        char buf[1024];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0)
            heard.append(buf, static_cast<size_t>(n));
        else if (n == 0 || errno != EINTR)
            ended = true;
    }
    ::close(fd);
    if (!heard.empty() && heard[0] == kServing) {
        std::printf("mv_rive2 going daemon with PID [%ld]\n", pid);
        return 0;
    }
    if (!heard.empty() && heard[0] == kFailed) {
        std::fprintf(stderr, "mv_rive2 not going daemon: the server (PID [%ld]) stopped while starting: %s\n", pid,
                     logSafe(uniString::utf8(heard.substr(1))).c_str());
        return EXIT_FAILURE;
    }
    if (ended) {
        // It closed the pipe by ending: its status is there or comes at once.
        int status = 0;
        pid_t got = 0;
        for (int i = 0; i < 500 && (got = ::waitpid(child, &status, WNOHANG)) == 0; ++i) ::usleep(10000);
        std::fprintf(stderr, "mv_rive2 not going daemon: the server (PID [%ld]) ended while starting%s; its log may "
                     "say why.\n", pid, got == child ? (" (" + exitText(status) + ")").c_str() : "");
        return EXIT_FAILURE;
    }
    std::fprintf(stderr, "mv_rive2 daemon with PID [%ld] has not opened its ports within %d seconds. It is still "
                 "starting, and not waited for any longer: its log tells how the start ends.\n", pid,
                 kDaemonStartWaitSeconds);
    return 2;
}

signalThread& theSignalThread() {
    static signalThread t;
    return t;
}

void printVersion() {
    const uniString::utf8 line =
        uniString::utf8("Marovia VRAN/posix(linux x86) v") + getVersionString() + " (Nov 29 2013)\n";
    const std::string text = line.toANSI(false);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// The configuration file the daemon child will read once it is in dir: the
// one named first (relative names are read from dir), else the default file
// found there; empty for a mode word, which reads no file.
std::string daemonConfigurationFile(const std::vector<uniString::utf8>& args, const std::string& dir) {
    const std::string named = args.empty() ? std::string() : args.front().toStdString();
    if (named == "setup" || named == "builder") return {};
    const auto inDir = [&dir](const std::string& name) { return dir + (dir.back() == '/' ? "" : "/") + name; };
    if (!named.empty()) return named[0] == '/' ? named : inDir(named);
    return fileExists(inDir("mv_serv.ini")) ? inDir("mv_serv.ini") : inDir("mv_serv.conf");
}

// Why the child could not read path, or empty when it can: a regular file
// that opens for reading. A FIFO would hold its start for ever, a device
// gives no configuration. The open does not wait.
std::string unreadableBecause(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return std::strerror(errno);
    if (S_ISDIR(st.st_mode)) return std::strerror(EISDIR);
    if (S_ISFIFO(st.st_mode)) return "a FIFO, not a regular file";
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "a device, not a regular file";
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::strerror(errno);
    ::close(fd);
    return {};
}

// Steps shared by the foreground run and the daemon child.
int runWithSignalThread(std::vector<uniString::utf8>& args) {
    signalThread& st = theSignalThread();
    st.start();
    const int result = runMainService(args);
    // A thread still in sigwait takes this as a stop and ends.
    pthread_kill(st.handle(), SIGTERM);
    st.join();
    return result;
}

}  // namespace

int processCommandLine(std::vector<uniString::utf8>& args, const std::vector<uniString::utf8>& programPath) {
    if (args.empty()) return run_run(args);
    const uniString::utf8 word = stringUtil::toLower(args.front());
    if (word == "--version") {
        printVersion();
        return 0;
    }
    if (word == "install" || word == "uninstall") {
        std::fprintf(stderr, "%s is not supported on this platform\n", word.c_str());
        return -1;
    }
    if (word == "daemon") {
        args.erase(args.begin());
        return runDaemon(args, programPath);
    }
    if (word == "run") args.erase(args.begin());
    return run_run(args);
}

int run_run(std::vector<uniString::utf8>& args) {
    if (blockSignals() != 0) {
        std::fprintf(stderr, "pthread_sigmask failed in run_run()\n");
        std::exit(-1);
    }
    return runWithSignalThread(args);
}

int runDaemon(std::vector<uniString::utf8>& args, const std::vector<uniString::utf8>& programPath) {
    const std::string dir = programPath.empty() ? "/" : executableDirectory(programPath.front());
    // The child's own word would reach only its log: a file it cannot read
    // is said here, before the parent reports success.
    const std::string configFile = daemonConfigurationFile(args, dir);
    const std::string why = configFile.empty() ? std::string() : unreadableBecause(configFile);
    if (!why.empty()) {
        std::fprintf(stderr, "mv_rive2 not going daemon: the configuration file `%s' cannot be opened (%s).\n",
                     configFile.c_str(), why.c_str());
        // Only a name read from that folder makes the folder news.
        if (args.empty() || !args.front().startsWith("/"))
            std::fprintf(stderr,
                         "A daemon runs in the executable's folder (%s): the configuration file and every relative "
                         "path in it are read from there. Name them from there, or give absolute paths.\n",
                         dir.c_str());
        return EXIT_FAILURE;
    }
    setDaemonMode(true);
    stopEvent.reset();
    std::fflush(stdout);
    std::fflush(stderr);
    // The child says through it once its ports are open, or why it stopped.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(report[0]);
        ::close(report[1]);
        return -1;
    }
    if (pid > 0) {
        ::close(report[1]);
        const int code = awaitDaemonStart(pid, report[0]);
        std::fflush(stdout);
        std::fflush(stderr);
        std::exit(code);
    }
    ::close(report[0]);
    gParentPipe.store(report[1]);
    ::setsid();
    if (::chdir(dir.c_str()) != 0) {
        // Stays where it was started: relative paths are read from there.
    }
    ::umask(kDaemonUmask);
    blockSignals();
    const int result = runWithSignalThread(args);
    // Ended without a word (nothing to serve): the parent sees the pipe close.
    if (const int fd = gParentPipe.exchange(-1); fd >= 0) ::close(fd);
    return result;
}

void reportServing() { tellParent(kServing, {}); }

bool reportStartFailure(const uniString::utf8& fatalLine) { return tellParent(kFailed, fatalLine.toStdString()); }

const char* executableDirectory(const uniString::utf8& programPath) {
    static char buf[kPathBufferSize];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n > 0) {
        buf[n] = '\0';
    } else {
        // No /proc: argv[0], made absolute against the working directory.
        std::string p = programPath.toStdString();
        if (p.empty() || p[0] != '/') {
            try {
                p = currentDirectory() + p;
            } catch (const std::exception&) {
                p = "/" + p;
            }
        }
        std::snprintf(buf, sizeof buf, "%s", p.c_str());
    }
    // dirname works in place; copy its result back to the start of buf.
    const std::string dir = ::dirname(buf);
    std::snprintf(buf, sizeof buf, "%s", dir.c_str());
    return buf;
}

int runMainService(std::vector<uniString::utf8>& args) {
    mvService service;
    return service.run(args);
}

void processServiceCommandLine(stdServiceBase& /*service*/, std::vector<uniString::utf8>& args) {
    const std::vector<uniString::utf8> left = gOptions.parseCommandLine(args);
    if (left.empty()) return;
    uniString::utf8 text("<***> Bad cmd line parameters: `");
    for (const auto& a : left) text += a + " ";
    text += "'";
    throw std::runtime_error(text.toStdString());
}
