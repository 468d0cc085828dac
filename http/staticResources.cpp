/*
 * Answers requests for fixed resources from built-in data or from configured files kept in a
 * cache, and writes the legacy status line. For the icon and the style sheet, control first tests
 * the request's date against the shared time of the first serve and may end with a 304. Otherwise
 * that time is set if it is still unset, and only then is the 200 reply built, since the time can
 * become part of a cached head. Cached content pairs a plain and a gzip body with a head for each,
 * and the two halves must not be mixed.
 */
#include "http/staticResources.h"

#include "base/gzipUtil.h"
#include "base/serviceUtil.h"
#include "base/stringUtil.h"
#include "base/xmlEscape.h"
#include "config/config.h"
#include "http/builtinImages.h"
#include "http/protocol_HTTPStyle.h"
#include "http/streamSnapshot.h"
#include "http/statsDocument.h"
#include "http/styleSheets.h"

namespace staticResources {

const char robotsText[] = "User-agent:*\r\nDisallow:/";
// Complete as it stands, blank line included, because a 304 has no body and this reply is sent
// without httpReply.
const char notModifiedReply[] = "HTTP/1.1 304 Not Modified\r\nConnection:close\r\n\r\n";

namespace {

// Ends right after "Content-Length:" so that the body size can be appended directly. cssHead
// instead ends with a full header line, and httpReply completes it.
const char robotsHead[] = "HTTP/1.1 200 OK\r\nContent-Type:text/plain\r\nConnection:close\r\nContent-Length:";
// Vary tells caches between client and server that the body depends on Accept-Encoding, so a gzip
// copy is not handed to a client that cannot read it.
const char cssHead[] = "HTTP/1.1 200 OK\r\nContent-Type:text/css\r\nVary:Accept-Encoding\r\n";

std::string decimal(size_t n) { return stringUtil::tos(static_cast<unsigned long>(n)); }

const uniString::utf8& builtinIcon() {
    // The size is passed explicitly because image bytes may contain zeros, which would cut a C
    // string short. The static is built once, on the first call.
    static const uniString::utf8 icon(builtinImages::siteIcon, builtinImages::siteIconSize);
    return icon;
}
const uniString::utf8& builtinIconGzip() {
    static const uniString::utf8 z = [] {
        // compressData works in place, so it gets a copy and the plain icon stays intact.
        uniString::utf8 t = builtinIcon();
        compressData(t);
        return t;
    }();
    return z;
}

// The built-in gzip forms are made at start-up, so no request pays for them.
[[maybe_unused]] const bool builtinFormsMade =
    (styleSheets::v2Gzip(), styleSheets::v1Gzip(), builtinIconGzip(), true);

// The cached copy for a client that takes gzip, when there is one.
uniString::utf8 fromCache(const servedFileCache::content& c, bool gzip) {
    // Head and body are picked together: gzipHead holds the compressed length and the
    // Content-Encoding line, which would be wrong for the plain text.
    if (gzip && !c.gzip.empty()) return c.gzipHead + c.gzip;
    return c.head + c.text;
}

}  // namespace

// A parsed time of 0 counts as no usable date, and a firstServed of 0 means nothing has been
// served yet; both rule out a 304. With firstServed 1000 and now 5000, a date of 1000 gives a 304
// while 999 asks for a full reply.
bool notModified(const uniString::utf8& ifModifiedSince, time_t firstServed, time_t now) {
    const time_t t = parseRFCDate(ifModifiedSince.empty() ? uniString::utf8("0") : ifModifiedSince);
    return t != 0 && now - t <= oneYear && firstServed != 0 && t >= firstServed;
}

uniString::utf8 robotsReply(const uniString::utf8& file, servedFileCache& cache, bool gzip) {
    // The 24 is the byte length of robotsText: 12 for the first line, 2 for the line break and 10
    // for the second. It has to change with the text. This built-in form goes out uncompressed
    // even when the client takes gzip.
    if (file.empty()) return uniString::utf8(robotsHead) + "24\r\n\r\n" + robotsText;
    // The first callback supplies the text. The second writes the heads and needs the text and its
    // gzip form in place, since it measures both.
    const auto c = cache.get([&file] { return loadLocalFile(file); },
                             [](servedFileCache::content& c) {
                                 // The blank line is part of the cached head here, because
                                 // fromCache only joins head and body.
                                 c.head = robotsHead + decimal(c.text.size()) + "\r\n\r\n";
                                 if (!c.gzip.empty())
                                     c.gzipHead = robotsHead + decimal(c.gzip.size()) +
                                                  "\r\nContent-Encoding:gzip\r\n\r\n";
                             });
    // A failed load shows up as empty text, so a file that exists but is empty is answered as not
    // found too.
    if (c->text.empty()) return protocol_HTTPStyle::notFoundReply;
    return fromCache(*c, gzip);
}

uniString::utf8 faviconReply(const uniString::utf8& file, const uniString::utf8& mimeType, servedFileCache& cache,
                             time_t firstServed, time_t now, bool gzip) {
    // The type is a configured value placed inside a header line, where a stray line break would
    // end the line and begin another header.
    const uniString::utf8 type = stringUtil::withoutControlBytes(mimeType);
    if (file.empty()) {
        // An empty compressed form counts as unavailable and the plain icon is sent. The choice
        // comes before the head is written, so that Content-Length measures the bytes really sent.
        const bool packed = gzip && !builtinIconGzip().empty();
        const uniString::utf8& icon = packed ? builtinIconGzip() : builtinIcon();
        uniString::utf8 out("HTTP/1.1 200 OK\r\nContent-Type:" + type + "\r\nContent-Length:" + decimal(icon.size()) +
                            "\r\n");
        if (packed) out += "Content-Encoding:gzip\r\n";
        out += "Expires:" + getRFCDate(now + oneYear) + "\r\nLast-Modified:" + getRFCDate(now) + "\r\n\r\n";
        return out + icon;
    }
    const auto c = cache.get([&file] { return loadLocalFile(file); },
                             [&](servedFileCache::content& c) {
                                 // This piece carries the blank line that ends the head, so it
                                 // must come last in both heads. firstServed is stored in the
                                 // cached head and has to be settled before this call.
                                 const uniString::utf8 dates = "Expires:" + getRFCDate(now + oneYear) +
                                                               "\r\nLast-Modified:" + getRFCDate(firstServed) +
                                                               "\r\n\r\n";
                                 const uniString::utf8 start = "HTTP/1.1 200 OK\r\nContent-Type:" + type +
                                                               "\r\nContent-Length:";
                                 c.head = start + decimal(c.text.size()) + "\r\n" + dates;
                                 if (!c.gzip.empty())
                                     c.gzipHead =
                                         start + decimal(c.gzip.size()) + "\r\nContent-Encoding:gzip\r\n" + dates;
                             });
    if (c->text.empty()) return protocol_HTTPStyle::notFoundReply;
    return fromCache(*c, gzip);
}

uniString::utf8 styleSheetReply(const uniString::utf8& choice, servedFileCache& cache, time_t firstServed,
                                time_t now, bool gzip) {
    // An empty setting means the light style, v2.
    const uniString::utf8 v = choice.empty() ? uniString::utf8("v2") : choice;
    uniString::utf8 out;
    if (v == "v2" || v == "v1") {
        const bool light = v == "v2";
        out = cssHead;
        // This line and the choice of text below depend on the same flag and must agree, or the
        // client would decode the wrong form.
        if (gzip) out += "Content-Encoding:gzip\r\n";
        out += "Expires:" + getRFCDate(now + oneYear) + "\r\nLast-Modified:" + getRFCDate(firstServed) + "\r\n";
        const uniString::utf8& text = light ? (gzip ? styleSheets::v2Gzip() : styleSheets::v2())
                                            : (gzip ? styleSheets::v1Gzip() : styleSheets::v1());
        // The text is already in its final form, so httpReply is told not to compress it again.
        return httpReply(out, text, false);
    }
    // The light style stands in for a file that cannot be read, and stays.
    const auto c = cache.get(
        [&v] {
            const uniString::utf8 text = loadLocalFile(v);
            // The fallback is stored as the text of the unreadable file, which is why no not-found
            // branch follows here, unlike for the robots text and the icon.
            return text.empty() ? styleSheets::v2() : text;
        },
        [&](servedFileCache::content& c) {
            // Unlike the cached robots and icon heads, these stay open, without a length or blank
            // line, because the reply goes through httpReply.
            c.head = cssHead + uniString::utf8("Expires:") + getRFCDate(now + oneYear) + "\r\nLast-Modified:" +
                     getRFCDate(firstServed) + "\r\n";
            // Written even when there is no gzip form; the packed test below then leaves it
            // unused.
            c.gzipHead = c.head + "Content-Encoding:gzip\r\n";
        });
    const bool packed = gzip && !c->gzip.empty();
    const uniString::utf8& text = packed ? c->gzip : c->text;
    return httpReply(packed ? c->gzipHead : c->head, text, false);
}

uniString::utf8 imageReply(bool expand) {
    const unsigned char* bytes = expand ? builtinImages::expandPng : builtinImages::collapsePng;
    const size_t size = expand ? builtinImages::expandPngSize : builtinImages::collapsePngSize;
    // PNG data is compressed already, so gzip is not asked for.
    return httpReply("HTTP/1.1 200 OK\r\nContent-Type:image/png\r\nConnection:close\r\n", uniString::utf8(bytes, size),
                     false);
}

uniString::utf8 statusLineReply(const streamInfo& info, bool sourceConnected, const stats::figures& figures,
                                size_t listenerLimit, bool gzip) {
    uniString::utf8 body("<html><body>");
    // The order is fixed: listeners, source flag, peak, limit, unique listeners, bitrate, title.
    // For example 12,1,40,100,10,128 and then the title. As the title comes last, a reader can
    // take everything after the sixth comma as the title, even if it contains commas.
    body += stringUtil::tos(figures.listeners) + "," + (sourceConnected ? "1" : "0") + "," +
            stringUtil::tos(figures.peak) + "," + decimal(listenerLimit) + "," + stringUtil::tos(figures.unique) +
            "," + stringUtil::tos(info.bitrate) + ",";
    body += escapeXML(info.currentTitle);
    body += "</body></html>";
    return httpReply(
        "HTTP/1.1 200 OK\r\nContent-Type:text/html;charset=utf-8\r\nCache-Control:no-cache\r\nConnection:close\r\n",
        body, gzip);
}

}  // namespace staticResources

namespace {

// Set once, by the first request that finds it unset.
time_t firstServe(std::atomic<time_t>& first, time_t now) {
    time_t expected = 0;
    // When several first requests race, one exchange succeeds and the others leave the stored time
    // alone. Loading afterwards gives all of them the winner's time, not their own.
    first.compare_exchange_strong(expected, now);
    return first.load();
}

}  // namespace

void protocol_HTTPStyle::sendRobotsTxt(timeSliceResult& result) {
    sendMessageAndClose(staticResources::robotsReply(gOptions.robotstxtfile(), robotsTxtCache(),
                                                     m_request.gzipAccepted()),
                        result);
}

void protocol_HTTPStyle::sendFavicon(timeSliceResult& result) {
    const time_t now = ::time(nullptr);
    // This test has to precede firstServe: until a first full reply the stored time is 0, so no
    // client can get a 304 for an icon never served.
    if (staticResources::notModified(m_request.header("if-modified-since"), faviconFirstServed().load(), now)) {
        sendMessageAndClose(staticResources::notModifiedReply, result);
        return;
    }
    const time_t first = firstServe(faviconFirstServed(), now);
    sendMessageAndClose(staticResources::faviconReply(gOptions.faviconfile(), gOptions.faviconmimetype(),
                                                      faviconCache(), first, now, m_request.gzipAccepted()),
                        result);
}

void protocol_HTTPStyle::sendIndexCSS(timeSliceResult& result) {
    const time_t now = ::time(nullptr);
    // The same sequence as for the icon, with a first-serve time and a cache of its own.
    if (staticResources::notModified(m_request.header("if-modified-since"), styleSheetFirstServed().load(), now)) {
        sendMessageAndClose(staticResources::notModifiedReply, result);
        return;
    }
    const time_t first = firstServe(styleSheetFirstServed(), now);
    sendMessageAndClose(staticResources::styleSheetReply(gOptions.admincssfile(), styleSheetCache(), first, now,
                                                         m_request.gzipAccepted()),
                        result);
}

void protocol_HTTPStyle::sendCollapseImage(timeSliceResult& result) {
    sendMessageAndClose(staticResources::imageReply(false), result);
}

void protocol_HTTPStyle::sendExpandImage(timeSliceResult& result) {
    sendMessageAndClose(staticResources::imageReply(true), result);
}

void protocol_HTTPStyle::clearStaticResourceCaches() { gOptions.clearServedFileCaches(); }

void protocol_HTTPStyle::sendLegacyStatus(size_t streamId, timeSliceResult& result) {
    const stats::figures f = stats::getStats(streamId, false);
    const streamSnapshot s(streamId);
    // maxUsers is signed, so zero and negative values are turned into 0, which listenerLimit reads
    // as no limit of the stream's own.
    const size_t own = s.info.maxUsers > 0 ? static_cast<size_t>(s.info.maxUsers) : 0;
    sendMessageAndClose(staticResources::statusLineReply(s.info, s.extra.sourceIsConnected, f,
                                                         statsDocument::listenerLimit(own, gOptions.maxuser()),
                                                         m_request.gzipAccepted()),
                        result);
}
