#pragma once
// What a test watches in its own process while helper threads work: its
// open descriptors, its threads, and a condition that holds eventually.

#include <dirent.h>

#include <chrono>
#include <functional>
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
