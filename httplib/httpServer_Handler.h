#pragma once
// What a listener answers for a request path, and the not-found answer.

#include <cstdint>
#include <string>

#include "base/socketOps.h"
#include "httplib/refCountBaseMT.h"

class httpServer_RequestEntry;

enum httpServer_HandlerKind : int {
    handlerNone = 0,      // the path has no entry; never stored
    handlerQueue = 1,     // queued for the application, which answers later
    handlerCallback = 2,  // callback asked on the runner thread until it has the response
    handlerFile = 3,      // the file named by content
    handlerText = 4,      // the text content
    handlerSocket = 5,    // the socket goes to socketCallback, which then owns it
};

// callback: true once it has put the whole response into the request's
// response. Both functions run on the runner thread and must be quick.
using httpServer_Callback = bool (*)(refPtr<httpServer_RequestEntry>);
using httpServer_SocketCallback = void (*)(refPtr<httpServer_RequestEntry>, socketOps::tSOCKET);

struct httpServer_Handler {
    int32_t kind = handlerNone;
    httpServer_Callback callback = nullptr;
    httpServer_SocketCallback socketCallback = nullptr;
    std::string contentType;
    std::string content;  // the text, or the file path
    int32_t userValue = 0;
};

// Settings of a listener that bound what a client can make it hold or wait
// for. Past a size limit, or when a time limit passes, the connection is
// closed without a reply.
struct httpServer_Limits {
    size_t maxLineBytes = 8 * 1024;      // the request line and each header line
    int maxHeaderLines = 100;            // header and trailer lines together
    uint64_t maxBodyBytes = 1024 * 1024;  // chunks summed
    // A request not complete this long after its first byte, a kept-alive
    // connection silent this long, a client that takes no response byte
    // this long.
    int timeLimitMs = 30000;
    // What all the listener's connections together may hold: past the count
    // the connection idle longest (waiting for a request, none of it come)
    // is closed for a new one, which is refused only when none is idle; past
    // the bytes (received and not yet answered) the newest connection asking
    // for more is closed.
    size_t maxConnections = 1024;
    // A share of maxConnections: what one peer address may hold of them.
    // Past it that address's new connections are refused, so that it
    // cannot keep the others out.
    size_t maxConnectionsPerAddress = 128;
    size_t maxBufferedBytes = 64u * 1024 * 1024;
};

// Told, on the runner thread, when a listener refuses or closes a connection
// to stay within its limits: at most once a second per reason, with a count
// of those it was not told of.
using httpServer_NoticeCallback = void (*)(const std::string& text);

extern const std::string httpServer_notFoundStatusLine;
extern const std::string httpServer_notFoundPage;

// The two responses the library builds itself. Control bytes of the content
// type are dropped: they would end or split the head.
std::string httpServer_okResponse(const std::string& contentType, const char* body, size_t size);
std::string httpServer_notFoundResponse();
// A request HTTP/1.1 says must be refused, and one of another major HTTP
// version; the connection closes after either.
std::string httpServer_badRequestResponse();
std::string httpServer_versionNotSupportedResponse();
