#include "server/socketIO.h"

#include <sys/socket.h>

#include <cerrno>
#include <stdexcept>

#include "base/monotonicClock.h"
#include "base/stringUtil.h"
#include "config/config.h"
#include "server/idleTimer.h"

namespace {

int timeLimitSeconds() { return gOptions.getStreamAutoDumpTime(1); }
bool debugTexts() { return gOptions.microserverdebug(); }

[[noreturn]] void fail(bool always, const uniString::utf8& text) {
    throw std::runtime_error(always || debugTexts() ? text.toStdString() : std::string());
}

}  // namespace

uniString::utf8 socketErrorString(int code) { return socketOps::errorString(code); }

long long readHeaderLineBlocking(socketOps::tSOCKET s, uniString::utf8& line, long long& lastActivity,
                                 const uniString::utf8& logPrefix) {
    return readHeaderLineTimed(s, line, lastActivity, logPrefix, timeLimitSeconds());
}

long long readHeaderLineTimed(socketOps::tSOCKET s, uniString::utf8& line, long long& lastActivity,
                              const uniString::utf8& logPrefix, int limit, lineReadFailure* why) {
    auto failWith = [why](lineReadFailure kind, bool always, const uniString::utf8& text) {
        if (why) *why = kind;
        fail(always, text);
    };
    if (why) *why = lineReadFailure::none;
    const long long now = monotonicMicroseconds();
    if (idleTimer(lastActivity).expired(limit, now)) {
        const idleStamps at = idleStampsFor(now - lastActivity);
        failWith(lineReadFailure::timeout, false,
                 logPrefix + "Timeout waiting for data (" + stringUtil::tos(at.now) + " " + stringUtil::tos(at.last) +
                     " [" + stringUtil::tos(at.seconds) + "] )");
    }

    const size_t maxLine = gOptions.maxheaderlinesize();
    for (;;) {
        uint8_t b;
        const ssize_t n = ::recv(s, &b, 1, 0);
        if (n == 0) failWith(lineReadFailure::closed, false, logPrefix + "Remote socket closed while waiting for data.");
        if (n < 0) {
            const int err = errno;
            if (err == EINTR) continue;
            if (err == EAGAIN || err == EWOULDBLOCK) break;
            failWith(err == ECONNRESET ? lineReadFailure::closed : lineReadFailure::socketError, false,
                     logPrefix + "Socket error while waiting for data. " + socketErrorString(err));
        }
        lastActivity = monotonicMicroseconds();
        line.push_back(b);
        if (line.size() > maxLine)
            failWith(lineReadFailure::tooLong, true,
                     logPrefix + "Protocol header line is too large - exceeds " +
                         stringUtil::tos(static_cast<unsigned long>(maxLine)) + " bytes");
        if (b == '\n') return 0;
    }
    // Never 0 here: 0 tells the caller the line is complete. Without a limit
    // the caller simply looks again after a second.
    if (limit <= 0) return 1000000;
    return idleTimer(lastActivity).microsecondsLeft(limit, monotonicMicroseconds());
}

void installSocketIOSettings() { socketOps::setSendDataSettings(timeLimitSeconds, debugTexts); }

bool sendQueuedReply(socketOps::tSOCKET s, const char*& data, unsigned int& remaining, long long& lastActivity,
                     const uniString::utf8& logPrefix, runnable::timeSliceResult& result) {
    const long long wait = sendDataBuffer(s, data, remaining, lastActivity, logPrefix);
    if (wait == 0) return true;
    result.write(s);
    result.timeoutAfter(wait);
    return false;
}
