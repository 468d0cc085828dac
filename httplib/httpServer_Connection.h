#pragma once
// One accepted connection of the server half: reads a request (request line,
// header lines, a body by length or in chunks), has its listener's handler
// answer it, sends the answer and, when the request allows, waits for the
// next one on the same socket. Bytes that came after a request stay for the
// next one, so pipelined requests are answered in order; while a reply is
// pending only a little more is read. A request HTTP/1.1 says must be
// refused gets 400 (one of another major version 505) and the connection
// closes; every other failure closes it without a reply. Runs on the server
// runner's thread during its listener's turn.

#include <cstdint>
#include <map>
#include <string>

#include "base/socketOps.h"
#include "httplib/fsm.h"
#include "httplib/httpServer_Handler.h"
#include "httplib/httpServer_RequestEntry.h"

class httpServer_SocketListener;

class httpServer_Connection : public fsmMessages {
public:
    using stateFn = trigger (httpServer_Connection::*)(const message_t&);
    static stateFn firstState() { return &httpServer_Connection::initialState; }

    // peer: the address and port the socket was accepted from.
    httpServer_Connection(socketOps::tSOCKET socket, httpServer_SocketListener& listener,
                          const socketOps::endpoint& peer);
    ~httpServer_Connection();

    void closeSocket();
    // Within the listener's bound on buffered input: with none left, a
    // connection that has bytes waiting makes room by closing the newest
    // holding input, which may be itself (then it throws).
    void receive(bool& error, int& errorCode, bool& closed);
    // True with lineEnd at the CR of the next CR LF after parsePos; reads
    // only when no whole line is buffered.
    bool readLine(size_t& lineEnd);

    // For the listener's bound on buffered input.
    bool holdsInput() const { return !input.empty(); }
    // Closed to make room: the input goes at once, the socket at the
    // listener's next look.
    void shed();
    bool isShed() const { return shedDone; }
    const std::string& peerAddress() const { return peer.address; }
    // Waiting for a request of which nothing has come yet, since sinceMs.
    bool isIdle(uint64_t& sinceMs) const;

    // Set by the listener's closing state: ends the connection between requests.
    void requestClose() { closeRequested = true; }
    const std::string& lastError() const { return errorText; }

    trigger initialState(const message_t& m);
    trigger readRequestLineState(const message_t& m);
    trigger readHeaderLineState(const message_t& m);
    trigger readBodyState(const message_t& m);
    trigger readBodyChunkedStartState(const message_t& m);
    trigger readBodyChunkedSizeState(const message_t& m);
    trigger readBodyChunkedContentState(const message_t& m);
    trigger readBodyChunkedTrailersState(const message_t& m);
    trigger requestCompleteState(const message_t& m);
    trigger sendResponseState(const message_t& m);
    trigger errorState(const message_t& m);
    trigger closedState(const message_t& m);

private:
    // Runs body for msgRun; an exception becomes errorState with its text
    // (prefixed with the state's signature when prefixed is set).
    template <class Body>
    trigger step(const message_t& m, const char* signature, bool prefixed, Body body);
    void go(trigger& t, stateFn next);
    void waitForSocket(trigger& t);
    // Throws when the request, or the wait for one, is past the time limit;
    // otherwise asks for a turn at that limit.
    void checkRequestTime(trigger& t);
    bool findLine(size_t& lineEnd);
    bool bytesWaiting(bool& error, int& errorCode, bool& closed);
    void accountInput();
    // A header or trailer line into fields.
    void storeHeaderLine(size_t lineEnd, std::map<std::string, std::string>& fields);
    // Answers 400 (or the status given), then closes.
    void refuse(trigger& t, int status);
    void drainInput();
    void applyKeepAlive(trigger& t);
    // While a queued request waits: a client that left ends the connection.
    bool clientStillThere();

    socketOps::tSOCKET socket;
    std::string errorText;
    std::string input;
    size_t parsePos = 0;
    refPtr<httpServer_RequestEntry> request;
    httpServer_Handler handler;
    httpServer_SocketListener& listener;
    bool closeRequested = false;
    httpServer_Limits limits;
    socketOps::endpoint peer;

    size_t accountedInput = 0;  // what the listener counts of input
    bool shedDone = false;
    bool closeAfterReply = false;
    bool entryFailed = false;
    bool awaitingRequest = false;  // in readRequestLineState
    bool requestStarted = false;  // a byte of the current request has come
    uint64_t waitStartMs = 0;     // since when the connection waits for a request
    uint64_t requestStartMs = 0;  // the first byte of the current request
    uint64_t lastSendMs = 0;      // the client last took bytes of the response
    int headerLines = 0;
    bool contentLengthSeen = false;
    uint64_t contentLength = 0;
    uint64_t bodyTotal = 0;
};
