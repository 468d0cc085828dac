#pragma once
// One client connection to one server endpoint: a queue of requests worked
// through one at a time over one non-blocking socket, kept open between
// requests while the replies allow it. Its states run on the thread of the
// client runner that holds it; callers' threads only queue requests.

#include <cstdint>
#include <deque>
#include <string>

#include "base/socketOps.h"
#include "base/sync.h"
#include "httplib/fsm.h"
#include "httplib/httpClient_Endpoint.h"
#include "httplib/httpClient_Request.h"

class httpClient_Runner;

using httpClient_ResponseCallback = void (*)(refPtr<httpClient_Request>, refPtr<httpClient_RequestResponseEntry>, void*);
using httpClient_TextCallback = void (*)(refPtr<httpClient_Request>, const std::string&, void*);
using httpClient_ContinueCallback = bool (*)(refPtr<httpClient_Request>, void*);

// The callbacks of the synchronous calls: userData is the request record,
// and each posts to its request's reply queue.
void httpClient_postResponse(refPtr<httpClient_Request>, refPtr<httpClient_RequestResponseEntry>, void* userData);
void httpClient_postError(refPtr<httpClient_Request>, const std::string& text, void* userData);
void httpClient_postProgress(refPtr<httpClient_Request>, const std::string& text, void* userData);
bool httpClient_defaultContinue(refPtr<httpClient_Request>, void*);

class httpClient_Connection : public fsmMessages {
public:
    using stateFn = trigger (httpClient_Connection::*)(const message_t&);
    static stateFn firstState() { return &httpClient_Connection::initialState; }

    // One queued request and everything its current attempt has read.
    class httpClient_RequestState : public refCountBaseMT {
    public:
        int timeoutMs = 0;
        uint64_t startMs = 0;
        int attempts = 0;
        int attemptLimit = 1;
        std::string errorText;
        std::string requestText;
        size_t bytesSent = 0;
        std::string input;
        size_t parsePos = 0;
        refPtr<httpClient_RequestResponseEntry> response;
        refPtr<httpClient_Request> request;
        bool lengthKnown = false;  // identity: a Content-Length came; chunked: chunk data is next
        uint64_t remaining = 0;    // identity: the Content-Length; chunked: the current chunk's size
        httpClient_TextCallback onError = nullptr;
        httpClient_TextCallback onProgress = nullptr;
        httpClient_ResponseCallback onResponse = nullptr;
        httpClient_ContinueCallback onContinue = nullptr;
        void* userData = nullptr;

        // Per attempt.
        int headerLines = 0;          // header and trailer lines read
        bool contentLengthSeen = false;
        uint64_t contentLength = 0;
        bool reusedSocket = false;    // sent on a socket kept from an earlier reply
        bool staleRetried = false;    // the one resend after a kept socket went stale
        bool readToClose = false;     // the body ended with the server's close
        bool bytesAfterBody = false;
        bool sawInterim = false;      // a 1xx came before the reply (since the request was sent)
        uint64_t interimBytes = 0;    // what the 1xx replies since then took
        size_t chunkedStart = 0;      // where a chunked body begins in input
        // A callback of this request threw: it ends without another attempt.
        bool callbackFailed = false;
        std::string callbackFailure;

        // Each callback call: a throw is caught and recorded, never passed on.
        void callError(const std::string& text);
        void callProgress(const std::string& text);
        void callResponse();
        bool callContinue();
    };

    explicit httpClient_Connection(const httpClient_Endpoint& endpoint);
    ~httpClient_Connection();

    refPtr<httpClient_Request> queueRequest(refPtr<httpClient_Request> request, httpClient_ResponseCallback onResponse,
                                            httpClient_TextCallback onError, httpClient_TextCallback onProgress,
                                            httpClient_ContinueCallback onContinue, void* userData);
    refPtr<httpClient_Request> queueRequest(refPtr<httpClient_Request> request, httpClient_ResponseCallback onResponse,
                                            httpClient_TextCallback onError, httpClient_TextCallback onProgress,
                                            void* userData);
    refPtr<httpClient_Request> queueRequest(refPtr<httpClient_Request> request);

    void setNonblock(bool on);
    void createSocket();
    void closeSocket();
    // A fresh unconnected socket; failures leave none, so the next connect fails.
    void resetSocket();
    void receive(std::string& input, bool& error, int& errorCode, bool& closed);

    refPtr<httpClient_RequestState> frontRequest();  // null when none is queued
    void popRequest();
    void notifyProgress(const std::string& text);

    // Runner bookkeeping, under requestLock. detach takes every queued
    // request out for its "Connection removed" notice.
    void attach(const httpClient_Runner* runner);
    std::deque<refPtr<httpClient_RequestState>> detach();
    // The one-argument queueRequest for a synchronous call: refused
    // (std::logic_error) when no runner holds the connection or when called
    // on that runner's own thread, where the wait could never end.
    void queueForPerform(refPtr<httpClient_Request> request);

    const httpClient_Endpoint& getEndpoint() const { return endpoint; }

    trigger initialState(const message_t& m);
    trigger idleState(const message_t& m);
    trigger establishConnectionState(const message_t& m);
    trigger waitingForConnectionState(const message_t& m);
    trigger sendRequestState(const message_t& m);
    trigger readStatusLineState(const message_t& m);
    trigger readHeaderLineState(const message_t& m);
    trigger readBodyState(const message_t& m);
    trigger readBodyChunkedState(const message_t& m);
    trigger entityTrailersState(const message_t& m);
    trigger requestCompleteState(const message_t& m);
    trigger errorState(const message_t& m);

private:
    struct io {
        bool error = false;
        int errorCode = 0;
        bool closed = false;
    };
    // The steps every network state begins with, then body(record, trigger,
    // io); failures become errorState. timeoutText null: no time check.
    template <class Body>
    trigger networkStep(const message_t& m, const char* signature, const char* timeoutText, bool reads,
                        bool writes, Body body);
    void fail(trigger& t, const std::string& text);
    void enqueue(const refPtr<httpClient_RequestState>& rs);
    void go(trigger& t, stateFn next);
    // The next CR LF line of the reply: true with the line, false when it
    // is not complete yet. Throws "Response too large" past the line limit.
    bool takeLine(httpClient_RequestState& rs, std::string& line);
    void storeHeaderLine(httpClient_RequestState& rs, const std::string& line, bool inHead);
    // A GET or HEAD whose kept socket the server closed before any reply
    // byte is sent again, once, on a fresh socket.
    bool retryOnFreshSocket(httpClient_RequestState& rs, trigger& t);
    bool keptSocketStillClean();
    bool replyKeepsSocket(const httpClient_RequestState& rs) const;

    httpClient_Endpoint endpoint;
    socketOps::tSOCKET socket = socketOps::cINVALID_SOCKET;
    bool connected = false;
    std::string errorText;
    bool finalFailure = false;  // errorState: no further attempt
    std::deque<refPtr<httpClient_RequestState>> requests;
    ZYN_namespace::mutex requestLock;
    conditionVariable requestSignal;
    const httpClient_Runner* owner = nullptr;  // under requestLock
};

// Case-blind header lookup: the first entry, in map order, of that name.
const std::string* httpClient_findHeader(const std::map<std::string, std::string>& headers, const std::string& name);
