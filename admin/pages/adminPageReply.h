#pragma once
// What every administration page shares: the frame (document head, header
// block with the uptime cell, the build line and a menu bar), its reply head,
// the script that counts the server's running time in the header, and the
// display form of relay and backup addresses.

#include <cstddef>

#include "base/uniString.h"

namespace adminPage {

// The length line of a page: "Content-Length:" or "Content-Length: ".
enum class lengthLine { tight, spaced };

// The whole reply for a finished HTML body: the 200 head (with
// "Cache-Control:no-cache" when noCache), the body gzip-compressed when the
// client takes gzip and that makes it smaller, its length last.
uniString::utf8 reply(uniString::utf8 body, bool gzip, lengthLine length, bool noCache);

// server: pages about the whole server (server menu); stream: pages about
// one stream (stream menu); authhash: the directory-key page.
enum class frameKind { server, stream, authhash };

struct frame {
    frameKind kind = frameKind::server;
    const char* title = "";     // the page's fixed title
    size_t sid = 0;             // stream frame: every menu link carries it
    uniString::utf8 extraHead;  // markup of our own: empty or metaRefresh()
    // Stream frame: the Log entry shows only for a stream without an
    // administrator password of its own (streamLogMenu tells).
    bool streamLog = true;
};

// Everything from the document type to the end of the header block; the
// page's content follows, then "</body></html>".
uniString::utf8 frameTop(const frame& f);
// A stream frame for sid, its Log entry as the configuration says.
frame streamFrame(const char* title, size_t sid);
bool streamLogMenu(size_t sid);

// The meta refresh element: after seconds, load target (markup of ours).
uniString::utf8 metaRefresh(int seconds, const uniString::utf8& target);

// The opening of a script element of type text/javascript that defines $.
extern const char* const scriptOpen;

// The script function time(t): t seconds in words ("1 hour 1 second").
extern const char* const timeWordsFunction;

// The stream ID as it stands in links.
uniString::utf8 sidText(size_t sid);

}  // namespace adminPage

// The uptime script: a complete script element, or with bare only its
// statements, for a script element of the caller's that defines $ already.
uniString::utf8 serverUptimeScript(bool bare);

// A relay or backup URL as a page shows it: without its user name and
// password, without a leading "http://", a stream path's final "/" dropped. The plain text, for the one escaping it
// gets where it is used: urlForDisplay is it XML-escaped, displayUrlLink the
// link urlLink makes of it (escaped once, by urlLink).
uniString::utf8 displayUrlText(const uniString::utf8& url);
uniString::utf8 urlForDisplay(const uniString::utf8& url);
uniString::utf8 displayUrlLink(const uniString::utf8& url);
