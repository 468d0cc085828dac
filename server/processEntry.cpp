#include "server/processEntry.h"

#include <fcntl.h>
#include <libgen.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "base/fileUtil.h"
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

// Why the child could not read path, or empty when it can: it takes anything
// but a folder that opens for reading. The open does not wait, for a FIFO.
std::string unreadableBecause(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::strerror(errno);
    ::close(fd);
    return isFile(uniString::utf8(path)) ? std::string() : std::strerror(EISDIR);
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
        std::fprintf(stderr,
                     "mv_rive2 not going daemon: the configuration file `%s' cannot be opened (%s).\n"
                     "A daemon runs in the executable's folder (%s): the configuration file and every relative "
                     "path in it are read from there. Name them from there, or give absolute paths.\n",
                     configFile.c_str(), why.c_str(), dir.c_str());
        return EXIT_FAILURE;
    }
    setDaemonMode(true);
    stopEvent.reset();
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid > 0) {
        std::printf("mv_rive2 going daemon with PID [%ld]\n", static_cast<long>(pid));
        std::fflush(stdout);
        std::exit(0);
    }
    ::setsid();
    if (::chdir(dir.c_str()) != 0) {
        // Stays where it was started: relative paths are read from there.
    }
    ::umask(kDaemonUmask);
    blockSignals();
    return runWithSignalThread(args);
}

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
