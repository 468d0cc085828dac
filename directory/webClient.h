#pragma once
// The server's own HTTP/1.1 client, a runnable driven by one network thread.
// Other threads queue requests; the client works through them strictly in
// order, one at a time: it finds or opens a connection to the request's
// server, sends the request, reads the reply and hands request and reply to
// its subclass (the directory client, the update client). Connections stay
// open per "host:port" for later requests when the reply allows it. A failed
// attempt is tried again after a wait, up to ypmaxretries attempts.
//
// Nothing a server sends can stall or swell the client: every wait has the
// yptimeout limit and one attempt ends after four of them, lines are at most
// maxheaderlinesize bytes, a reply has at most maxheaderlinecount + 1 header
// lines, and a body at most the subclass's limit. Name look-ups run on the
// resolver's helper thread, never on the network thread.
//
// Invariants: only the network thread removes requests, and only the front
// one, so the front request stays valid while that thread works on it
// without the queue lock. A cache entry always holds an open, connected
// socket; a socket still connecting is only currentSocket.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/hostResolver.h"
#include "base/socketOps.h"
#include "base/sync.h"
#include "base/uniString.h"
#include "server/runnable.h"
#include "server/socketIO.h"

class webClient : public runnable {
public:
    using utf8 = uniString::utf8;
    using fieldMap = std::map<utf8, utf8>;

    enum { GET = 0, POST = 1 };

    // The most requests the queue holds, the one being worked on included.
    static constexpr size_t maxQueuedRequests = 1000;
    // The body limit until the subclass sets its own.
    static constexpr uint64_t defaultMaxBodySize = 1024 * 1024;

    struct requestRecord {
        int method = GET;
        utf8 host;  // host name or dotted IPv4 address
        int port = 80;
        utf8 path;  // begins with "/", no query
        // GET: the query; POST: the body when body is empty.
        fieldMap formFields;
        std::vector<uint8_t> body;
        utf8 contentType;   // of body; empty: no such header
        utf8 forwardedFor;  // empty: no X-Forwarded-For header
        int retryCount = 0;  // failed attempts so far
        bool keepAlive = false;
        unsigned int key = 0;  // the subclass's own
        int cmd = 0;           // the subclass's own
        size_t owner = 0;      // the subclass's own
        // Set by the queuer: once the request has been sent whole, a later
        // failure gives it up instead of sending it again (the server may
        // have acted on it already).
        bool notResentOnceSent = false;
        // Kept by the client.
        bool sent = false;        // sent whole on some attempt
        bool givenUp = false;     // set in the last gotFailure of a request given up
        int lastStatusCode = 0;   // status of the last reply head read, 0 for none
    };

    struct responseRecord {
        int statusCode = 0;  // 0 until the status line is read
        utf8 reason;
        fieldMap headers;   // names lower-cased, names and values trimmed
        fieldMap trailers;  // after a chunked body, the same form
        std::vector<uint8_t> body;
        // The body ran until the server closed: its length was never
        // declared, so a cut-short body cannot be told from a whole one.
        bool untilClose = false;
    };

    // A failure after which the same request goes again on a new socket.
    class retry_exception : public std::runtime_error {
    public:
        explicit retry_exception(const utf8& text) : std::runtime_error(text.toStdString()) {}
    };
    [[noreturn]] static void throwRetry(const utf8& text);

    explicit webClient(const utf8& logPrefix);
    ~webClient() override;
    webClient(const webClient&) = delete;
    webClient& operator=(const webClient&) = delete;

    timeSliceResult timeSlice() override;
    utf8 name() const override = 0;

    // Any thread. False (nothing queued) when the queue is full.
    bool queueRequest(const requestRecord& request);
    // Any thread; the request being worked on counts until it is done.
    int queueLength();
    // Any thread: what the subclass still wants may have changed (a reload).
    // The client wakes, also from a wait, and asks about its front request.
    void recheckFront();

    // "name=value" pairs in map order joined by "&", both sides URL-encoded;
    // a field with an empty value gives its name alone.
    static utf8 encodeForm(const fieldMap& fields);
    static utf8 serverKey(const utf8& host, int port);
    // "http://host:port/path", for log lines (no query).
    static utf8 requestURL(const requestRecord& request);
    static utf8 headersToString(const fieldMap& headers);
    // A reply as the traffic counters count it: the body, and per header its
    // name, its value and 2.
    static uint64_t countedReplySize(const responseRecord& reply);
    // The request's bytes exactly as the client sends them.
    static std::vector<uint8_t> formatRequest(const requestRecord& request);
    // The same text for a debug line: the form fields "k" and "authhash"
    // and the text of authhash elements read "***".
    static utf8 maskedRequestText(const requestRecord& request);
    // Text of authhash elements replaced by "***".
    static utf8 maskAuthhashElements(const utf8& text);

protected:
    // Called on the network thread without the queue lock, once per request
    // whose reply arrived whole with status 200. reply is valid for the call
    // only. An exception fails the attempt.
    virtual void gotResponse(const requestRecord& request, const responseRecord& reply);
    // Called with the queue lock held just before the front request is
    // formatted; takes no lock and queues nothing.
    virtual void hook5(requestRecord& request);
    // Called on the network thread without the queue lock with the queued
    // record itself: after each attempt that failed other than by a
    // retry_exception, and once more, with givenUp set, when the request is
    // given up.
    virtual void gotFailure(requestRecord& request);
    // Called on the network thread without the queue lock before each
    // attempt, and whenever the client is woken while it waits for a name or
    // for its next attempt; takes no lock of the client's. False gives the
    // request up at once (through gotFailure), so requests for a server no
    // longer configured do not hold up those behind them.
    virtual bool isStillWanted(const requestRecord& request);

    // The largest reply body taken; a declared or received size above it
    // fails the attempt.
    void setMaxBodySize(uint64_t bytes) { m_maxBodySize = bytes; }
    const utf8& logPrefix() const { return m_logPrefix; }

private:
    using state = timeSliceResult (webClient::*)();

    // A reused connection that the server had closed before any reply byte:
    // the request goes again at once on a new connection, uncounted.
    class staleConnection : public retry_exception {
    public:
        using retry_exception::retry_exception;
    };

    // The connection cache.
    bool selectServer(const utf8& host, int port);
    void cacheConnection(const utf8& host, int port, socketOps::tSOCKET s);
    void uncacheConnection(const utf8& host, int port);
    void closeConnection();
    void closeAllConnections();

    // States, in the order a request passes through them.
    timeSliceResult state_Idle();
    timeSliceResult state_BuildRequest();
    timeSliceResult state_ResolveServer();
    timeSliceResult state_ResolveWait();
    timeSliceResult state_CreateSocket();
    timeSliceResult state_Connect();
    timeSliceResult state_ConnectWait();
    timeSliceResult state_Send();
    timeSliceResult state_ResponseStart();
    timeSliceResult state_GetLine();
    timeSliceResult state_AnalyzeHeaders();
    timeSliceResult state_GetBody();
    timeSliceResult state_GetChunkHeader();
    timeSliceResult state_GetChunkBody();
    timeSliceResult state_GetChunkTerminator();
    timeSliceResult state_GetTrailer();
    timeSliceResult state_ResponseComplete();
    timeSliceResult state_Wait();

    // Steps the states share.
    void drainWakeByte();  // queueLock held
    void wakeLocked();     // queueLock held
    // The front request, or null; it stays valid on this thread without the
    // lock, since only this thread removes requests.
    requestRecord* frontRequest();
    // In a wait: drains the wake byte and gives the front request up when it
    // is no longer wanted; true when it did (the state is then BuildRequest).
    bool droppedUnwantedFront();
    void headersComplete();  // queueLock held
    void followRedirect(requestRecord& front);      // queueLock held
    // Receives body or chunk bytes; true when bodyRemaining reached 0 (or
    // the server closed a body that runs until close).
    bool receiveBody(timeSliceResult& result, bool chunk);
    // Throws once the attempt has run for four time limits; else the seconds
    // it may still wait, at least 1.
    int attemptSecondsLeft();
    int waitSeconds(time_t since, int limit);
    timeSliceResult failedAttempt(const std::string& text, bool retry);
    void giveUpFront(const utf8& why);
    static int timeLimit();  // yptimeout, with 0 or less as 30
    static int stampedLimit();

    std::map<utf8, socketOps::tSOCKET> connectionCache;
    state m_state;
    state m_nextState = nullptr;
    utf8 lineBuffer;
    socketOps::tSOCKET currentSocket = socketOps::cINVALID_SOCKET;
    // What currentSocket gave past the line read last; the body reads it
    // first.
    socketInput m_received;
    utf8 currentHost;
    std::string resolvedAddress;
    utf8 resolvedHost;  // the host resolvedAddress belongs to
    utf8 m_logPrefix;
    int currentPort = -1;
    int64_t bodyRemaining = -1;  // -1: until the server closes
    int redirectCount = 0;
    std::vector<uint8_t> sendBuffer;
    const char* sendPosition = nullptr;
    unsigned int sendRemaining = 0;
    responseRecord response;
    time_t stateStartTime = 0;
    int m_waitSeconds = 0;
    std::chrono::steady_clock::time_point m_waitUntil;

    ZYN_namespace::mutex queueLock;
    std::deque<requestRecord> requestQueue;
    bool signalled = false;
    int wakePipe[2] = {-1, -1};

    // Per attempt.
    std::shared_ptr<hostResolver::lookup> m_lookup;
    time_t attemptStartTime = 0;  // 0: no attempt running
    bool m_justConnected = false;
    bool m_onReusedConnection = false;
    bool m_retrySameAddress = false;
    size_t m_headerLines = 0;
    size_t m_trailerLines = 0;
    utf8 m_replyVersion;            // first word of the status line
    bool m_keepConnection = false;  // the reply allows reuse
    uint64_t m_maxBodySize = defaultMaxBodySize;
};
