/*
 * Builds one pollfd entry per distinct descriptor from both lists and sleeps in ppoll; the ready
 * flags stay in the local array, so callers learn only the result count.
 */
#include "httplib/pollWait.h"

#include <poll.h>
#include <time.h>

#include <unordered_map>

int pollWait(const std::vector<int>& readSockets, const std::vector<int>& writeSockets, long long timeoutUsec) {
    std::vector<pollfd> fds;
    fds.reserve(readSockets.size() + writeSockets.size());
    std::unordered_map<int, size_t> at;
    auto add = [&](int fd, short events) {
        if (fd < 0) return;
        auto it = at.find(fd);
        if (it != at.end()) {
            fds[it->second].events |= events;
            return;
        }
        at.emplace(fd, fds.size());
        fds.push_back(pollfd{fd, events, 0});
    };
    for (int fd : readSockets) add(fd, POLLIN);
    for (int fd : writeSockets) add(fd, POLLOUT);
    if (timeoutUsec < 0) return ::ppoll(fds.data(), fds.size(), nullptr, nullptr);
    timespec limit;
    limit.tv_sec = static_cast<time_t>(timeoutUsec / 1000000);
    // 1500000 gives 1 s and 500000000 ns; the timespec keeps the microseconds that a millisecond
    // limit would lose.
    limit.tv_nsec = static_cast<long>((timeoutUsec % 1000000) * 1000);
    return ::ppoll(fds.data(), fds.size(), &limit, nullptr);
}
