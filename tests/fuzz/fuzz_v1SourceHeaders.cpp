// The v1 source connection itself, over a socket pair: the password line is
// right (the sniffer has read it), the input is what the tool sends next, its
// icy header lines and then audio, and then the tool goes away. The low bits
// of the first byte choose whether title and URL formats are configured. The
// header rules are also tried apart from the socket on the same lines, which
// reaches them faster than a connection can.
#include "base/stringUtil.h"
#include "config/config.h"
#include "fuzzSession.h"
#include "protocols/protocol_maroviaSource.h"
#include "server/streamData.h"

using uniString::utf8;

namespace {

const char password[] = "secret";

void tryRules(const std::vector<std::string>& lines, bool haveTitleFormat, bool haveUrlFormat) {
    fuzzInput::asConnectionWould([&] {
        protocol_maroviaSource::headerMap headers;
        for (const std::string& raw : lines) {
            const utf8 line = stringUtil::stripWhitespace(utf8(raw));
            if (line.empty()) break;
            if (!protocol_maroviaSource::storeHeaderLine(line, headers, haveTitleFormat, haveUrlFormat)) return;
        }
        if (haveTitleFormat) headers["icy-name"] = protocol_maroviaSource::applyFormat("Live: %s", headers["icy-name"]);
        if (haveUrlFormat) headers["icy-url"] = protocol_maroviaSource::applyFormat("%s/%s", headers["icy-url"]);
        const int64_t bitrate = protocol_maroviaSource::sourceBitrate(headers);
        if (bitrate < 0 || bitrate > protocol_maroviaSource::maxSourceKbps * 1000) std::abort();
        (void)protocol_maroviaSource::backupContentType(headers);
    });
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzInput::sourceOptions(password);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const bool haveTitleFormat = data[0] & 1, haveUrlFormat = data[0] & 2;
    tryRules(fuzzInput::lines(data + 1, size - 1), haveTitleFormat, haveUrlFormat);

    gOptions.setOption("titleformat", haveTitleFormat ? "Live: %s" : "");
    gOptions.setOption("urlformat", haveUrlFormat ? "%s/%s" : "");
    {
        fuzzInput::session s([](int fd) {
            return new protocol_maroviaSource(fd, "", "127.0.0.1", 4000, 8001, utf8(password));
        });
        s.run();
        s.send(data + 1, size - 1);
        s.hangUpAndFinish();
    }
    if (streamData::totalStreams() != 0) {
        std::fprintf(stderr, "a stream outlived its source\n");
        std::abort();
    }
    return 0;
}
