#pragma once
// The client side of pulling a stream from another server, shared by the
// relay connector (the stream's relay URL) and the backup connector (its
// backup URL): look the host up, connect, send the GET, read the response
// head, follow redirects, and on a 200 hand the socket, the headers and the
// bytes read past the head to a pump. The two connectors differ only in the
// target they aim at, when they give up, and where a failure leads; those
// steps are the virtual hooks below.
//
// States, in the order an attempt passes through them:
//   state_Initial -> state_ResolveServer (-> state_ResolveWait) ->
//   state_Connect -> state_ConnectWait -> state_SendGreeting ->
//   state_SendBuffer -> state_GetHeaders -> state_ReadHead ->
//   state_DetermineProtocol, which hands off, redirects (back to
//   state_Initial) or fails the attempt. A failed attempt waits at least a
//   second and starts again from state_Initial.
//
// Bounds: the connect and the whole head must arrive within the stream's
// idle limit (30 s when that is 0), the head has at most maxheaderlinecount
// lines of at most maxheaderlinesize bytes, and each attempt follows at most
// maxhttpredirects redirects.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/hostResolver.h"
#include "base/logger.h"
#include "base/monotonicClock.h"
#include "base/socketOps.h"
#include "base/uniString.h"
#include "config/config.h"
#include "relay/relayHandOff.h"
#include "relay/relayPresence.h"
#include "server/ownRelayEndpoints.h"
#include "server/runnable.h"

class relayConnector : public runnable {
public:
    using headerMap = std::map<uniString::utf8, uniString::utf8>;

    static constexpr size_t headReadSize = 4096;
    static constexpr int resolveTimeoutSeconds = 10;
    static constexpr int defaultHeadLimitSeconds = 30;  // when the idle limit is 0 (none)

    ~relayConnector() override;
    relayConnector(const relayConnector&) = delete;
    relayConnector& operator=(const relayConnector&) = delete;

    timeSliceResult timeSlice() override;

    // ---- the protocol's rules, apart from the socket ----

    // The status code of a response line; -1 when it is badly formed (no two
    // blanks to cut the code out with).
    static int statusCode(const uniString::utf8& statusLine);
    // The v2 form: content type "misc/tessaron" and a Server header naming
    // Tessaron/2.1, both byte for byte.
    static bool isV2Response(const headerMap& headers);
    // What the Transfer-Encoding header asks of the body: nothing, chunked,
    // or a coding a relay cannot undo (gzip and the like), which it refuses.
    enum class transferCoding { none, chunked, refused };
    static transferCoding transferCodingOf(const headerMap& headers);
    // The content type of the stream a 200 answer carries: "misc/tessaron"
    // for the v2 form, else the content-type header as the v1 pump reads it.
    static uniString::utf8 streamContentType(const headerMap& headers);
    // A redirect target resolved against the working URL; "" when the
    // location is empty. refused is set when it holds blanks or control
    // bytes (it would add lines to the next request).
    static uniString::utf8 resolveLocation(const uniString::utf8& location, const config::urlObj& working,
                                           bool& refused);
    // The index-page redirect of a server asked for "/stream/N" without its
    // final slash: true when the location names that same stream.
    static bool isIndexPageRedirect(const uniString::utf8& location, const uniString::utf8& path);
    // The number after "/stream/" in text, 0 when none.
    static size_t streamNumberIn(const uniString::utf8& text, const char* key);
    // The request sent to the source.
    static uniString::utf8 requestText(const uniString::utf8& path, const uniString::utf8& host,
                                       const uniString::utf8& userAgent);
    // "[RELAY host:port/path sid=N] " (nothing for the path "/").
    static uniString::utf8 makeLogPrefix(const char* tag, const uniString::utf8& host, int port,
                                         const uniString::utf8& path, size_t streamID);
    // Whether the retry limit is reached after failed attempts.
    static bool retryLimitReached(int retries, int limit);
    // The reconnect wait in seconds: relayreconnecttime, never below 1.
    static int reconnectWait();

protected:
    relayConnector(const config::streamConfig& stream, relayPresence::kind kind, const char* tag);

    using state = timeSliceResult (relayConnector::*)();

    // ---- hooks ----
    // Before any state: true ends the object (result done).
    virtual bool stopBeforeSlice() = 0;
    // A failed attempt (socket already closed, the count raised): wait for
    // the next one (waitForNextAttempt), end, or throw to the runner.
    virtual timeSliceResult attemptFailed(const std::string& text) = 0;
    // The URL this connector aims at, inside m_streamConfig.
    virtual config::urlObj& target() = 0;
    // The start of an attempt: read the target afresh, refuse, or go on.
    virtual timeSliceResult state_Initial() = 0;
    // Before connecting: true ends the object (result filled).
    virtual bool stopBeforeConnect(timeSliceResult& result) = 0;
    // A failure that says the target itself does not work.
    virtual void targetFailed() {}
    virtual uniString::utf8 userAgent() const = 0;
    // A refusal by the source (any code but 200 and 3xx) or too many
    // redirects: fail over, or throw.
    virtual timeSliceResult sourceRefused(const uniString::utf8& text) = 0;
    virtual bool debugOn() const;
    virtual relayHandOff::lostSource lostSourceForPump() const = 0;

    // ---- shared steps for the hooks ----
    // False once a reload removed the stream: its attempts end with it.
    bool streamConfigured() const;
    // "Aborting trying to [re-]connect to the source <what>".
    void logAborting(const char* what) const;
    timeSliceResult waitForNextAttempt();
    timeSliceResult state_ResolveServer();
    void takeTarget();  // host, port and path from target(); rebuilds the prefix
    void logLine(ZYN_logger::message (*make)(const uniString::utf8&), const uniString::utf8& text) const;
    void debugLog(const uniString::utf8& text) const;
    [[noreturn]] void fail(const uniString::utf8& text);  // throws prefix + text

    config::streamConfig m_streamConfig;
    const config::streamConfig m_initialStreamConfig;
    socketOps::tSOCKET m_socket = socketOps::cINVALID_SOCKET;
    uniString::utf8 m_srcHost;
    std::string m_srcAddress;
    int m_srcPort = 0;
    uniString::utf8 m_srcPath;
    uniString::utf8 m_logPrefix;
    int m_redirectCount = 0;  // this attempt's
    bool m_retryWait = false;
    int m_retryCount = 0;
    time_t m_lastFailure = 0;
    std::chrono::steady_clock::time_point m_failedAt;
    bool m_afterRedirect = false;
    bool m_fixedUp = false;  // this attempt's URL had its index-page fix-up
    bool m_freshAttempt = false;  // set by a failure: the next state_Initial reads the target afresh
    state m_state;

private:
    timeSliceResult state_ResolveWait();
    timeSliceResult state_Connect();
    timeSliceResult state_ConnectWait();
    timeSliceResult state_SendGreeting();
    timeSliceResult state_SendBuffer();
    timeSliceResult state_GetHeaders();
    timeSliceResult state_ReadHead();
    timeSliceResult state_DetermineProtocol();

    void closeAttempt();
    int headLimit() const;
    int secondsLeft(time_t now) const;
    // One trimmed head line; true when it was the blank line ending the head.
    bool analyzeLine(const uniString::utf8& raw);
    timeSliceResult redirect();
    timeSliceResult handOff();

    const char* m_tag;
    relayPresence m_presence;
    ownRelayEndpoints::registration m_endpoint;
    std::shared_ptr<hostResolver::lookup> m_lookup;
    std::chrono::steady_clock::time_point m_lookupStart;
    headerMap m_headers;
    uniString::utf8 m_statusLine;
    size_t m_headLines = 0;
    std::string m_request;
    const char* m_outData = nullptr;
    unsigned int m_outRemaining = 0;
    std::vector<uint8_t> m_in;  // head bytes read and not yet taken as lines
    long long m_lastActivity = 0;  // monotonicMicroseconds()
    time_t m_attemptStart = 0;
    bool m_connectPending = false;
    bool m_userInfoNoted = false;  // this attempt has said that the URL's user name and password stay here
};
