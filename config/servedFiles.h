#pragma once
// A file served from memory: read once, kept with its gzip copy.

#include <functional>
#include <memory>
#include <mutex>

#include "base/uniString.h"

class servedFileCache {
public:
    struct content {
        uniString::utf8 text;
        uniString::utf8 gzip;  // empty when compression does not make it smaller
    };

    // The cached content; when there is none, load() fills it. An empty
    // load() result is not kept, so the next call tries again. Two first
    // uses at once load once: the fill runs under the cache's lock.
    std::shared_ptr<const content> get(const std::function<uniString::utf8()>& load);
    void clear();

private:
    std::mutex lock_;
    std::shared_ptr<const content> content_;
};
