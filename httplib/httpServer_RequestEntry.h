#pragma once
// One request a server connection has read, and its answer. The connection,
// the listener's queue and the application share it; an application thread
// that answers after the connection has gone touches only this entry.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/sync.h"
#include "httplib/refCountBaseMT.h"

class httpServer_RequestEntry : public refCountBaseMT {
public:
    httpServer_RequestEntry();
    ~httpServer_RequestEntry() override;

    // Made only for a request handed to the application, before it is
    // queued: a connection waiting for a request holds no more than its
    // socket. Throws std::runtime_error when the pipe can't be made.
    void openResponsePipe();

    // Names are stored lower-cased: pass the lower-case name.
    const std::string& getHeader(const std::string& name) const;
    bool hasHeader(const std::string& name) const;

    // From the application, any thread: the ok response with these bytes.
    void respond(const char* data, int size, const std::string& contentType);
    // For an application that wrote response itself.
    void signalResponse();

    event responseEvent{false};
    int responsePipe[2] = {-1, -1};  // one byte when the response is ready; wakes the runner
    std::string response;             // status line, headers, empty line, body
    uint32_t bytesSent = 0;
    int32_t userValue = 0;
    bool queued = false;

    std::string uri;
    std::string method;
    std::string httpVersion;
    std::string path;  // without host and query, not decoded
    std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
    std::map<std::string, std::string> headers;  // lower-cased names
    // The trailer fields of a chunked body, apart: they came after the
    // request was framed and routed by its headers.
    std::map<std::string, std::string> trailers;  // lower-cased names
    std::string body;
    uint64_t contentLength = 0;  // plain body: its length; chunked: the current chunk's size
    std::string peerAddress;
    int32_t peerPort = 0;
};
