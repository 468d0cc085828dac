// Mode viewlog: the server log as a page, a followed page, or a gzip
// download, sent one block of the file per time slice as chunks of one
// chunked reply, so a large or growing log never sits in memory.

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "admin/pages/adminPageReply.h"
#include "admin/protocol_admincgi.h"
#include "base/fileUtil.h"
#include "base/gzipUtil.h"
#include "base/logger.h"
#include "base/serviceUtil.h"
#include "base/stringUtil.h"
#include "base/xmlEscape.h"
#include "config/config.h"
#include "config/serverIdentity.h"
#include "server/bandwidth.h"

using result_t = runnable::timeSliceResult;
using uniString::utf8;

namespace {

constexpr size_t blockSize = 16384;
// A followed view starts this far before the end of the file at most.
constexpr off_t tailStart = 65536;
constexpr int maxChunkedViews = 8;
constexpr int followWaitSeconds = 10;

std::atomic<int> gChunkedViews{0};

const char* const busyReply = "HTTP/1.1 503 Service Unavailable\r\nConnection:close\r\n\r\n";
const char* const finalChunk = "0\r\n\r\n";

bool takeLogViewSlot() {
    if (gChunkedViews.fetch_add(1) < maxChunkedViews) return true;
    gChunkedViews.fetch_sub(1);
    return false;
}

utf8 chunk(const utf8& text) {
    utf8 out(stringUtil::tohex(static_cast<unsigned int>(text.size())));
    out += "\r\n";
    out += text;
    out += "\r\n";
    return out;
}


// The frame of the log page: the server frame for a server view, else the
// stream frame, whose Log entry shows only to a caller who may see the log.
utf8 logFrame(bool server, size_t sid, const utf8& title, bool refused) {
    adminPage::frame f;
    f.kind = server ? adminPage::frameKind::server : adminPage::frameKind::stream;
    f.title = title.c_str();
    f.sid = sid;
    f.streamLog = !refused;
    return adminPage::frameTop(f);
}

// Bytes at the end of a block that begin a UTF-8 character the next block
// finishes: held back, so no character is cut in two.
size_t incompleteTail(const char* p, size_t n) {
    for (size_t k = 1; k <= 3 && k <= n; ++k) {
        const uint8_t c = static_cast<uint8_t>(p[n - k]);
        if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
        const size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        return need > k ? k : 0;
    }
    return 0;
}

// A message that is the banner's first line. A tab stands only before a
// line's type name and its message (the outputs escape tabs inside
// messages), so no outside text within a message can start the banner.
bool bannerStartsAt(const char* block, size_t at, size_t count) {
    const void* lineFeed = std::memchr(block + at, '\n', count - at);
    const size_t end = lineFeed ? static_cast<size_t>(static_cast<const char*>(lineFeed) - block) : count;
    return ZYN_logger::isBannerFirstLine(block + at, end - at);
}

// A followed view's browser sends nothing after its request: readability
// means it closed (or sent bytes nobody reads, which are dropped).
bool viewerHasLeft(int socket) {
    char discard[4096];
    for (;;) {
        const ssize_t n = ::recv(socket, discard, sizeof discard, MSG_DONTWAIT);
        if (n > 0) return false;
        if (n == 0) return true;
        if (errno == EINTR) continue;
        return errno != EAGAIN && errno != EWOULDBLOCK;
    }
}

}  // namespace

void releaseLogViewSlot(bool& held) {
    if (!held) return;
    held = false;
    gChunkedViews.fetch_sub(1);
}

utf8 errnoString() {
    const int code = errno;
    const char* text = std::strerror(code);
    if (text && *text) return utf8(text);
    return stringUtil::tos(code);
}

utf8 logBlockToHtml(const char* block, size_t count, int& lastByte, bool& emphasisOpen) {
    utf8 out;
    out.reserve(count + count / 8);
    utf8 run;  // plain bytes, escaped together
    auto flush = [&]() {
        if (run.empty()) return;
        out += escapeXML(run);
        run.clear();
    };
    auto openTag = [&](char c) {
        flush();
        const char cls = static_cast<char>(c - 'A' + 'a');
        out += "<b class=\"";
        out.push_back(static_cast<uint8_t>(cls));
        out += "\">";
        out.push_back(static_cast<uint8_t>(c));
        emphasisOpen = true;
    };
    bool hidden = false;
    int newlines = 0;
    for (size_t i = 0; i < count; ++i) {
        const char c = block[i];
        const int previous = i ? static_cast<uint8_t>(block[i - 1]) : lastByte;
        const bool afterTab = previous == '\t';
        if (hidden) {
            // The start-up banner: nothing is written until the line after it.
            if (c == '\n') {
                ++newlines;
            } else if ((c == 'D' || c == 'E' || c == 'W') && afterTab) {
                openTag(c);
            } else if (c == '\t' && newlines > 3) {
                i += 5;
                newlines = 0;
                hidden = false;
            }
            continue;
        }
        if (c == '*' && afterTab && bannerStartsAt(block, i, count)) {
            hidden = true;
            newlines = 0;
            continue;
        }
        if ((c == 'D' || c == 'E' || c == 'I' || c == 'W') && afterTab) {
            openTag(c);
            continue;
        }
        if (c == '\n') {
            flush();
            if (i + 1 == count || (block[i + 1] >= '0' && block[i + 1] <= '9')) {
                if (emphasisOpen) out += "</b>";
                out += "\n";
                emphasisOpen = false;
            } else {
                out += "\n\t\t\t";
            }
            continue;
        }
        run.push_back(static_cast<uint8_t>(c));
    }
    flush();
    if (count) lastByte = static_cast<uint8_t>(block[count - 1]);
    return out;
}

bool protocol_admincgi::openLogFile() {
    m_logPath = gOptions.logfile().toStdString();
    // A FIFO or a device named as the log would hold up the network thread.
    bool notRegular = false;
    const int fd = openRegularFile(m_logPath, notRegular);
    if (fd < 0) {
        if (notRegular) errno = ENOENT;
        return false;
    }
    if (m_logFd >= 0) ::close(m_logFd);
    m_logFd = fd;
    return true;
}

void protocol_admincgi::reopenLogIfReplaced() {
    struct stat now, open;
    if (::fstat(m_logFd, &open) != 0) return;
    const std::string path = gOptions.logfile().toStdString();
    // A rotation renamed the file away, a reload named another one, or the
    // file was cut short: read the log from its start again.
    const bool renamed = ::stat(path.c_str(), &now) == 0 && (now.st_ino != open.st_ino || now.st_dev != open.st_dev);
    const bool shrank = ::lseek(m_logFd, 0, SEEK_CUR) > open.st_size;
    if (path != m_logPath || renamed || shrank) {
        if (openLogFile()) m_logCarry = {};
    }
}

void protocol_admincgi::startLogView(size_t sid, bool tail, bool save, bool server, result_t& result) {
    // Only the server administrator sees the log: it carries every stream's
    // addresses and more.
    const bool refused = !m_serverAdmin;
    if (save) {
        m_logHeadText = "HTTP/1.1 200 OK\r\nContent-Type:application/x-gzip-compressed\r\n"
                        "Content-Disposition:attachment;filename=\"mv_serv.log.gz\"\r\n";
        m_logDownload = 1;
        if (refused) {
            sendMessageAndClose(forbiddenReply, result);
            return;
        }
        if (!openLogFile()) {
            sendMessageAndClose("HTTP/1.1 404 Not Found\r\nConnection:close\r\n\r\n", result);
            return;
        }
    } else {
        m_logHeadText = "HTTP/1.1 200 OK\r\nContent-Type:text/html;charset=utf-8\r\n";
        const utf8 title = tail ? "Server Log (Tailing)" : "Server Log";
        m_logPageText = logFrame(server, sid, title, refused);
        m_logPageText += serverUptimeScript(false);
        m_logPageText += "</b><pre id=\"log\" style=\"overflow:auto;position:absolute;top:7.5em;bottom:0;left:0;"
                         "right:0;margin:0;outline:none;\"><font class=\"t\">";
        m_logTailText = "</font>\n</pre></body></html>";
        m_logTail = tail;
        const auto single = [&](const utf8& middle) {
            sendMessageAndClose(httpReply(m_logHeadText, m_logPageText + middle + m_logTailText, clientAcceptsGzip()),
                                result);
        };
        if (refused) {
            single("Viewing Not Allowed With Current Permissions</pre>");
            return;
        }
        if (!openLogFile()) {
            single("Log File Not Found (" + stringUtil::stripWhitespace(errnoString()) + ")</pre>");
            return;
        }
        if (tail) {
            // Follow from the last lines, starting at a line's beginning.
            struct stat st;
            if (::fstat(m_logFd, &st) == 0 && st.st_size > tailStart) {
                off_t at = st.st_size - tailStart;
                char buf[4096];
                const ssize_t n = ::pread(m_logFd, buf, sizeof buf, at);
                const void* nl = n > 0 ? std::memchr(buf, '\n', static_cast<size_t>(n)) : nullptr;
                if (nl) at += static_cast<const char*>(nl) - buf + 1;
                ::lseek(m_logFd, at, SEEK_SET);
            }
        }
    }
    if (!takeLogViewSlot()) {
        sendMessageAndClose(busyReply, result);
        return;
    }
    m_logCounted = true;
    m_logHeadText += "Transfer-Encoding:chunked\r\n";
    m_state = &protocol_admincgi::state_LogStart;
    result.runAgain();
}

void protocol_admincgi::queueLogChunk(const utf8& text, state next, result_t& result) {
    m_logChunk = text;
    m_sendPtr = m_logChunk.c_str();
    m_sendRemaining = static_cast<unsigned int>(m_logChunk.size());
    bandwidth::add(bandwidth::WEB_PRIVATE, m_logChunk.size());
    // The send limit counts from here: a followed view may have been quiet
    // for longer than the limit.
    m_lastActivity = monotonicMicroseconds();
    m_state = &protocol_admincgi::state_Send;
    m_nextState = next;
    result.write(m_socket);
}

void protocol_admincgi::state_LogStart(result_t& result) {
    utf8 page = m_logPageText;
    if (m_logDownload == 0 && clientAcceptsGzip()) {
        if (compressDataStart(page, &m_logZStream, false)) {
            m_logZStreamActive = true;
            m_logHeadText += "Content-Encoding:gzip\r\n";
        } else {
            page = m_logPageText;
        }
    }
    utf8 out = m_logHeadText + "\r\n";
    if (m_logDownload == 0 && !page.empty()) out += chunk(page);
    out = withFramingRefused(out);
    m_logReadBuffer.assign(blockSize + 1, 0);
    queueLogChunk(out, &protocol_admincgi::state_LogChunk, result);
}

void protocol_admincgi::state_LogChunk(result_t& result) {
    if (m_logTail) reopenLogIfReplaced();
    for (;;) {
        const ssize_t n = ::read(m_logFd, m_logReadBuffer.data(), blockSize);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // The client sees an unfinished transfer, not a complete log.
            m_state = &protocol_admincgi::state_Close;
            result.runAgain();
            return;
        }
        if (n == 0) {
            if (m_logTail) {
                // The viewer is watched while the log is quiet, so a closed
                // page gives its place back now, not with the next line.
                if (viewerHasLeft(m_socket)) {
                    m_state = &protocol_admincgi::state_Close;
                    result.runAgain();
                    return;
                }
                result.read(m_socket);
                result.timeout(followWaitSeconds);
                return;
            }
            if (m_logDownload == 0) {
                m_state = &protocol_admincgi::state_LogEnd;
                result.write(m_socket);
                return;
            }
            utf8 rest;
            if (m_logZStreamActive) compressDataFinish(rest, &m_logZStream);
            if (rest.empty()) {
                m_state = &protocol_admincgi::state_SendFinalChunk;
                result.runAgain();
            } else {
                queueLogChunk(chunk(rest), &protocol_admincgi::state_SendFinalChunk, result);
            }
            return;
        }
        size_t count = static_cast<size_t>(n);
        utf8 text;
        if (m_logDownload == 0) {
            const size_t held = count < blockSize ? 0 : incompleteTail(m_logReadBuffer.data(), count);
            if (held) {
                ::lseek(m_logFd, -static_cast<off_t>(held), SEEK_CUR);
                count -= held;
            }
            // NUL bytes are dropped; they end nothing.
            size_t kept = 0;
            for (size_t i = 0; i < count; ++i)
                if (m_logReadBuffer[i] != '\0') m_logReadBuffer[kept++] = m_logReadBuffer[i];
            text = logBlockToHtml(m_logReadBuffer.data(), kept, m_logCarry.lastByte, m_logCarry.emphasisOpen);
            if (text.empty()) {  // all of it hidden: on with the next block
                result.runAgain();
                return;
            }
            if (m_logZStreamActive) compressDataCont(text, &m_logZStream);
        } else {
            text = utf8(reinterpret_cast<const uint8_t*>(m_logReadBuffer.data()), count);
            if (m_logDownload == 1) {
                if (compressDataStart(text, &m_logZStream, true)) {
                    m_logZStreamActive = true;
                    m_logDownload = 2;
                }
            } else {
                compressDataCont(text, &m_logZStream);
            }
        }
        // A partial flush can leave nothing to send yet; no chunk is empty.
        if (text.empty()) {
            result.runAgain();
            return;
        }
        queueLogChunk(chunk(text), &protocol_admincgi::state_LogChunk, result);
        return;
    }
}

void protocol_admincgi::state_LogEnd(result_t& result) {
    utf8 tail = m_logTailText;
    if (m_logZStreamActive) {
        compressDataCont(tail, &m_logZStream);
        utf8 rest;
        compressDataFinish(rest, &m_logZStream);
        tail += rest;
    }
    queueLogChunk(chunk(tail), &protocol_admincgi::state_SendFinalChunk, result);
}

void protocol_admincgi::state_SendFinalChunk(result_t& result) {
    if (m_logZStreamActive) {
        compressDataEnd(&m_logZStream);
        m_logZStreamActive = false;
    }
    queueLogChunk(finalChunk, &protocol_admincgi::state_Close, result);
}
