// The HTTP front door itself, over a socket pair: the first input line is
// the request line as the sniffer hands it over, the rest is what the client
// sends after it; the first byte chooses which protocols the listening port
// serves. The whole head is read, the request dispatched, and the reply (a
// hand-off to a listener just closes: none is registered here) must be a
// well-formed HTTP head whatever the request held.
//
// With bit 0x40 of the first byte, stream 1 is live for the request: the
// next input line holds its icy-name, icy-genre and icy-url and the one
// after it its title and song URL (fields split at a tab), as a source would
// send them. An XML or JSON document in a reply must then parse, whatever
// they held.
#include <cstring>
#include <memory>

#include "base/stringUtil.h"
#include "config/config.h"
#include "fuzzSession.h"
#include "base/xmlNode.h"
#include "http/protocol_HTTPStyle.h"
#include "server/streamData.h"
#include "support/strictJson.h"

namespace {

// A status line, then "Name: value" lines, each ended by CRLF, and nothing
// in a line that could end it early or start another.
void checkReplyHead(const std::vector<uint8_t>& reply) {
    if (reply.empty()) return;
    const std::string text(reply.begin(), reply.end());
    const size_t headEnd = text.find("\r\n\r\n");
    if (headEnd == std::string::npos) return;  // not a head: a body or a cut reply is not judged
    if (text.rfind("HTTP/1.", 0) != 0 && text.rfind("ICY ", 0) != 0) {
        std::fprintf(stderr, "a reply that does not start with a status line\n");
        std::abort();
    }
    size_t at = 0;
    for (bool first = true; at < headEnd; first = false) {
        const size_t end = text.find("\r\n", at);
        const std::string line = text.substr(at, end - at);
        for (const unsigned char c : line)
            if (c < 0x20 && c != '\t') {
                std::fprintf(stderr, "a control byte in the reply head: %s\n", text.substr(0, headEnd).c_str());
                std::abort();
            }
        if (!first && (line.empty() || line.find(':') == std::string::npos || line[0] == ' ' || line[0] == '\t')) {
            std::fprintf(stderr, "a reply head line that is not a header: [%s]\n", line.c_str());
            std::abort();
        }
        at = end + 2;
    }
}

// The body of an uncompressed XML or JSON reply is a document (a JSON-P
// reply, wrapped in its callback, is not judged).
void checkDocumentBody(const std::vector<uint8_t>& reply) {
    const std::string text(reply.begin(), reply.end());
    const size_t headEnd = text.find("\r\n\r\n");
    if (headEnd == std::string::npos) return;
    const std::string head = stringUtil::toLower(text.substr(0, headEnd));
    if (head.find("content-encoding") != std::string::npos) return;
    const std::string body = text.substr(headEnd + 4);
    if (body.empty()) return;
    if (head.find("xml") != std::string::npos) {
        try {
            const std::unique_ptr<xmlNode> root(xmlNode::parse(body));
        } catch (const std::exception& e) {
            std::fprintf(stderr, "an XML reply that does not parse (%s): %s\n", e.what(), text.c_str());
            std::abort();
        }
    }
    strictJson::value v;
    if (head.find("json") != std::string::npos && (body[0] == '{' || body[0] == '[') && !strictJson::parse(body, v)) {
        std::fprintf(stderr, "a JSON reply that does not parse: %s\n", text.c_str());
        std::abort();
    }
}

std::vector<std::string> fields(const std::string& line, size_t n) {
    std::vector<std::string> out;
    size_t at = 0;
    for (size_t i = 0; i < n; ++i) {
        const size_t tab = line.find('\t', at);
        out.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
        at = tab == std::string::npos ? line.size() : tab + 1;
    }
    return out;
}

// Takes one line off the front of the input, its line end dropped.
std::string takeLine(const uint8_t*& rest, size_t& left) {
    const uint8_t* nl = static_cast<const uint8_t*>(std::memchr(rest, '\n', left));
    const size_t n = nl ? static_cast<size_t>(nl - rest) + 1 : left;
    std::string line(reinterpret_cast<const char*>(rest), n);
    rest += n;
    left -= n;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
}

// Stream 1 fed by a source for as long as it lives.
class liveStream {
public:
    liveStream(const std::string& headerLine, const std::string& titleLine) {
        const std::vector<std::string> h = fields(headerLine, 3);
        const std::vector<std::string> t = fields(titleLine, 2);
        m_stream = streamData::createStreamV1("[fuzz] ", 1, "", "",
                                              {{"icy-name", h[0]}, {"icy-genre", h[1]}, {"icy-url", h[2]}},
                                              "127.0.0.1", 5000, urlParts(), "", "", 0, 0, true, false, m_token);
        if (!m_stream) std::abort();
        m_stream->updateSongTitle(t[0], t[1]);
    }
    ~liveStream() {
        streamData::streamSourceLost("[fuzz] ", m_stream, m_token);
        streamData::killSource(1);
    }
    liveStream(const liveStream&) = delete;
    liveStream& operator=(const liveStream&) = delete;

private:
    streamData* m_stream = nullptr;
    streamData::writerToken m_token = 0;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzInput::sourceOptions("secret");
    gOptions.adminpassword_assign(0, "admin");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const int flags = data[0] & (protocol_HTTPStyle::portWebPages | protocol_HTTPStyle::portListeners |
                                 protocol_HTTPStyle::portV2Listeners | protocol_HTTPStyle::portSetup);
    const uint8_t* rest = data + 1;
    size_t left = size - 1;
    std::unique_ptr<liveStream> stream;
    if (data[0] & 0x40) {
        const std::string headerLine = takeLine(rest, left);
        stream = std::make_unique<liveStream>(headerLine, takeLine(rest, left));
    }
    const std::string requestLine = stringUtil::stripWhitespace(takeLine(rest, left));
    {
        fuzzInput::session s([&](int fd) {
            return new protocol_HTTPStyle(fd, "127.0.0.1", "127.0.0.1", 4321, requestLine, flags,
                                          requestLine.rfind("POST", 0) == 0);
        });
        s.run();
        s.send(rest, left);
        s.hangUpAndFinish();
        if (!s.repliesCut()) {
            checkReplyHead(s.replies());
            checkDocumentBody(s.replies());
        }
    }
    stream.reset();
    if (streamData::totalStreams() != 0) {
        std::fprintf(stderr, "a stream outlived its source\n");
        std::abort();
    }
    return 0;
}
