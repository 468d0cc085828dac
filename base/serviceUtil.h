#pragma once
// Small process-wide services shared by every subsystem: the run state, the
// processor count and a plain sleep, HTTP dates, special user agents, JSON
// string escaping, links, local files and the text of a running time.

#include <ctime>
#include <map>
#include <string>

#include "base/uniString.h"

// Run state. The shutdown request is 0 (run), 1 (stop) or 2 (restart into
// normal operation after setup mode); the post-setup counter drives the
// summary page's notice. Both are read from every thread without a lock.
int getShutdownRequest();
void setShutdownRequest(int value);
int getPostSetup();
void setPostSetup(int value);
// True (and the counter raised by one, in one step) while it reads 1 or 2:
// the first two summary pages after a finished setup show its notice.
bool takePostSetupNotice();

// Set once by the daemon start, before the service body runs.
bool isDaemonMode();
void setDaemonMode(bool on);

// Processors online as the system reports them, -1 when it cannot tell.
int getCPUCount();

// Blocks the calling thread for the time given, a signal or not.
void selectSleep(int seconds, int microseconds);

namespace serviceUtil {

// Our own strptime (the C library's differs between systems in what it
// accepts). Knows %H %M %S %d %Y %a %b %% and the E/O modifiers; returns the
// first unconsumed input byte, or null when the input does not match. Only
// the fields the format names are written.
const char* strptime(const char* input, const char* format, struct tm* out);

}  // namespace serviceUtil

// "%a, %d %b %Y %H:%M:%S GMT" in UTC with English names; when is 0 means now.
uniString::utf8 getRFCDate(time_t when);
// The UTC time such a text names, 0 when it does not parse.
time_t parseRFCDate(const uniString::utf8& text);

// The directory service's own tools. Only an identity: see
// isOfficialAgentFromDirectory (config/) before granting anything on it.
bool isUserAgentOfficial(const uniString::utf8& userAgent);
// Another streaming server relaying us.
bool isUserAgentRelay(const uniString::utf8& userAgent);

// The whole file, or empty when it is missing, empty or unreadable.
uniString::utf8 loadLocalFile(const uniString::utf8& path);

// An HTML link opening in a new window, its target and text both the
// XML-escaped text. Only "http://" and "https://" count as a scheme already
// there; anything else gets "http://" in front, so no other scheme (such as
// javascript:) can become a live link. With insideScript the link comes
// through escapeScriptString, for a script string.
uniString::utf8 urlLink(const uniString::utf8& text, bool insideScript);
// The href value urlLink writes for text (scheme rule and escaping), for a
// link whose own text is another.
uniString::utf8 linkTarget(const uniString::utf8& text);

// A complete "302 Found" reply to url, the body gzip-compressed when asked
// and smaller. Control bytes are dropped from the Location header and the
// url is escaped in the body, so no target can add headers or markup.
uniString::utf8 redirect(const uniString::utf8& url, bool gzip);

// The one builder of a complete reply for every page and document: head is
// the status line and the head lines (each ending "\r\n") without
// Content-Length. The body is gzip-compressed, with "Content-Encoding:gzip",
// when gzip is asked and compression makes it smaller; Content-Length of the
// final body comes last, then the blank line and the body. Some pages write
// that line with a blank after the colon (spacedLength).
uniString::utf8 httpReply(const uniString::utf8& head, uniString::utf8 body, bool gzip, bool spacedLength = false);

// The reply with the head lines that let no other site show it in a frame:
// a framed page's own links and buttons send our Referer, so another site
// could have them clicked. Only a 200 reply gets them, after its status
// line; a refusal or a redirect shows nothing of ours and keeps its text.
uniString::utf8 withFramingRefused(const uniString::utf8& reply);

// The escapes a JSON string needs beyond \u00XX for the other control bytes.
extern const std::map<char, std::string> gJsonEscapes;

// The text for use between double quotes in a JSON document: the escapes of
// gJsonEscapes, every other byte below 0x20 as \u00XX, well-formed UTF-8
// unchanged, and each byte that is not part of well-formed UTF-8 as \u00XX
// (read as Latin-1), so a strict parser accepts every result.
uniString::utf8 escapeJSONString(const uniString::utf8& text);

// "1 day 1 hour 1 minute 1 second"; empty for 0.
uniString::utf8 durationText(int seconds);
