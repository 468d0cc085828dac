/*
 * Strips chunk framing with a state machine that keeps its place between calls. decode() walks the
 * block from size line to data, to the line end after the data, and back to the next size line.
 * takeSizeLine() gathers a size line in m_line, over several calls if need be, and sizeLineDone()
 * turns it into m_left, which the data state counts down. A size of 0 or a call of fail() leads to
 * a state that decode() never leaves.
 */
#include "relay/chunkedDecoder.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "base/httpLengths.h"
#include "base/logSafe.h"

namespace {

bool isControl(uint8_t c) { return (c < 0x20 && c != '\t') || c == 0x7F; }

bool isHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

}  // namespace

chunkedDecoder::chunkedDecoder() { m_line.reserve(maxSizeLine); }

size_t chunkedDecoder::decode(uint8_t* data, size_t length) {
    size_t in = 0, out = 0;
    while (in < length) {
        switch (m_state) {
            case state::sizeLine:
                in += takeSizeLine(data + in, length - in);
                break;
            case state::data: {
                // Compared in 64 bits, since a chunk may be larger than the block; the result is
                // at most length - in, so the cast loses nothing.
                const size_t take = static_cast<size_t>(std::min<uint64_t>(m_left, length - in));
                // Source and target can overlap, hence memmove. For "5\r\nhello\r\n" in is 3 and
                // out is 0: the five bytes move to the front and decode() returns 5.
                if (out != in) std::memmove(data + out, data + in, take);
                in += take;
                out += take;
                m_left -= take;
                if (m_left == 0) {
                    m_state = state::dataEnd;
                    m_dataCR = false;
                }
                break;
            }
            case state::dataEnd: {
                const uint8_t c = data[in++];
                // A lone LF passes as well, but a second CR fails. m_dataCR is a member because
                // the block may end between CR and LF.
                if (c == '\r' && !m_dataCR)
                    m_dataCR = true;
                else if (c == '\n')
                    m_state = state::sizeLine;
                else
                    fail("chunk data not followed by CR LF");
                break;
            }
            case state::ended:
            case state::failed:
                return out;
        }
    }
    return out;
}

size_t chunkedDecoder::takeSizeLine(const uint8_t* p, size_t n) {
    const auto* lf = static_cast<const uint8_t*>(std::memchr(p, '\n', n));
    const size_t part = lf ? static_cast<size_t>(lf - p) : n;
    // The LF counts: a line of maxSizeLine bytes with its CR LF passes.
    if (m_line.size() + part + (lf ? 1 : 0) > maxSizeLine) {
        fail("chunk size line longer than " + std::to_string(maxSizeLine) + " bytes");
        return n;
    }
    m_line.append(reinterpret_cast<const char*>(p), part);
    if (!lf) return n;
    sizeLineDone();
    return part + 1;
}

void chunkedDecoder::sizeLineDone() {
    if (!m_line.empty() && m_line.back() == '\r') m_line.pop_back();
    uint64_t size = 0;
    if (!httpLengths::parseChunkSizeLine(m_line, size)) {
        // Counts the leading hexadecimal digits only to word the error: a 17-digit size is
        // reported as an overflow, "xyz" as not hexadecimal.
        const size_t digits = static_cast<size_t>(
            std::find_if_not(m_line.begin(), m_line.end(), isHexDigit) - m_line.begin());
        const std::string shown = logSafe(uniString::utf8(m_line)).toStdString();
        fail("chunk size [" + shown + (digits > 16 ? "] overflows" : "] is not hexadecimal"));
        return;
    }
    const size_t extension = m_line.find(';');
    if (extension != std::string::npos &&
        std::any_of(m_line.begin() + static_cast<long>(extension), m_line.end(),
                    [](char c) { return isControl(static_cast<uint8_t>(c)); })) {
        fail("control byte in a chunk extension");
        return;
    }
    m_line.clear();
    m_left = size;
    m_state = size == 0 ? state::ended : state::data;
}

void chunkedDecoder::fail(const std::string& why) {
    m_state = state::failed;
    m_error = "Bad chunked reply: " + why;
}
