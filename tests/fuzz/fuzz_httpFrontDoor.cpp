// The HTTP front door itself, over a socket pair: the first input line is
// the request line as the sniffer hands it over, the rest is what the client
// sends after it; the first byte chooses which protocols the listening port
// serves. The whole head is read, the request dispatched, and the reply (a
// hand-off to a listener just closes: none is registered here) must be a
// well-formed HTTP head whatever the request held.
#include <cstring>

#include "base/stringUtil.h"
#include "config/config.h"
#include "fuzzSession.h"
#include "http/protocol_HTTPStyle.h"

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

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    gOptions.clearAll();
    gOptions.password_assign(0, "secret");
    gOptions.adminpassword_assign(0, "admin");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const int flags = data[0] & (protocol_HTTPStyle::portWebPages | protocol_HTTPStyle::portListeners |
                                 protocol_HTTPStyle::portV2Listeners | protocol_HTTPStyle::portSetup);
    const uint8_t* rest = data + 1;
    size_t left = size - 1;
    const uint8_t* nl = static_cast<const uint8_t*>(std::memchr(rest, '\n', left));
    const size_t lineLength = nl ? static_cast<size_t>(nl - rest) + 1 : left;
    const std::string requestLine =
        stringUtil::stripWhitespace(std::string(reinterpret_cast<const char*>(rest), lineLength));
    rest += lineLength;
    left -= lineLength;
    {
        fuzzInput::session s([&](int fd) {
            return new protocol_HTTPStyle(fd, "127.0.0.1", "127.0.0.1", 4321, requestLine, flags,
                                          requestLine.rfind("POST", 0) == 0);
        });
        s.run();
        s.send(rest, left);
        s.hangUpAndFinish();
        if (!s.repliesCut()) checkReplyHead(s.replies());
    }
    return 0;
}
