// The HTTP request head as a client sends it: the request line, then header
// lines (and a POST's body line) through the head parser, in the order the
// front door runs them.
#include "fuzzInput.h"
#include "http/httpHeadParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<std::string> lines = fuzzInput::lines(data, size);
    if (lines.empty()) return 0;
    std::string requestLine = lines[0];
    while (!requestLine.empty() && (requestLine.back() == '\n' || requestLine.back() == '\r')) requestLine.pop_back();

    const bool isPost = requestLine.rfind("POST ", 0) == 0;
    const bool debug = size % 2 == 1;
    fuzzInput::asConnectionWould([&] {
        httpHeadParser head(isPost, "[fuzz] ");
        httpRequestInfo request;
        for (size_t i = 1; i < lines.size(); ++i)
            if (head.takeLine(uniString::utf8(lines[i]), request, 100, debug) == httpHeadParser::step::complete)
                break;
        parseRequestLine(requestLine, request, "[fuzz] ", debug);
        checkAcceptEncoding(request);
        (void)request.queryValue("sid").toInt();
        for (const auto& [key, value] : request.headers) (void)maskedHeaderValue(key, value);
    });
    (void)maskedRequestLine(requestLine);
    return 0;
}
