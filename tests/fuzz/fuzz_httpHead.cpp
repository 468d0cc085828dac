// The HTTP request head as a client sends it: the request line, then header
// lines (and a POST's body line) through the head parser, in the order the
// front door runs them. No "pass=" value of the request line may survive
// into its log form.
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
    // No password of a query piece "pass=..." survives into a log line.
    const std::string masked = maskedRequestLine(requestLine);
    for (size_t at = masked.find("pass="); at != std::string::npos; at = masked.find("pass=", at + 1)) {
        if (at == 0 || (masked[at - 1] != '?' && masked[at - 1] != '&')) continue;
        const size_t from = at + 5;
        const size_t end = masked.find_first_of("&? ", from);
        const std::string value = masked.substr(from, end == std::string::npos ? std::string::npos : end - from);
        if (!value.empty() && value != "*****") {
            std::fprintf(stderr, "a password left in a log line: %s\n", masked.c_str());
            std::abort();
        }
    }
    return 0;
}
