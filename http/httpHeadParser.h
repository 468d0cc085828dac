#pragma once
// The request head, line by line: header lines into the header map, the one
// body line of a POST, and the request line split into method, path, query
// and protocol. Works on whole lines, so every rule can be tried without a
// socket; the connection object feeds it what its line reader delivers.

#include <cstddef>
#include <string>

#include "base/uniString.h"
#include "http/httpRequestInfo.h"

class httpHeadParser {
public:
    enum class step {
        nextLine,  // read another line and hand it in
        complete,  // the head (and a POST's body line) is in the record
    };

    httpHeadParser(bool isPost, const uniString::utf8& logPrefix) : m_mode(isPost ? 1 : 0), m_logPrefix(logPrefix) {}

    // One line as read, line end included. Throws std::runtime_error (text
    // beginning with the log prefix) for a head the server will not serve.
    step takeLine(const uniString::utf8& line, httpRequestInfo& request, size_t maxHeaderCount, bool debug);

    // 0 header lines of a request other than POST, 1 header lines of a POST,
    // 2 the POST body line.
    int mode() const { return m_mode; }

private:
    int m_mode;
    size_t m_linesTaken = 0;
    uniString::utf8 m_lastHeaderKey;  // trimmed, case kept
    uniString::utf8 m_logPrefix;
};

// Fills method, path, protocol and its parts and the query from the request
// line, and clears the flags. Throws for a line that is not
// "METHOD URL [NAME/VERSION]".
void parseRequestLine(const std::string& requestLine, httpRequestInfo& request, const uniString::utf8& logPrefix,
                      bool debug);

// Sets the gzip and deflate bits from the accept-encoding header. Only the
// bare lower-case tokens count: a quality parameter or capitals set nothing.
void checkAcceptEncoding(httpRequestInfo& request);

// Log forms of outside text that may carry secrets: the value of every
// query key "pass" (in a request line, a query or a Referer) and the whole
// Authorization header are masked.
std::string maskedQuery(const std::string& rawQuery);
std::string maskedRequestLine(const std::string& requestLine);
uniString::utf8 maskedHeaderValue(const uniString::utf8& lowerKey, const uniString::utf8& value);
