/*
 * Builds an HTTP/1.1 request as text and runs it synchronously on top of a connection that works
 * through callbacks. The synchronous calls are layered: performOnce makes a runner and hands it to
 * performOn, which makes a connection and hands it to perform, which queues the request and
 * blocks. Replies come back through the request's own queue, where pushResponse adds an entry and
 * sets responseEvent, and perform pops entries until an error or a reply ends the wait. The
 * overloads with separate outputs only unpack the reply record.
 */
#include "httplib/httpClient_Request.h"

#include <cstdlib>
#include <stdexcept>

#include "base/stringUtil.h"
#include "httplib/httpClient_Endpoint.h"
#include "httplib/httpClient_Runner.h"

namespace {

bool isToken(const std::string& text) {
    // An empty text is no token, so an empty method or header name makes formatRequest throw.
    if (text.empty()) return false;
    for (unsigned char c : text)
        if (!stringUtil::isTokenChar(c)) return false;
    return true;
}

// Without the port a server on another port sees the wrong virtual host.
std::string hostHeader(const std::string& host, const std::string& portText) {
    // Port "8080" on host "a.test" gives "a.test:8080"; port "80" or an empty port gives the bare
    // host.
    return portText.empty() || portText == "80" ? host : host + ":" + portText;
}

}  // namespace

httpClient_Request::httpClient_Request(const urlParts& u, const std::string& m) : url(u), method(m) {
    headers["Accept"] = "*/*";
    headers["Host"] = hostHeader(url.host.toStdString(), url.port);
}

httpClient_Request::httpClient_Request(const std::string& host, int port, const std::string& m, const std::string& path)
    : method(m) {
    init(host, stringUtil::tos(port), path);
}

httpClient_Request::httpClient_Request(const std::string& host, const std::string& path) : method("GET") {
    init(host, "80", path);
}

httpClient_Request::httpClient_Request(const std::string& host, int port, const std::string& path) : method("GET") {
    init(host, stringUtil::tos(port), path);
}

void httpClient_Request::init(const std::string& host, const std::string& portText, const std::string& path) {
    url.scheme = "http";
    url.host = host;
    url.port = portText;
    url.path = path;
    headers["Accept"] = "*/*";
    headers["Host"] = hostHeader(host, portText);
}

std::string httpClient_Request::formatRequest() const {
    if (!isToken(method)) throw std::runtime_error("Bad request method");
    std::string out = method + " " + urlUtils::pathAndQueryToString(url) + " HTTP/1.1\r\n";
    for (const auto& [name, value] : headers) {
        // The explicit length 3 keeps the NUL in the search set, where a plain C string would end.
        // A CR or LF inside a value would end its header line early and turn the rest into further
        // lines.
        if (!isToken(name) || value.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
            throw std::runtime_error("Bad request header");
        out += name + ": " + value + "\r\n";
    }
    // Written for an empty body too, as Content-Length:0. The count is in bytes, and the second CR
    // LF is the blank line that ends the head.
    out += "Content-Length:" + stringUtil::tos(static_cast<unsigned long long>(body.size())) + "\r\n\r\n";
    out += body;
    return out;
}

void httpClient_Request::pushResponse(const refPtr<httpClient_RequestResponseEntry>& entry) {
    stackLock hold(responseLock);
    // The entry is queued before the event is set, so a waiter that wakes finds it.
    responses.push_back(entry);
    responseEvent.set();
}

refPtr<httpClient_RequestResponseEntry> httpClient_Request::popResponse() {
    stackLock hold(responseLock);
    // The null for an empty queue is what ends the inner loop of perform.
    if (responses.empty()) return refPtr<httpClient_RequestResponseEntry>();
    refPtr<httpClient_RequestResponseEntry> e = responses.front();
    responses.pop_front();
    return e;
}

bool httpClient_Request::responseQueueEmpty() {
    stackLock hold(responseLock);
    return responses.empty();
}

// --- synchronous calls -------------------------------------------------------

void httpClient_Request::perform(refPtr<httpClient_RequestResponseEntry>& reply, httpClient_Connection& connection) {
    refPtr<httpClient_Request> self(this);  // the caller holds one too
    connection.queueForPerform(self);
    for (;;) {
        responseEvent.wait();
        // Several pushes may come before one wake, so the queue is emptied before waiting again.
        // Progress entries (kind 0) match neither test and are dropped; an error's text becomes
        // the exception.
        while (refPtr<httpClient_RequestResponseEntry> e = popResponse()) {
            if (e->kind == 1) throw std::runtime_error(e->statusText);
            if (e->kind == 2) {
                reply = e;
                return;
            }
        }
    }
}

void httpClient_Request::perform(std::string& httpVersion, int& statusCode, std::map<std::string, std::string>& h,
                                 std::string& b, httpClient_Connection& connection) {
    refPtr<httpClient_RequestResponseEntry> r;
    // The outputs are assigned only after the wait has succeeded, so a throw here leaves the
    // caller's variables as they were.
    perform(r, connection);
    httpVersion = r->httpVersion;
    statusCode = r->statusCode;
    h = r->headers;
    b = r->body;
}

void httpClient_Request::perform(int& statusCode, std::string& b, httpClient_Connection& connection) {
    refPtr<httpClient_RequestResponseEntry> r;
    perform(r, connection);
    statusCode = r->statusCode;
    b = r->body;
}

void httpClient_Request::perform(std::string& b, httpClient_Connection& connection) {
    refPtr<httpClient_RequestResponseEntry> r;
    perform(r, connection);
    b = r->body;
}

void httpClient_Request::performOn(refPtr<httpClient_RequestResponseEntry>& reply, httpClient_Runner& runner) {
    const httpClient_Endpoint endpoint(url.host.toStdString(), static_cast<int>(std::strtol(url.port.c_str(), nullptr, 10)));
    httpClient_Runner::connectionPtr c = runner.createConnection(endpoint);
    try {
        perform(reply, *c);
    } catch (...) {
        // The connection must leave the runner on failure too. The inner try keeps a
        // std::logic_error from the removal from replacing the failure that is rethrown below.
        try {
            runner.removeConnection(c);
        } catch (const std::logic_error&) {
            // Removed by someone else already: that is why perform ended.
        }
        throw;
    }
    runner.removeConnection(c);
}

void httpClient_Request::performOn(std::string& httpVersion, int& statusCode, std::map<std::string, std::string>& h,
                                   std::string& b, httpClient_Runner& runner) {
    refPtr<httpClient_RequestResponseEntry> r;
    performOn(r, runner);
    httpVersion = r->httpVersion;
    statusCode = r->statusCode;
    h = r->headers;
    b = r->body;
}

void httpClient_Request::performOn(int& statusCode, std::string& b, httpClient_Runner& runner) {
    refPtr<httpClient_RequestResponseEntry> r;
    performOn(r, runner);
    statusCode = r->statusCode;
    b = r->body;
}

void httpClient_Request::performOn(std::string& b, httpClient_Runner& runner) {
    refPtr<httpClient_RequestResponseEntry> r;
    performOn(r, runner);
    b = r->body;
}

namespace {

httpClient_RunnerTiming onceTiming() {
    httpClient_RunnerTiming t;
    t.maxWaitUsec = 1000;
    t.minWaitUsec = 100;
    t.waitStepUsec = 100;
    return t;
}

}  // namespace

void httpClient_Request::performOnce(refPtr<httpClient_RequestResponseEntry>& reply) {
    // The runner is declared first so that it outlives the connection's creation and removal in
    // performOn, and it is destroyed even when the call throws.
    httpClient_Runner runner(onceTiming());
    performOn(reply, runner);
}

void httpClient_Request::performOnce(std::string& httpVersion, int& statusCode, std::map<std::string, std::string>& h,
                                     std::string& b) {
    httpClient_Runner runner(onceTiming());
    performOn(httpVersion, statusCode, h, b, runner);
}

void httpClient_Request::performOnce(int& statusCode, std::string& b) {
    httpClient_Runner runner(onceTiming());
    performOn(statusCode, b, runner);
}

void httpClient_Request::performOnce(std::string& b) {
    httpClient_Runner runner(onceTiming());
    performOn(b, runner);
}

void httpClient_getURL(const std::string& url, int& statusCode, std::string& body) {
    const std::string scheme = "http://";
    if (url.compare(0, scheme.size(), scheme) != 0) throw std::runtime_error("Not an http url");
    std::string rest = url.substr(scheme.size());
    // Guarantees the slash that the split below relies on: "a.test" becomes "a.test/", with path
    // "/".
    if (rest.find('/') == std::string::npos) rest += "/";
    const size_t slash = rest.find('/');
    std::string host = rest.substr(0, slash);
    const std::string path = rest.substr(slash);
    int port = 80;
    const size_t colon = host.find(':');
    if (colon != std::string::npos) {
        // From "a.test:8080" strtol reads 8080 after the colon at index 6, and the resize leaves
        // "a.test".
        port = static_cast<int>(std::strtol(host.c_str() + colon + 1, nullptr, 10));
        host.resize(colon);
    }
    if (host.empty()) throw std::runtime_error("Address is blank");
    refPtr<httpClient_Request> request(new httpClient_Request(host, port, path));
    request->performOnce(statusCode, body);
}
