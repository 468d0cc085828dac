#pragma once
// A reply held back for a while without holding up the network thread: the
// connection's state asks for a time-out instead of sleeping.

#include <algorithm>
#include <chrono>

#include "server/runnable.h"

class replyDelay {
public:
    void start(std::chrono::milliseconds length) { m_until = std::chrono::steady_clock::now() + length; }
    // Held until a moment given (loginThrottle::turn::answerAt).
    void startAt(std::chrono::steady_clock::time_point until) { m_until = until; }

    // True once the time has come; otherwise the result waits for it.
    bool due(runnable::timeSliceResult& result) const {
        const auto now = std::chrono::steady_clock::now();
        if (now >= m_until) return true;
        // At least a microsecond: a time-out of nothing asks for no limit.
        const auto left =
            std::max<long long>(1, std::chrono::duration_cast<std::chrono::microseconds>(m_until - now).count());
        result.timeout(static_cast<int>(left / 1000000), static_cast<int>(left % 1000000));
        return false;
    }

private:
    std::chrono::steady_clock::time_point m_until;
};
