#pragma once
// The two log outputs: coloured lines on the console and the server log
// file, renamed into numbered backups once per interval (and on request),
// the oldest optionally archived with gzip. Both are driven only by the
// logger thread.

#include <cstdint>
#include <string>

#include "base/logger.h"

namespace ZYN_logger {

// The line both outputs write: timestamp, tab, type name, then a tab and the
// value of every field with a non-empty key, then a newline. Control bytes
// inside values are written escaped ("\r", "\n", "\t", "\x1b"), so no
// outside text can forge a line or reach the terminal as an escape sequence.
uniString::utf8 formatLogLine(const message& m);

// The call that rotates the W3C access logs after every rotation the file
// output's interval triggers; the server core registers it, the default does
// nothing. Called on the logger thread with the kind "w3c".
using rotateAllHook = void (*)(const uniString::utf8& kind);
void setRotateAllHook(rotateAllHook hook);

class consoleLogger_element : public element {
public:
    consoleLogger_element() = default;
    // The service frame names its elements; the console needs no name.
    explicit consoleLogger_element(const uniString::utf8& /*serviceName*/, int = 0) {}
    ~consoleLogger_element() override;

    void start() override {}
    // ERROR lines to standard error, every other line to standard output;
    // ERROR, WARN and DEBUG lines coloured. A console that cannot take a
    // line now (a pipe nobody reads, a terminal paused with Ctrl-S) loses
    // it rather than holding up the other outputs; the first loss of a run
    // is reported by throwing, the rest go quietly until a line gets through.
    void log(const message& m) override;
    void stop() override {}

private:
    // The descriptor to write standard output (1) or error (2) through,
    // made on first use: a non-blocking description of its own for a pipe,
    // terminal or socket, so the flag never reaches the descriptor that
    // other processes share; the descriptor itself for anything else.
    int writerFor(int which);

    int out_ = -2;  // -2: not made yet
    int err_ = -2;
    bool ownOut_ = false;
    bool ownErr_ = false;
    // Lines are being lost on standard output, on standard error.
    bool losingOut_ = false;
    bool losingErr_ = false;
};

class fileLogger_element : public element {
public:
    // Opens path, else fallbackPath (usingFallback tells which is in use;
    // also set when path is the fallback), else throws. The previous run's
    // file becomes backup 1 at once.
    fileLogger_element(const uniString::utf8& path, const uniString::utf8& fallbackPath, bool& usingFallback,
                       int backups, bool archive, int rotationIntervalMs);
    // The same, as the service frame calls it with its service name first.
    fileLogger_element(const uniString::utf8& /*serviceName*/, const uniString::utf8& path,
                       const uniString::utf8& fallbackPath, bool& usingFallback, int backups, bool archive,
                       int rotationIntervalMs)
        : fileLogger_element(path, fallbackPath, usingFallback, backups, archive, rotationIntervalMs) {}
    ~fileLogger_element() override;
    fileLogger_element(const fileLogger_element&) = delete;
    fileLogger_element& operator=(const fileLogger_element&) = delete;

    void start() override {}
    // Rotates first when the interval has passed, then appends the line.
    void log(const message& m) override;
    void stop() override {}
    // Never throws.
    void rotate() override;

    const uniString::utf8& path() const { return path_; }
    // Why the configured path could not be opened (strerror), or empty when
    // it was.
    const std::string& openFailure() const { return openFailure_; }
    // "<path before the file name's last '.'>_<i>.<extension>"
    uniString::utf8 backupName(int i) const;

private:
    void archiveBackup(const uniString::utf8& backup);
    void reopen();

    int fd_ = -1;
    uint32_t lastRotation_ = 0;  // wrapping millisecond clock
    int rotationInterval_;
    int backups_;
    bool archive_;
    uniString::utf8 path_;
    std::string openFailure_;
    bool written_ = false;  // the open file has content worth rotating
};

}  // namespace ZYN_logger
