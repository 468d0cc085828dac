// The v2 source connection itself, over a socket pair: the harness asks for
// the cipher key and logs in as the tool would, then the input is what the
// tool sends next (configuration frames when its first byte is even, data
// mode after a standby when it is odd), and then the tool goes away. Frames
// go through the real reader, resync, configuration, metadata reassembly,
// the stream's metadata and artwork stores and the special file transfer;
// every reply must be a whole frame, and so must everything in the v2 ring
// that v2 listeners are sent.
#include <algorithm>
#include <cstring>

#include "config/config.h"
#include "fuzzSession.h"
#include "protocols/protocol_tsrn2Source.h"
#include "server/streamData.h"
#include "server/tsrnFrame.h"
#include "support/xteaEncipher.h"

namespace {

using bytes = std::vector<uint8_t>;

const char password[] = "pw";

bytes textFrame(unsigned type, const std::string& text) {
    bytes payload(text.begin(), text.end());
    payload.push_back(0);
    bytes out;
    formMessage(payload.data(), static_cast<unsigned>(payload.size()), type, out);
    return out;
}

// The first reply's text from byte 4 on: the key of "ACK:<key>".
std::string cipherKey(const fuzzInput::session& s) {
    const bytes& r = s.replies();
    if (r.size() < 8) std::abort();
    std::string text(r.begin() + 6, r.begin() + 6 + std::min<size_t>(tsrnFramePayloadLength(r.data()), r.size() - 7));
    text.resize(std::strlen(text.c_str()));
    if (text.rfind("ACK:", 0) != 0) std::abort();
    return text.substr(4);
}

// Every reply is one whole frame whose text ends in its NUL: a tool must
// never be sent anything it cannot read.
void checkReplies(const fuzzInput::session& s) {
    if (s.repliesCut()) return;
    const bytes& r = s.replies();
    for (size_t at = 0; at < r.size();) {
        if (r.size() - at < tsrn::frameOverhead + 1) std::abort();
        const unsigned n = tsrnFramePayloadLength(r.data() + at);
        if (r[at] != tsrn::syncByte || r[at + 1] != 0 || n == 0 || at + n + tsrn::frameOverhead > r.size() ||
            r[at + 6 + n - 1] != 0 || r[at + 6 + n] != 0) {
            std::fprintf(stderr, "a malformed reply frame at byte %zu\n", at);
            std::abort();
        }
        at += n + tsrn::frameOverhead;
    }
}

// What v2 listeners are sent: whole frames, each ending in its zero byte.
void checkV2Ring() {
    streamData* stream = streamData::accessStream(1);
    if (!stream) return;
    const uint32_t end = stream->v2Ring.writePos();
    if (end <= stream->v2Ring.size()) {
        bytes ring(end);
        size_t got = 0;
        stream->v2Ring.copyOut(0, ring.data(), ring.size(), got);
        for (size_t at = 0; at + 6 <= got;) {
            const unsigned n = tsrnFramePayloadLength(ring.data() + at);
            if (ring[at] != tsrn::syncByte || at + n + tsrn::frameOverhead > got || ring[at + 6 + n] != 0) {
                std::fprintf(stderr, "a malformed frame in the v2 ring at byte %zu\n", at);
                std::abort();
            }
            at += n + tsrn::frameOverhead;
        }
    }
    streamData::streamClientLost("[fuzz] ", stream);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzInput::sourceOptions(password);
    gOptions.setOption("maxspecialfilesize", "65536");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    {
        const bytes first = textFrame(MSG_CIPHER, "2.1");
        fuzzInput::session s([&](int fd) {
            return new protocol_tsrn2Source(fd, "", "127.0.0.1", 4000, first.data(), first.size());
        });
        s.run();
        const std::string key = cipherKey(s);
        s.clearReplies();
        s.send(textFrame(MSG_AUTHENTICATE, "2.1:1:" + xteaHex("dj", key) + ":" + xteaHex(password, key)));
        if (data[0] & 1) s.send(textFrame(MSG_STANDBY, ""));
        s.run();
        s.send(data + 1, size - 1);
        s.run();
        checkV2Ring();
        s.hangUpAndFinish();
        checkReplies(s);
    }
    if (streamData::totalStreams() != 0) {
        std::fprintf(stderr, "a stream outlived its source\n");
        std::abort();
    }
    return 0;
}
