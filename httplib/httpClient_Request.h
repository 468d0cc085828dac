#pragma once
// One request of the library's HTTP client, the reply record it is answered
// with, and the synchronous calls that wait for that reply.

#include <cstdint>
#include <deque>
#include <map>
#include <string>

#include "base/sync.h"
#include "base/urlUtils.h"
#include "httplib/refCountBaseMT.h"

class httpClient_Connection;
class httpClient_Runner;

// kind: 0 progress text, 1 error text, 2 reply (for entries posted to a
// request's queue). statusText holds the text of progress and error entries.
class httpClient_RequestResponseEntry : public refCountBaseMT {
public:
    int kind = 0;
    std::string statusText;
    std::string httpVersion;
    int statusCode = 0;
    std::map<std::string, std::string> headers;  // header and trailer lines
    std::string body;
};

class httpClient_Request : public refCountBaseMT {
public:
    httpClient_Request(const urlParts& url, const std::string& method);
    httpClient_Request(const std::string& host, int port, const std::string& method, const std::string& path);
    httpClient_Request(const std::string& host, const std::string& path);  // GET, port 80
    httpClient_Request(const std::string& host, int port, const std::string& path);  // GET

    // The bytes sent. Throws std::runtime_error "Bad request header" for a
    // header name that is no token or a value holding CR, LF or NUL, and
    // "Bad request method" for a method that is no token.
    std::string formatRequest() const;

    void pushResponse(const refPtr<httpClient_RequestResponseEntry>& entry);
    // Null when the queue is empty.
    refPtr<httpClient_RequestResponseEntry> popResponse();
    bool responseQueueEmpty();

    // Synchronous calls. perform queues this request on a connection held by
    // a running runner and waits for the reply; a failure is thrown as
    // std::runtime_error with its text. Called on that runner's own thread
    // (from a callback) it throws std::logic_error instead of deadlocking.
    // The request must be held by a refPtr of the caller's.
    void perform(refPtr<httpClient_RequestResponseEntry>& reply, httpClient_Connection& connection);
    void perform(std::string& httpVersion, int& statusCode, std::map<std::string, std::string>& headers,
                 std::string& body, httpClient_Connection& connection);
    void perform(int& statusCode, std::string& body, httpClient_Connection& connection);
    void perform(std::string& body, httpClient_Connection& connection);
    // On a connection of its own, created on the runner and removed after.
    void performOn(refPtr<httpClient_RequestResponseEntry>& reply, httpClient_Runner& runner);
    void performOn(std::string& httpVersion, int& statusCode, std::map<std::string, std::string>& headers,
                   std::string& body, httpClient_Runner& runner);
    void performOn(int& statusCode, std::string& body, httpClient_Runner& runner);
    void performOn(std::string& body, httpClient_Runner& runner);
    // On a runner of its own that lives for this one call.
    void performOnce(refPtr<httpClient_RequestResponseEntry>& reply);
    void performOnce(std::string& httpVersion, int& statusCode, std::map<std::string, std::string>& headers,
                     std::string& body);
    void performOnce(int& statusCode, std::string& body);
    void performOnce(std::string& body);

    urlParts url;
    std::string method;
    int attemptLimit = 1;  // 0 or less counts as 1
    int timeoutMs = 30000;  // connect phase, and again the exchange; 0 = no limit
    std::map<std::string, std::string> headers;
    std::string body;

    // Past one of these the request fails with "Response too large".
    size_t maxLineBytes = 8 * 1024;  // a status, header or trailer line
    int maxHeaderLines = 100;        // header and trailer lines together
    uint64_t maxBodyBytes = 16u * 1024 * 1024;  // chunked: the chunks with their framing
    // Interim (1xx) replies before the final one may take together what one
    // head may, maxLineBytes times maxHeaderLines; past that the request
    // fails with "Too many interim replies".

    ZYN_namespace::mutex responseLock;
    std::deque<refPtr<httpClient_RequestResponseEntry>> responses;
    event responseEvent{false};

private:
    void init(const std::string& host, const std::string& portText, const std::string& path);
};

// Fetches an "http://" URL in one call: the status code and body of a GET.
void httpClient_getURL(const std::string& url, int& statusCode, std::string& body);
