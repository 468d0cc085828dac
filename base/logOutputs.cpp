#include "base/logOutputs.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <stdexcept>

#include "base/fileUtil.h"
#include "base/gzipUtil.h"
#include "base/stringUtil.h"

namespace ZYN_logger {

namespace {

constexpr int logOpenFlags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
constexpr mode_t logFileMode = 0640;
constexpr size_t archiveReadSize = 16384;

const char* const colourError = "\x1b[01;31m";
const char* const colourWarn = "\x1b[01;33m";
const char* const colourDebug = "\x1b[0;32m";
const char* const colourReset = "\x1b[0m";

const char* const consoleFailure = "virtual void ZYN_logger::consoleLogger_element::log(const ZYN_logger::message&)";
const char* const fileFailure =
    "virtual void ZYN_logger::fileLogger_element::log(const ZYN_logger::message&) Error writing to log file ";

std::atomic<rotateAllHook> gRotateAllHook{nullptr};

// Seconds and milliseconds folded into 32 bits; it wraps, so it is only ever
// compared by unsigned difference.
uint32_t millisecondClock() {
    timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<uint32_t>(static_cast<uint64_t>(tv.tv_sec) * 1000u + static_cast<uint64_t>(tv.tv_usec) / 1000u);
}

bool writeAll(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool writeAll(int fd, const uniString::utf8& s) { return writeAll(fd, s.data(), s.size()); }

void appendEscaped(uniString::utf8& out, const uniString::utf8& value) {
    static const char hex[] = "0123456789abcdef";
    for (uint8_t c : value) {
        if (c >= 0x20) {
            out.push_back(c);
            continue;
        }
        out.push_back('\\');
        switch (c) {
            case '\r': out.push_back('r'); break;
            case '\n': out.push_back('n'); break;
            case '\t': out.push_back('t'); break;
            default:
                out.push_back('x');
                out.push_back(hex[c >> 4]);
                out.push_back(hex[c & 0xF]);
        }
    }
}

}  // namespace

uniString::utf8 formatLogLine(const message& m) {
    uniString::utf8 line;
    line.reserve(32 + (m.fields.empty() ? 0 : m.fields.begin()->second.size()));
    line.append(m.timestamp);
    line.push_back('\t');
    line.append(m.typeName);
    for (const auto& f : m.fields) {
        if (f.first.empty()) continue;
        line.push_back('\t');
        appendEscaped(line, f.second);
    }
    line.push_back('\n');
    return line;
}

void setRotateAllHook(rotateAllHook hook) { gRotateAllHook = hook; }

consoleLogger_element::~consoleLogger_element() {
    if (ownOut_) ::close(out_);
    if (ownErr_) ::close(err_);
    out_ = -1;
    err_ = -1;
}

int consoleLogger_element::writerFor(int which) {
    int& fd = which == 2 ? err_ : out_;
    bool& own = which == 2 ? ownErr_ : ownOut_;
    if (fd != -2) return fd;
    fd = which;
    struct stat st;
    if (::fstat(which, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) {
        // Reopening gives a description of our own; a regular file is not
        // reopened, as that would write from its start.
        const std::string path = "/proc/self/fd/" + std::to_string(which);
        const int copy = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (copy != -1) {
            fd = copy;
            own = true;
        }
    }
    return fd;
}

void consoleLogger_element::log(const message& m) {
    const char* colour = nullptr;
    switch (m.type) {
        case 'E': colour = colourError; break;
        case 'W': colour = colourWarn; break;
        case 'D': colour = colourDebug; break;
        default: break;
    }
    uniString::utf8 text;
    if (colour) text.append(colour);
    text.append(formatLogLine(m));
    if (colour) text.append(colourReset);
    const int fd = m.type == 'E' ? writerFor(2) : writerFor(1);
    bool& losing = m.type == 'E' ? losingErr_ : losingOut_;
    if (fd == -1) throw std::runtime_error(std::string(consoleFailure) + " Error writing to console - invalid handle");
    const uint8_t* p = text.data();
    size_t n = text.size();
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w > 0) {
            p += w;
            n -= static_cast<size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Only what is left of a line already begun is waited for, and
            // briefly: the next line must not start inside this one.
            if (p != text.data()) {
                pollfd pfd{fd, POLLOUT, 0};
                if (::poll(&pfd, 1, 100) > 0) continue;
            }
            if (losing) return;
            losing = true;
            throw std::runtime_error(std::string(consoleFailure) +
                                     " Console is not taking lines - they are dropped until it does");
        }
        throw std::runtime_error(std::string(consoleFailure) + " Error writing to console - write issue");
    }
    losing = false;
}

fileLogger_element::fileLogger_element(const uniString::utf8& path, const uniString::utf8& fallbackPath,
                                       bool& usingFallback, int backups, bool archive, int rotationIntervalMs)
    : rotationInterval_(rotationIntervalMs), backups_(backups), archive_(archive), path_(path) {
    usingFallback = false;
    // Whether there is a previous run to rotate away is asked of the file
    // actually opened, before opening creates it.
    written_ = fileExists(path.toStdString());
    fd_ = ::open(path.c_str(), logOpenFlags, logFileMode);
    if (fd_ == -1) {
        openFailure_ = std::strerror(errno);
        written_ = fileExists(fallbackPath.toStdString());
        fd_ = ::open(fallbackPath.c_str(), logOpenFlags, logFileMode);
        if (fd_ == -1)
            throw std::runtime_error("Logger could not open the log file \"" + path.toStdString() +
                                     "\" for writing. Check the directory exists and another instance is not "
                                     "already running.");
        path_ = fallbackPath;
    }
    usingFallback = path_ == fallbackPath;
    rotate();
}

fileLogger_element::~fileLogger_element() {
    if (fd_ != -1) ::close(fd_);
}

uniString::utf8 fileLogger_element::backupName(int i) const {
    const std::string& p = path_.toStdString();
    const size_t slash = p.rfind('/');
    const size_t dot = p.rfind('.');
    const std::string number = "_" + stringUtil::tos(i) + ".";
    // Only a dot inside the file name separates an extension.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return uniString::utf8(p + number);
    return uniString::utf8(p.substr(0, dot) + number + p.substr(dot + 1));
}

void fileLogger_element::reopen() { fd_ = ::open(path_.c_str(), logOpenFlags, logFileMode); }

void fileLogger_element::log(const message& m) {
    const uint32_t now = millisecondClock();
    // Unsigned difference: the clock's wrap is harmless, a clock set back
    // shows as a huge difference and rotates.
    if (rotationInterval_ > 0 && now - lastRotation_ > static_cast<uint32_t>(rotationInterval_)) {
        rotate();
        if (rotateAllHook hook = gRotateAllHook.load()) hook("w3c");
    }
    written_ = true;
    const uniString::utf8 line = formatLogLine(m);
    // A failed reopen is retried with every line until the file is back.
    if (fd_ == -1) reopen();
    if (fd_ == -1 || !writeAll(fd_, line)) throw std::runtime_error(fileFailure + path_.toStdString());
}

void fileLogger_element::archiveBackup(const uniString::utf8& backup) {
    // An archive is made only from a backup that has something in it, and
    // only once that backup is open: nothing existing is ever truncated or
    // removed here.
    if (fileSize(backup) <= 0) return;
    FILE* in = openFile(backup, "rb");
    if (!in) return;
    const uniString::utf8 name = stringUtil::textBeforeLast(backup, "_" + stringUtil::tos(backups_)) + "_log_" +
                                 localTimeText("%Y_%m_%d_%H_%M_%S") + ".gz";
    const int out = ::open(name.c_str(), logOpenFlags, logFileMode);
    if (out == -1) {
        fclose(in);
        return;
    }
    appendFileGzipped(in, out, archiveReadSize);
    fclose(in);
    ::close(out);
}

void fileLogger_element::rotate() {
    try {
        lastRotation_ = millisecondClock();
        if (fd_ == -1 || !written_) return;
        ::close(fd_);
        fd_ = -1;
        for (int i = backups_; i >= 1; --i) {
            const uniString::utf8 backup = backupName(i);
            if (i == backups_ && archive_) archiveBackup(backup);
            ::remove(backup.c_str());
            const uniString::utf8 from = i == 1 ? path_ : backupName(i - 1);
            ::rename(from.c_str(), backup.c_str());
        }
        reopen();
        // The new file starts empty; rotating it again before a line is
        // written would push a real backup out for an empty one.
        if (backups_ >= 1) written_ = false;
    } catch (...) {
        // Rotation must never end the logger; the next line reopens.
    }
}

}  // namespace ZYN_logger
