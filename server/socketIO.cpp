#include "server/socketIO.h"

#include <sys/socket.h>

#include <cerrno>
#include <stdexcept>

#include "base/stringUtil.h"
#include "config/config.h"

namespace {

int timeLimitSeconds() { return gOptions.getStreamAutoDumpTime(1); }
bool debugTexts() { return gOptions.microserverdebug(); }

[[noreturn]] void fail(bool always, const uniString::utf8& text) {
    throw std::runtime_error(always || debugTexts() ? text.toStdString() : std::string());
}

}  // namespace

uniString::utf8 socketErrorString(int code) { return socketOps::errorString(code); }

int readHeaderLineBlocking(socketOps::tSOCKET s, uniString::utf8& line, time_t& lastActivity,
                           const uniString::utf8& logPrefix) {
    return readHeaderLineTimed(s, line, lastActivity, logPrefix, timeLimitSeconds());
}

int readHeaderLineTimed(socketOps::tSOCKET s, uniString::utf8& line, time_t& lastActivity,
                        const uniString::utf8& logPrefix, int limit, lineReadFailure* why) {
    auto failWith = [why](lineReadFailure kind, bool always, const uniString::utf8& text) {
        if (why) *why = kind;
        fail(always, text);
    };
    if (why) *why = lineReadFailure::none;
    const time_t now = ::time(nullptr);
    if (limit > 0 && now - lastActivity >= limit)
        failWith(lineReadFailure::timeout, false,
                 logPrefix + "Timeout waiting for data (" + stringUtil::tos(static_cast<long>(now)) + " " +
                     stringUtil::tos(static_cast<long>(lastActivity)) + " [" +
                     stringUtil::tos(static_cast<long>(now - lastActivity)) + "] )");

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
        lastActivity = ::time(nullptr);
        line.push_back(b);
        if (line.size() > maxLine)
            failWith(lineReadFailure::tooLong, true,
                     logPrefix + "Protocol header line is too large - exceeds " +
                         stringUtil::tos(static_cast<unsigned long>(maxLine)) + " bytes");
        if (b == '\n') return 0;
    }
    // Never 0 here: 0 tells the caller the line is complete. Without a limit
    // the caller simply looks again after a second.
    if (limit <= 0) return 1;
    const long left = static_cast<long>(limit) + static_cast<long>(lastActivity) - static_cast<long>(::time(nullptr));
    return left < 1 ? 1 : static_cast<int>(left);
}

void installSocketIOSettings() { socketOps::setSendDataSettings(timeLimitSeconds, debugTexts); }

bool sendQueuedReply(socketOps::tSOCKET s, const char*& data, unsigned int& remaining, time_t& lastActivity,
                     const uniString::utf8& logPrefix, runnable::timeSliceResult& result) {
    const int wait = sendDataBuffer(s, data, remaining, lastActivity, logPrefix);
    if (wait == 0) return true;
    result.write(s);
    result.timeout(wait);
    return false;
}
