#pragma once
// A file served from memory: read once, kept with its gzip copy.

#include <atomic>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>

#include "base/uniString.h"

class servedFileCache {
public:
    struct content {
        uniString::utf8 text;
        uniString::utf8 gzip;  // empty when compression does not make it smaller
        // Reply heads for the text and for its gzip copy, made by the
        // caller's decorate() when the cache is filled.
        uniString::utf8 head;
        uniString::utf8 gzipHead;
        bool decorated = false;
    };
    using decorator = std::function<void(content&)>;

    // The cached content; when there is none, load() fills it. An empty
    // load() result is not kept, so the next call tries again. Two first
    // uses at once load once: the fill runs under the cache's lock. A given
    // decorate() runs once for a content that has no heads yet.
    std::shared_ptr<const content> get(const std::function<uniString::utf8()>& load,
                                       const decorator& decorate = {});
    void clear();

private:
    std::mutex lock_;
    std::shared_ptr<const content> content_;
};

// The files the front end serves itself, kept for the process (the
// administration mode clearcache empties them), and the time each of the
// icon and the style sheet was first served: its Last-Modified time, 0 until
// then and again after clearcache.
servedFileCache& robotsTxtCache();
servedFileCache& faviconCache();
// Shared with config::getAdminCSS.
servedFileCache& styleSheetCache();
std::atomic<time_t>& faviconFirstServed();
std::atomic<time_t>& styleSheetFirstServed();
