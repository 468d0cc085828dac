/*
 * Keeps served files in memory as plain and gzip text, and works out the response when statistics
 * or pages are hidden. The getters and the cache accessors below share process-wide caches, each
 * filled on first use and kept until clearServedFileCaches empties it. The hide check returns a
 * complete response, or empty text to let the request go on. A few small getters for log and
 * configuration names follow.
 */
#include "config/servedFiles.h"

#include "base/gzipUtil.h"
#include "base/serviceUtil.h"
#include "base/stringUtil.h"
#include "config/config.h"

// The lock is held while load and decorate run, so simultaneous first requests load once. Neither
// callback may use the same cache, as the mutex is not recursive.
std::shared_ptr<const servedFileCache::content> servedFileCache::get(
    const std::function<uniString::utf8()>& load, const decorator& decorate) {
    std::lock_guard<std::mutex> g(lock_);
    if (!content_) {
        uniString::utf8 text = load();
        // Empty text is not cached, so the next call tries to load again.
        if (!text.empty()) {
            auto c = std::make_shared<content>();
            c->text = text;
            c->gzip = std::move(text);
            // When compression fails the plain text is still cached, and the empty gzip text tells
            // callers there is no compressed form.
            if (!compressData(c->gzip)) c->gzip.clear();
            content_ = std::move(c);
        }
    }
    if (content_ && decorate && !content_->decorated) {
        // Earlier callers may still hold the old content, so a copy is decorated and swapped in.
        // The flag limits this to once per load; afterwards callers without a decorator get the
        // decorated content too.
        auto c = std::make_shared<content>(*content_);
        decorate(*c);
        c->decorated = true;
        content_ = std::move(c);
    }
    // Never null, so callers can dereference the result directly.
    return content_ ? content_ : std::make_shared<const content>();
}

// Content already handed out lives on with its holders; only the next get loads afresh.
void servedFileCache::clear() {
    std::lock_guard<std::mutex> g(lock_);
    content_.reset();
}

// Only gOptions serves files, so the caches are the process's own.
namespace {
servedFileCache gCrossdomainCache;
servedFileCache gFlashPlayerCache;
servedFileCache gAdminCssCache;
servedFileCache gRobotsTxtCache;
servedFileCache gFaviconCache;
std::atomic<time_t> gFaviconFirstServed{0};
std::atomic<time_t> gStyleSheetFirstServed{0};

const char kForbidden[] = "HTTP/1.1 403 Service Forbidden\r\nConnection:close\r\n\r\n";

uniString::utf8 crossdomainText(const config& c) {
    uniString::utf8 text = loadLocalFile(c.flashpolicyfile());
    if (!text.empty()) return text;
    std::string ports = stringUtil::tos(c.portbase());
    const int legacy = config::legacySourcePortInEffect();
    // With portbase 8000 and a legacy port of 8001 the list reads "8000,8001"; a legacy port of 0
    // or below leaves "8000". The generated text is cached like a file, so a port change shows
    // only after a clear.
    if (legacy > 0) ports += "," + stringUtil::tos(legacy);
    return uniString::utf8(
        "<?xml version=\"1.0\"?>\n"
        "<!DOCTYPE cross-domain-policy SYSTEM \"http://www.example.org/xml/dtds/cross-domain-policy.dtd\">\n"
        "<cross-domain-policy>\n"
        "<allow-access-from domain=\"*\" to-ports=\"" + ports + "\"/>\n"
        "</cross-domain-policy>");
}
}  // namespace

uniString::utf8 config::getCrossdomainFile() {
    // The text is copied out before the temporary pointer goes, so the result does not depend on
    // the cache. The gzip getter uses the same entry, and whichever runs first fills both forms.
    return gCrossdomainCache.get([this] { return crossdomainText(*this); })->text;
}
uniString::utf8 config::getCrossdomainFileGzip() {
    return gCrossdomainCache.get([this] { return crossdomainText(*this); })->gzip;
}

uniString::utf8 config::getFlashPlayerFile() {
    return gFlashPlayerCache.get([] { return loadLocalFile(uniString::utf8("marovia.swf")); })->text;
}
uniString::utf8 config::getFlashPlayerFileGzip() {
    return gFlashPlayerCache.get([] { return loadLocalFile(uniString::utf8("marovia.swf")); })->gzip;
}

uniString::utf8 config::getAdminCSS() {
    return gAdminCssCache.get([this] { return loadLocalFile(admincssfile()); })->text;
}
uniString::utf8 config::getAdminCSSGzip() {
    return gAdminCssCache.get([this] { return loadLocalFile(admincssfile()); })->gzip;
}

servedFileCache& robotsTxtCache() { return gRobotsTxtCache; }
servedFileCache& faviconCache() { return gFaviconCache; }
// The same cache as behind getAdminCSS, so whichever user fills it first decides what both serve.
servedFileCache& styleSheetCache() { return gAdminCssCache; }
std::atomic<time_t>& faviconFirstServed() { return gFaviconFirstServed; }
std::atomic<time_t>& styleSheetFirstServed() { return gStyleSheetFirstServed; }

void config::clearServedFileCaches() {
    gCrossdomainCache.clear();
    gFlashPlayerCache.clear();
    gAdminCssCache.clear();
    gRobotsTxtCache.clear();
    gFaviconCache.clear();
    // The first-served times go back to their starting value together with the contents they
    // belong to.
    gFaviconFirstServed.store(0);
    gStyleSheetFirstServed.store(0);
}

uniString::utf8 config::getHideStats(size_t streamId) const {
    // Id 0 stands for the server as a whole. A stream value that is set but empty falls through to
    // the server-wide one.
    if (streamId != 0 && streamhidestats_set(streamId)) {
        const uniString::utf8 own = streamhidestats(streamId);
        if (!own.empty()) return own;
    }
    return hidestats();
}

uniString::utf8 config::checkHideStats(size_t streamId, bool statsPage, bool useHomePage, bool gzip) const {
    const uniString::utf8 h = getHideStats(streamId);
    // "all" hides whatever is asked for, "stats" only a statistics page; other values hide
    // nothing.
    const bool hidden = h == "all" || (statsPage && h == "stats");
    if (!hidden) return {};
    const uniString::utf8 serverTarget = redirecturl();
    if (streamId != 0) {
        if (streamredirecturl_set(streamId)) {
            const uniString::utf8 own = streamredirecturl(streamId);
            if (!own.empty()) return redirect(own, gzip);
        }
        // For a stream this comes before the server-wide redirect, while for id 0 the order is
        // reversed: with only redirecturl set, a hidden statistics page of stream 3 leads to
        // /index.html, but that of id 0 to redirecturl.
        if (statsPage) return redirect(uniString::utf8("/index.html"), gzip);
        if (useHomePage)
            return redirect("/home.html?sid=" + uniString::utf8(stringUtil::tos(static_cast<unsigned long>(streamId))),
                            gzip);
        if (!serverTarget.empty()) return redirect(serverTarget, gzip);
        return uniString::utf8(kForbidden);
    }
    if (!serverTarget.empty()) return redirect(serverTarget, gzip);
    if (statsPage) return redirect(uniString::utf8("/index.html"), gzip);
    return uniString::utf8(kForbidden);
}

bool config::getScreenLog() const {
    // Turning log off silences the screen too, whatever screenlog says.
    return !isDaemonMode() && screenlog() && log();
}

uniString::utf8 config::getRealLogFile() const {
    return log() ? logfile() : uniString::utf8();
}

uniString::utf8 config::getConfigFile() const {
    // One view serves both the emptiness test and the read, so they look at the same list.
    const auto s = view();
    return s->configFile.empty() ? uniString::utf8() : s->configFile[0];
}

const uniString::utf8& config::serviceName() {
    // A function-local static is built on first use and outlives the call, so the returned
    // reference stays valid.
    static const uniString::utf8 name("mv_rive2");
    return name;
}

const std::string& config::logSectionName() {
    static const std::string prefix("[CONFIG] ");
    return prefix;
}
