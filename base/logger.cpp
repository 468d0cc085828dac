#include "base/logger.h"

#include <time.h>

#include <cstring>
#include <iterator>
#include <stdexcept>
#include <string>

#include "base/thread.h"
#include "base/unicode.h"

namespace ZYN_logger {

namespace {

uniString::utf8 typeNameOf(int type) {
    switch (type) {
        case 'D': return "DEBUG";
        case 'E': return "ERROR";
        case 'I': return "INFO";
        case 'W': return "WARN";
        default: return uniString::utf8();
    }
}

}  // namespace

uniString::utf8 localTimeText(const char* format) {
    const time_t now = ::time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    char buf[64];
    const size_t n = strftime(buf, sizeof(buf), format, &t);
    return uniString::utf8(buf, n);
}

namespace {

message textMessage(int type, const uniString::utf8& text) { return message(type, {{"msg", text}}); }

// A record's stamp: the local time only changes once a second, and working
// it out takes the C library's time-zone lock, which every thread logging at
// once would queue on.
const uniString::utf8& stampNow() {
    thread_local time_t second = -1;
    thread_local uniString::utf8 text;
    const time_t now = ::time(nullptr);
    if (now != second) {
        second = now;
        text = localTimeText("%Y-%m-%d %H:%M:%S");
    }
    return text;
}

}  // namespace

message::message(int type_, const fieldMap& fields_)
    : type(type_), typeName(typeNameOf(type_)), timestamp(stampNow()), fields(fields_) {}

uniString::utf8 logExcerpt(const uniString::utf8& text) { return uniString::cutAtCharBoundary(text, maxLoggedOutsideText); }

uniString::utf8 bannerFirstLine(bool daemonMode) {
    const std::string edge(18, '*');
    return edge + (daemonMode ? std::string("<<RUNNING_IN__DAEMON_MODE>>") : std::string(27, '*')) + edge;
}

bool isBannerFirstLine(const char* text, size_t n) {
    for (bool daemon : {false, true}) {
        const uniString::utf8 line = bannerFirstLine(daemon);
        if (n == line.size() && std::memcmp(text, line.data(), n) == 0) return true;
    }
    return false;
}

message makeErrorMessage(const uniString::utf8& text) { return textMessage('E', text); }
message makeWarnMessage(const uniString::utf8& text) { return textMessage('W', text); }
message makeLogMessage(const uniString::utf8& text) { return textMessage('I', text); }
message makeDebugMessage(const uniString::utf8& text) { return textMessage('D', text); }

logger::logger(size_t maxQueued) : maxQueued_(maxQueued) {}

logger::~logger() {
    // The thread must be gone before the queue, its lock and the elements.
    try {
        stopThread();
    } catch (...) {
    }
    for (auto& e : elements_) {
        try {
            if (e) e->stop();
        } catch (...) {
        }
    }
    elements_.clear();
}

void logger::reportDroppedLocked() {
    if (dropped_ == 0) return;
    queue_.push_back(makeWarnMessage(uniString::utf8(std::to_string(dropped_) + " log records dropped")));
    dropped_ = 0;
}

void logger::log(const message& m) {
    // Copied before the lock, and the thread woken only when it sleeps:
    // many threads logging at once then hardly wait on each other.
    message copy(m);
    bool wake = false;
    {
        stackLock l(queueLock_);
        const bool control = copy.type == message::stopRecord || copy.type == message::rotateRecord;
        if (!control && queue_.size() + taken_ >= maxQueued_) {
            ++dropped_;
            return;
        }
        // A control record always has room, so the count goes ahead of it too.
        reportDroppedLocked();
        queue_.push_back(std::move(copy));
        wake = waiting_;
        waiting_ = false;
    }
    if (wake) queueCond_.signal();
}

void logger::addElement(std::unique_ptr<element> e) {
    if (e) elements_.push_back(std::move(e));
}

void logger::start() {
    if (running_) throw std::runtime_error("thread::start() - Already exists");
    if (pthread_create(&thread_, nullptr, &logger::threadEntry, this) != 0)
        throw std::runtime_error("thread::start() - Could not start thread");
    running_ = true;
}

void logger::stopThread() {
    if (!running_) return;
    log(message(message::stopRecord, {}));
    pthread_join(thread_, nullptr);
    running_ = false;
}

void* logger::threadEntry(void* self) {
    // Only the signal thread receives the server's signals.
    blockSignals();
    static_cast<logger*>(self)->run();
    return nullptr;
}

void logger::run() {
    std::deque<message> batch;
    for (;;) {
        try {
            {
                stackLock l(queueLock_);
                // Drained after a drop with nothing new to follow: the count
                // is not left waiting for the next record.
                if (queue_.empty()) reportDroppedLocked();
                while (queue_.empty()) {
                    waiting_ = true;
                    queueCond_.wait(queueLock_);
                }
                waiting_ = false;
                // Everything queued goes out in one turn of the lock.
                batch.swap(queue_);
                taken_ = batch.size();
            }
            for (; !batch.empty(); batch.pop_front()) {
                --taken_;
                const message& m = batch.front();
                if (m.type == message::stopRecord) {
                    // A pause (an output added, the log file switched):
                    // what was logged after it waits for the restart.
                    stackLock l(queueLock_);
                    queue_.insert(queue_.begin(), std::make_move_iterator(batch.begin() + 1),
                                  std::make_move_iterator(batch.end()));
                    taken_ = 0;
                    return;
                }
                if (m.type == message::rotateRecord) {
                    // An output whose rotation throws must not end the thread
                    // nor keep the others from rotating.
                    for (auto& e : elements_) {
                        try {
                            e->rotate();
                        } catch (...) {
                        }
                    }
                    continue;
                }
                writeToAll(m);
            }
        } catch (...) {
            // Our own lock or wait failed: nothing sensible is left to do.
            return;
        }
    }
}

void logger::writeToAll(const message& m) {
    for (auto& e : elements_) {
        uniString::utf8 failure;
        try {
            e->log(m);
            continue;
        } catch (const std::exception& ex) {
            failure = ex.what();
        } catch (...) {
            failure = "Unknown exception";
        }
        // Every output hears about the failure, the failing one included.
        const message err = makeErrorMessage(failure);
        for (auto& other : elements_) other->logNoThrow(err);
    }
}

std::unique_ptr<logger> loggerHandle::detach() {
    stackLock l(lock_);
    return std::move(current_);
}

void loggerHandle::log(const message& m) {
    try {
        stackLock l(lock_);
        if (current_) current_->log(m);
    } catch (...) {
        // A log call must never take its caller down.
    }
}

void loggerHandle::install(std::unique_ptr<logger> l) {
    stop();
    stackLock h(lock_);
    current_ = std::move(l);
}

void loggerHandle::stop() {
    // Joined and destroyed outside the handle lock: the logger thread itself
    // may log (an output's rotation reports through gLogger).
    std::unique_ptr<logger> old = detach();
    old.reset();
}

logger* loggerHandle::get() {
    stackLock l(lock_);
    return current_.get();
}

loggerHandle::operator bool() { return get() != nullptr; }

}  // namespace ZYN_logger

ZYN_logger::loggerHandle gLogger;
