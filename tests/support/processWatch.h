#pragma once
// What a test watches in its own process while helper threads work: its
// open descriptors, its threads, and a condition that holds eventually.

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <thread>

namespace processWatch {

inline int entriesOf(const char* dir) {
    int n = 0;
    DIR* d = opendir(dir);
    if (!d) return -1;
    while (readdir(d)) ++n;
    closedir(d);
    return n;
}
inline int openDescriptors() { return entriesOf("/proc/self/fd"); }
inline int threads() { return entriesOf("/proc/self/task"); }

// Each open descriptor with what it is ("socket:[N]", "pipe:[N]", a path).
inline std::map<int, std::string> descriptorTargets() {
    std::map<int, std::string> out;
    DIR* d = opendir("/proc/self/fd");
    if (!d) return out;
    const int own = dirfd(d);
    while (const dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const int fd = std::atoi(e->d_name);
        if (fd == own) continue;
        char target[512];
        const ssize_t n = readlinkat(own, e->d_name, target, sizeof target - 1);
        out[fd] = n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string("?");
    }
    closedir(d);
    return out;
}

// The descriptors in after that were not in before, by what they are.
inline std::map<int, std::string> descriptorsAdded(const std::map<int, std::string>& before,
                                                   const std::map<int, std::string>& after) {
    std::map<int, std::string> added;
    for (const auto& [fd, target] : after) {
        auto it = before.find(fd);
        if (it == before.end() || it->second != target) added[fd] = target;
    }
    return added;
}

// True once holds() does, false when it still does not after seconds.
inline bool eventually(const std::function<bool()>& holds, int seconds = 30) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!holds()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace processWatch
