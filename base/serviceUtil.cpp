/*
 * Keeps the process-wide run state in atomics and offers text helpers that hold no state of their
 * own. Dates are written and parsed with the same two name tables, so day and month names do not
 * depend on the locale. Text bound for a page is escaped in layers: linkTarget escapes for XML,
 * urlLink builds the tag around it and may escape the whole once more for a script. redirect
 * prepares a head and a body and leaves compression, length and the blank line to httpReply.
 */
#include "base/serviceUtil.h"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/fileUtil.h"
#include "base/gzipUtil.h"
#include "base/scriptString.h"
#include "base/stringUtil.h"
#include "base/unicode.h"
#include "base/xmlEscape.h"

namespace {
std::atomic<int> gShutdownRequest{0};
std::atomic<int> gPostSetup{0};
std::atomic<bool> gDaemonMode{false};

// The index in each table is the tm_wday or tm_mon value, so the order must stay as it is.
const char* const kDayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Matches one of the three-letter names at the input; its index or -1.
int matchName(const char* input, const char* const* names, int count) {
    // strncmp stops at a terminator, so input shorter than three characters fails to match without
    // being read past its end. Case counts.
    for (int i = 0; i < count; ++i)
        if (std::strncmp(input, names[i], 3) == 0) return i;
    return -1;
}

// strtol works in long, which can be wider than int; a huge number ends at the int limit instead
// of wrapping to an unrelated value.
int clampToInt(long v) {
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}
}  // namespace

int getShutdownRequest() { return gShutdownRequest.load(); }
void setShutdownRequest(int value) { gShutdownRequest.store(value); }
int getPostSetup() { return gPostSetup.load(); }
void setPostSetup(int value) { gPostSetup.store(value); }
bool takePostSetupNotice() {
    int v = gPostSetup.load();
    // A failed exchange reloads v, so the range is tested again before each new try. Two threads
    // can't both take the same step: the counter goes 1 to 2 to 3, and from 3 on nobody gets the
    // notice.
    while (v == 1 || v == 2)
        if (gPostSetup.compare_exchange_weak(v, v + 1)) return true;
    return false;
}

bool isDaemonMode() { return gDaemonMode.load(); }
void setDaemonMode(bool on) { gDaemonMode.store(on); }

int getCPUCount() {
    const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n < 0 ? -1 : clampToInt(n);
}

void selectSleep(int seconds, int microseconds) {
    // The sum is made in long long, since seconds times a million overflows an int from 2148
    // seconds on. For 1 and 500000 it is 1500000, which splits into tv_sec 1 and tv_nsec
    // 500000000.
    const long long total = static_cast<long long>(seconds) * 1000000LL + microseconds;
    if (total <= 0) return;
    timespec wait{};
    wait.tv_sec = static_cast<time_t>(total / 1000000LL);
    // nanosleep writes the unslept time back into wait, so each round continues with what is left
    // and not with the full time.
    wait.tv_nsec = static_cast<long>(total % 1000000LL) * 1000L;
    // A signal cuts the wait short; the rest is slept.
    while (::nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
}

namespace serviceUtil {

// Walks format and input side by side. For "Sun, 06 Nov 1994 08:49:37" and the format of
// parseRFCDate it sets tm_wday 0, tm_mday 6, tm_mon 10, tm_year 94 and the time 8, 49, 37. Fields
// met before a mismatch have already been written when null is returned.
const char* strptime(const char* input, const char* format, struct tm* out) {
    const char* in = input;
    for (const char* f = format; *f; ++f) {
        const unsigned char fc = static_cast<unsigned char>(*f);
        // A blank in the format stands for any run of white space in the input, an empty one
        // included.
        if (std::isspace(fc)) {
            while (*in && std::isspace(static_cast<unsigned char>(*in))) ++in;
            continue;
        }
        if (fc != '%') {
            if (*in != *f) return nullptr;
            ++in;
            continue;
        }
        ++f;
        // The E and O modifiers are skipped, so %Ey is judged by its last letter alone, as %y
        // would be.
        if (*f == 'E' || *f == 'O') ++f;
        switch (*f) {
            case 'H': case 'M': case 'S': case 'd': case 'Y': {
                char* end = nullptr;
                const long v = std::strtol(in, &end, 10);
                // strtol leaves end at the start when it found no digits, which is the only way a
                // number fails here; its range is not checked.
                if (end == in) return nullptr;
                in = end;
                if (*f == 'H') out->tm_hour = clampToInt(v);
                else if (*f == 'M') out->tm_min = clampToInt(v);
                else if (*f == 'S') out->tm_sec = clampToInt(v);
                else if (*f == 'd') out->tm_mday = clampToInt(v);
                else out->tm_year = clampToInt(v < LONG_MIN + 1900 ? LONG_MIN : v - 1900);
                break;
            }
            case 'a': {
                const int i = matchName(in, kDayNames, 7);
                if (i < 0) return nullptr;
                out->tm_wday = i;
                in += 3;
                break;
            }
            case 'b': {
                const int i = matchName(in, kMonthNames, 12);
                if (i < 0) return nullptr;
                out->tm_mon = i;
                in += 3;
                break;
            }
            case '\0':
                // A format that ends in a lone % is treated as if it ended in %%. Without the step
                // back the loop would run past the terminator.
                --f;  // the loop's ++f must see the terminator again
                [[fallthrough]];
            case '%':
                if (*in != '%') return nullptr;
                ++in;
                break;
            default:
                return nullptr;  // a conversion the server never uses
        }
    }
    return in;
}

}  // namespace serviceUtil

uniString::utf8 getRFCDate(time_t when) {
    if (when == 0) when = ::time(nullptr);
    struct tm t {};
    if (!::gmtime_r(&when, &t)) return {};
    // The two fields index the name tables below, so they are bounded first.
    if (t.tm_wday < 0 || t.tm_wday > 6 || t.tm_mon < 0 || t.tm_mon > 11) return {};
    // Names from our own tables: strftime's %a and %b follow the locale.
    char buf[64];
    const int n = std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDayNames[t.tm_wday],
                                t.tm_mday, kMonthNames[t.tm_mon], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
    // snprintf returns the length it needed, so a value of 64 or more means the text was cut; an
    // empty result is given instead of a partial date.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return {};
    return uniString::utf8(buf, static_cast<size_t>(n));
}

time_t parseRFCDate(const uniString::utf8& text) {
    // Bytes of 0x80 and above can never match the format, so the text is
    // matched as it is.
    struct tm t {};
    // Only null is tested, so whatever follows the seconds, such as " GMT", is not looked at and
    // the time is taken as UTC.
    if (!serviceUtil::strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S", &t)) return 0;
    // timegm works the date out from day, month and year and ignores the weekday that was parsed.
    return ::timegm(&t);
}

bool isUserAgentOfficial(const uniString::utf8& userAgent) {
    return userAgent == "marovia metadata puller" || userAgent == "marovia directory tester" ||
           userAgent.startsWith("marovia-to-vran message sender");
}

bool isUserAgentRelay(const uniString::utf8& userAgent) {
    // This overlaps with isUserAgentOfficial: the metadata puller and the message sender pass both
    // tests, and only the directory tester is kept out here. A caller that must tell them apart
    // has to ask both.
    return userAgent.find("marovia") != uniString::utf8::npos && !(userAgent == "marovia directory tester");
}

uniString::utf8 loadLocalFile(const uniString::utf8& path) {
    // A folder has a size too, and fopen opens it.
    if (!isFile(path)) return {};
    const int64_t size = fileSize(path);
    // An empty file and a size that could not be read end the same way, before a buffer is made
    // from the number.
    if (size <= 0) return {};
    FILE* f = openFile(path, "rb");
    if (!f) return {};
    // A file that shrank meanwhile leaves zero bytes at the tail.
    uniString::utf8 data(static_cast<size_t>(size), 0);
    std::fread(data.data(), 1, data.size(), f);
    // The error flag has to be read before fclose, after which f may no longer be used. A short
    // read without an error still returns the data.
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    return failed ? uniString::utf8() : data;
}

uniString::utf8 linkTarget(const uniString::utf8& text) {
    const bool hasScheme = text.startsWith("http://") || text.startsWith("https://");
    return hasScheme ? escapeXML(text) : "http://" + escapeXML(text);
}

uniString::utf8 urlLink(const uniString::utf8& text, bool insideScript) {
    const uniString::utf8 out = "<a target=\"_blank\" href=\"" + linkTarget(text) + "\">" + escapeXML(text) + "</a>";
    // The script escaping comes last and covers the whole tag, because the quotes and angle
    // brackets of the tag itself must not end the script string either.
    return insideScript ? escapeScriptString(out) : out;
}

uniString::utf8 redirect(const uniString::utf8& url, bool gzip) {
    // The cleaned url is used for both the header and the body, so the two point to the same
    // place.
    const uniString::utf8 location = stringUtil::withoutControlBytes(url);
    uniString::utf8 head("HTTP/1.1 302 Found\r\nContent-Type:text/html;charset=utf-8\r\nLocation:");
    head += location;
    head += "\r\n";
    uniString::utf8 body("<html><head><title>Redirect</title></head><body>Click <a href=\"");
    body += escapeXML(location);
    body += "\">here</a> for redirect.</body></html>";
    return httpReply(head, std::move(body), gzip);
}

uniString::utf8 httpReply(const uniString::utf8& head, uniString::utf8 body, bool gzip, bool spacedLength) {
    uniString::utf8 out(head);
    // Compression comes before the length is taken, since Content-Length must count the bytes
    // really sent.
    if (gzip && compressData(body)) out += "Content-Encoding:gzip\r\n";
    out += spacedLength ? "Content-Length: " : "Content-Length:";
    out += stringUtil::tos(static_cast<unsigned long>(body.size()));
    out += "\r\n\r\n";
    out += body;
    return out;
}

uniString::utf8 withFramingRefused(const uniString::utf8& reply) {
    if (!reply.startsWith("HTTP/1.1 200 ") && !reply.startsWith("HTTP/1.0 200 ")) return reply;
    const size_t lineEnd = reply.find("\r\n");
    if (lineEnd == uniString::utf8::npos) return reply;
    // The older header and its successor; browsers of either kind honour one.
    return reply.substr(0, lineEnd + 2) + "X-Frame-Options:DENY\r\nContent-Security-Policy:frame-ancestors 'none'\r\n" +
           reply.substr(lineEnd + 2);
}

// Escaping the slash turns "</script>" into "<\/script>", which reads the same as JSON but does
// not close a script element.
const std::map<char, std::string> gJsonEscapes = {
    {'\\', "\\\\"}, {'/', "\\/"}, {'"', "\\\""}, {'\b', "\\b"},
    {'\f', "\\f"},  {'\n', "\\n"}, {'\r', "\\r"}, {'\t', "\\t"},
};


uniString::utf8 escapeJSONString(const uniString::utf8& text) {
    static const char hex[] = "0123456789abcdef";
    uniString::utf8 out;
    // Room for an eighth more than the input is only a first guess; the string still grows when
    // more is escaped.
    out.reserve(text.size() + text.size() / 8);
    const uint8_t* p = text.data();
    const size_t size = text.size();
    for (size_t i = 0; i < size;) {
        const uint8_t b = p[i];
        const auto it = gJsonEscapes.find(static_cast<char>(b));
        if (it != gJsonEscapes.end()) {
            out += it->second;
            ++i;
            continue;
        }
        if (b >= 0x20 && b < 0x80) {
            out.push_back(b);
            ++i;
            continue;
        }
        if (b >= 0x80) {
            const size_t n = uniString::wellFormedUtf8Length(p + i, size - i);
            if (n) {
                out.append(p + i, n);
                i += n;
                continue;
            }
        }
        // A raw control byte, or a byte that is no UTF-8 (a Latin-1 title),
        // would make the document invalid JSON: written as that code point.
        const char esc[6] = {'\\', 'u', '0', '0', hex[b >> 4], hex[b & 0xF]};
        // The array has no terminator, so its length is passed along.
        out.append(esc, 6);
        ++i;
    }
    return out;
}

uniString::utf8 durationText(int seconds) {
    const int s = seconds;
    const int days = s / 86400;
    const int years = days / 365;
    // Each part is what remains after the larger units, with a year counted as 365 days. For 90061
    // seconds: 1 day, 25 - 24 = 1 hour, 1501 - 1500 = 1 minute and 1 second.
    const struct { int value; const char* unit; } parts[] = {
        {years, " year"},
        {days % 365, " day"},
        {s / 3600 - days * 24, " hour"},
        {s / 60 - (s / 3600) * 60, " minute"},
        {s % 60, " second"},
    };
    std::string text;
    for (const auto& p : parts) {
        if (p.value == 0) continue;
        text += stringUtil::tos(p.value);
        text += p.unit;
        if (p.value != 1) text += "s";
        text += " ";
    }
    // Each part leaves a blank behind it, and the last one is removed here.
    return stringUtil::stripWhitespace(uniString::utf8(std::move(text)));
}
