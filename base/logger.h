#pragma once
// The process-wide queued logger. Callers build a record with one of the
// make...Message builders and hand it to gLogger.log(), which only queues a
// copy; the logger thread writes each record to every output element in
// queue order, so no caller ever waits for a disk or a terminal.

#include <pthread.h>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "base/sync.h"
#include "base/uniString.h"

namespace ZYN_logger {

class message {
public:
    using fieldMap = std::map<uniString::utf8, uniString::utf8>;

    // Control records carry no fields and never reach an output.
    static constexpr int stopRecord = 0;    // the logger thread ends
    static constexpr int rotateRecord = 1;  // every output element rotates

    // Stamps the current local time.
    message(int type, const fieldMap& fields);

    int type;
    uniString::utf8 typeName;   // "ERROR", "WARN", "INFO", "DEBUG", else empty
    uniString::utf8 timestamp;  // "%Y-%m-%d %H:%M:%S"
    fieldMap fields;            // the builders put the whole text under "msg"
};

// The local time now, through strftime with format (at most 63 bytes).
uniString::utf8 localTimeText(const char* format);

message makeErrorMessage(const uniString::utf8& text);
message makeWarnMessage(const uniString::utf8& text);
message makeLogMessage(const uniString::utf8& text);
message makeDebugMessage(const uniString::utf8& text);

// A log or access line carries at most this much of any one outside text
// (a title, a header, a request line), so a client cannot make one line, or
// one line per listener, as large as it likes. logSafe (base/logSafe.h) cuts
// what it escapes to it.
constexpr size_t maxLoggedOutsideText = 1024;
// The text cut to that size at a character boundary, for a line whose own
// encoding (the W3C fields) already keeps control bytes out.
uniString::utf8 logExcerpt(const uniString::utf8& text);

// The first line of the server's start-up banner: 18 asterisks, the daemon
// notice (or 27 asterisks more), 18 asterisks. The log page hides the banner
// from this line on; no other text starts that, so the line is named here
// for both the banner and the page.
uniString::utf8 bannerFirstLine(bool daemonMode);
// The n bytes at text are either form of that line, exactly.
bool isBannerFirstLine(const char* text, size_t n);

// One output. Only the logger thread calls log and rotate, one record at a
// time; failures are reported by throwing.
template <class T>
class logger_element {
public:
    virtual void start() = 0;
    virtual void log(const T& m) = 0;
    virtual void logNoThrow(const T& m) {
        try {
            log(m);
        } catch (...) {
        }
    }
    virtual void stop() = 0;
    virtual void rotate() {}
    virtual ~logger_element() {}
};

using element = logger_element<message>;

class logger {
public:
    // Records waiting for the outputs at most: past it records are dropped
    // and counted, so an output that stalls cannot make the queue hold the
    // process's memory; "N log records dropped" follows once there is room.
    static constexpr size_t defaultMaxQueued = 100000;

    explicit logger(size_t maxQueued = defaultMaxQueued);
    // Ends a still running thread first (after the records already queued),
    // then stops and deletes the elements in the order they were added.
    ~logger();
    logger(const logger&) = delete;
    logger& operator=(const logger&) = delete;

    // Queues a copy and wakes the logger thread when it sleeps. Callable from any thread,
    // with any other lock held: the queue lock is the innermost lock.
    // Control records are always queued.
    void log(const message& m);

    // Only while the thread does not run (before start, after stopThread).
    void addElement(std::unique_ptr<element> e);
    size_t elementCount() const { return elements_.size(); }

    // Starts the logger thread; throws "thread::start() - Already exists" or
    // "thread::start() - Could not start thread".
    void start();
    // Queues a stop record and joins the thread: everything queued before it
    // is written. Nothing happens when the thread does not run.
    void stopThread();
    bool running() const { return running_; }

private:
    static void* threadEntry(void* self);
    void run();
    void writeToAll(const message& m);

    bool running_ = false;
    pthread_t thread_{};
    std::vector<std::unique_ptr<element>> elements_;
    // Under the queue lock: queues the dropped-records line, if one is owed.
    void reportDroppedLocked();

    std::deque<message> queue_;
    // Records the thread has taken off the queue and not yet begun to write:
    // they still count against maxQueued_.
    std::atomic<size_t> taken_{0};
    size_t maxQueued_;
    size_t dropped_ = 0;
    ZYN_namespace::mutex queueLock_;
    conditionVariable queueCond_;
    bool waiting_ = false;  // the thread sleeps on queueCond_ (under the queue lock)
};

// What gLogger is: the current logger, or none. Logging while there is none
// (before the first start, after a stop) drops the record.
class loggerHandle {
public:
    void log(const message& m);
    // gLogger->log(...) reads as well as gLogger.log(...).
    loggerHandle* operator->() { return this; }

    // Makes l the current logger; a previous one is stopped and destroyed.
    void install(std::unique_ptr<logger> l);
    // Stops the current logger after its queued records, destroys it and
    // leaves none. Throws nothing.
    void stop();
    // The current logger, for the service frame on the main thread only.
    logger* get();
    explicit operator bool();

private:
    std::unique_ptr<logger> detach();

    ZYN_namespace::mutex lock_;
    std::unique_ptr<logger> current_;
};

}  // namespace ZYN_logger

extern ZYN_logger::loggerHandle gLogger;
