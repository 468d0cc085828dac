// What a v1 source tool sends before its audio: the password line, then its
// icy header lines up to the empty one, through the same rules the source
// connection applies, the title and URL formats included.
#include "base/stringUtil.h"
#include "fuzzInput.h"
#include "protocols/protocol_maroviaSource.h"

using uniString::utf8;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<std::string> lines = fuzzInput::lines(data, size);
    if (lines.empty()) return 0;
    // The low bits of the size choose which formats are configured, so every
    // input is tried under one of the four settings.
    const bool haveTitleFormat = size & 1, haveUrlFormat = size & 2;
    const utf8 titleFormat = haveTitleFormat ? utf8("Live: %s") : utf8();
    const utf8 urlFormat = haveUrlFormat ? utf8("%s/%s") : utf8();

    fuzzInput::asConnectionWould([&] {
        (void)protocol_maroviaSource::checkPassword(stringUtil::stripWhitespace(utf8(lines[0])), "secret");
        protocol_maroviaSource::headerMap headers;
        for (size_t i = 1; i < lines.size(); ++i) {
            const utf8 line = stringUtil::stripWhitespace(utf8(lines[i]));
            if (line.empty()) break;
            if (!protocol_maroviaSource::storeHeaderLine(line, headers, haveTitleFormat, haveUrlFormat)) return;
        }
        if (haveTitleFormat) headers["icy-name"] = protocol_maroviaSource::applyFormat(titleFormat, headers["icy-name"]);
        if (haveUrlFormat) headers["icy-url"] = protocol_maroviaSource::applyFormat(urlFormat, headers["icy-url"]);
        const int64_t bitrate = protocol_maroviaSource::sourceBitrate(headers);
        if (bitrate < 0 || bitrate > protocol_maroviaSource::maxSourceKbps * 1000) std::abort();
        (void)protocol_maroviaSource::backupContentType(headers);
    });
    return 0;
}
