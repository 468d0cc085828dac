#pragma once
// What every administration page shares: its reply head and the script that
// counts the server's running time in the page's header.

#include "base/uniString.h"

namespace adminPage {

// The length line of a page: "Content-Length:" or "Content-Length: ".
enum class lengthLine { tight, spaced };

// The whole reply for a finished HTML body: the 200 head (with
// "Cache-Control:no-cache" when noCache), the body gzip-compressed when the
// client takes gzip and that makes it smaller, its length last.
uniString::utf8 reply(uniString::utf8 body, bool gzip, lengthLine length, bool noCache);

}  // namespace adminPage

// The uptime script: a complete script element, or with bare only its
// statements, for a script element of the caller's that defines $ already.
uniString::utf8 serverUptimeScript(bool bare);
