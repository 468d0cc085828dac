#include "http/httpHeadParser.h"

#include <stdexcept>

#include "base/logSafe.h"
#include "base/logger.h"
#include "base/stringUtil.h"
#include "base/urlUtils.h"

namespace {

const char secretMask[] = "*****";
const char passKey[] = "pass";
// A directory key typed in by hand (mode manualauthhash).
const char authhashKey[] = "authhash";
const char keyMask[] = "***";
const char authorizationKey[] = "authorization";
const char refererKey[] = "referer";

uniString::utf8 trimmed(const uniString::utf8& text) {
    return stringUtil::stripString(text, stringUtil::isSpaceChar, true, true);
}

bool isBareLineEnd(const uniString::utf8& line) { return line == "\n" || line == "\r" || line == "\r\n"; }

void debugLine(const uniString::utf8& text) { gLogger.log(ZYN_logger::makeDebugMessage(text)); }

}  // namespace

httpHeadParser::step httpHeadParser::takeLine(const uniString::utf8& rawLine, httpRequestInfo& request,
                                              size_t maxHeaderCount, bool debug) {
    // Before the line is even looked at: a head that has used up its lines
    // may not end or carry a body either. Every line counts, a repeated key
    // and a continuation line too, so with each line bounded by the line
    // reader a whole head stays below maxheaderlinesize * maxheaderlinecount.
    if (m_linesTaken >= maxHeaderCount)
        throw std::runtime_error(m_logPrefix.toStdString() + "Max HTTP header lines exceeded");
    ++m_linesTaken;

    const uniString::utf8 line = m_mode == 0 ? trimmed(rawLine) : rawLine;
    if (line.empty()) return step::complete;
    if (m_mode == 1 && isBareLineEnd(line)) {
        m_mode = 2;
        return step::nextLine;
    }
    if (m_mode == 2) {
        request.postBody = line;
        return step::complete;
    }

    uniString::utf8 key, value;
    const size_t colon = line.find(':');
    if (colon == uniString::utf8::npos) {
        if (m_mode == 0 && !m_lastHeaderKey.empty()) {
            const uniString::utf8 lowerKey = stringUtil::toLower(m_lastHeaderKey);
            request.headers[lowerKey] += line;
            if (debug)
                debugLine(m_logPrefix + "Appending HTTP header string to previous key [" +
                          logSafe(maskedHeaderValue(lowerKey, line)) + "]");
            return step::nextLine;
        }
        if (m_mode == 0 && debug) debugLine(m_logPrefix + "Bad HTTP header string [" + logSafe(line) + "]");
        key = value = trimmed(line);
    } else {
        key = trimmed(line.substr(0, colon));
        value = trimmed(line.substr(colon + 1));
    }
    m_lastHeaderKey = key;
    if (key.empty())
        throw std::runtime_error(m_logPrefix.toStdString() + "Connection rejected. Bad HTTP header string [" +
                                 logSafe(trimmed(line)).toStdString() + "]");
    request.headers[stringUtil::toLower(key)] = value;
    return step::nextLine;
}

void parseRequestLine(const std::string& requestLine, httpRequestInfo& request, const uniString::utf8& logPrefix,
                      bool debug) {
    std::string words[3];
    size_t wordCount = 0;
    bool inWord = false;
    // Only the space separates; a tab belongs to its word.
    for (const char c : requestLine) {
        if (c == ' ') {
            inWord = false;
            continue;
        }
        if (!inWord) {
            inWord = true;
            ++wordCount;
        }
        if (wordCount <= 3) words[wordCount - 1] += c;
    }
    if (words[2].empty()) {
        words[2] = "HTTP/1.0";
        if (wordCount < 3) ++wordCount;
    }
    const std::string& url = words[1];
    if (wordCount != 3 || words[0].empty() || url.empty() || words[2].find('/') == std::string::npos)
        throw std::runtime_error(logPrefix.toStdString() + "Badly formed HTTP request [" +
                                 logSafe(maskedRequestLine(requestLine)).toStdString() + "]");

    request.method = words[0];
    request.protocol = words[2];
    const size_t slash = request.protocol.find('/');
    request.protocolName = request.protocol.substr(0, slash);
    request.protocolVersion = request.protocol.substr(slash + 1);
    request.flags = 0;

    const size_t question = url.find('?');
    request.path = urlUtils::urlDecode(url.substr(0, question));
    const std::string rawQuery = question == std::string::npos ? std::string() : url.substr(question + 1);
    for (const std::string& piece : stringUtil::tokenize(rawQuery, '&')) {
        const size_t eq = piece.find('=');
        if (eq == std::string::npos)
            request.query[urlUtils::urlDecode(piece)] = "";
        else
            request.query[urlUtils::urlDecode(piece.substr(0, eq))] = urlUtils::urlDecode(piece.substr(eq + 1));
    }

    if (debug) {
        debugLine(logPrefix + "HTTP Request [" + logSafe(request.method) + "]");
        debugLine(logPrefix + "HTTP Url [" + logSafe(request.path) + "]");
        if (!rawQuery.empty()) debugLine(logPrefix + "HTTP Query [" + logSafe(maskedQuery(rawQuery)) + "]");
        debugLine(logPrefix + "HTTP Protocol [" + logSafe(request.protocolName) + "]");
        debugLine(logPrefix + "HTTP Version [" + logSafe(request.protocolVersion) + "]");
    }
}

void checkAcceptEncoding(httpRequestInfo& request) {
    const uniString::utf8 value = request.header("accept-encoding");
    if (value.empty()) return;
    const std::string text = stringUtil::stripWhitespace(value.toANSI(false));
    for (const std::string& piece : stringUtil::tokenize(text, ',')) {
        const std::string token = stringUtil::stripWhitespace(piece);
        if (token == "gzip") request.flags |= httpRequestInfo::acceptsGzip;
        if (token == "deflate") request.flags |= httpRequestInfo::acceptsDeflate;
    }
}

namespace {

bool isMaskSeparator(char c) { return c == '&' || c == '?' || c == ' '; }

// Every "pass" value in the text, wherever it stands: a key begins after any
// separator, so a request line whose title holds an unencoded blank (and so
// more than three words) does not carry the password past the mask. Keys
// are judged decoded, as the query map will hold them, so an escaped
// spelling of "pass" is masked as well.
std::string maskedPassValues(const std::string& text) {
    std::string out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = start;
        while (end < text.size() && !isMaskSeparator(text[end])) ++end;
        const std::string piece = text.substr(start, end - start);
        const size_t eq = piece.find('=');
        const uniString::utf8 name = eq == std::string::npos ? uniString::utf8() : urlUtils::urlDecode(piece.substr(0, eq));
        if (name == passKey)
            out += piece.substr(0, eq + 1) + secretMask;
        else if (name == authhashKey)
            out += piece.substr(0, eq + 1) + keyMask;
        else
            out += piece;
        if (end < text.size()) out += text[end];
        start = end + 1;
    }
    return out;
}

}  // namespace

std::string maskedQuery(const std::string& rawQuery) { return maskedPassValues(rawQuery); }

std::string maskedRequestLine(const std::string& requestLine) { return maskedPassValues(requestLine); }

uniString::utf8 maskedHeaderValue(const uniString::utf8& lowerKey, const uniString::utf8& value) {
    if (lowerKey == authorizationKey) return secretMask;
    // The page a request came from: an administration page's address holds
    // its pass as the request line did.
    if (lowerKey == refererKey) return maskedPassValues(value.toStdString());
    return value;
}
