#pragma once
// How the front door creates the object that takes its connection over: the
// listener of a stream request, or the administration request object. Those
// classes live above the HTTP layer's own files, so they are reached through
// this small table; a kind with no maker yet is closed.

#include <cstddef>

#include "base/socketOps.h"
#include "base/uniString.h"
#include "http/httpRequestInfo.h"
#include "server/runnable.h"

namespace listenerMakers {

// Takes the socket over (it closes it from then on, also when it throws
// after construction), copies what it needs of the request, and returns the
// runnable to schedule. Throws std::runtime_error without closing the socket
// when the listener cannot be made.
using maker = runnable* (*)(socketOps::tSOCKET socket, size_t streamId, const uniString::utf8& hostName,
                             const uniString::utf8& address, int port, const httpRequestInfo* request);

// The same contract for "/admin.cgi"; the request is copied.
using adminMaker = runnable* (*)(socketOps::tSOCKET socket, const uniString::utf8& hostName,
                                 const uniString::utf8& address, int port, const httpRequestInfo& request);

struct table {
    maker v1 = nullptr;
    maker v2 = nullptr;
    adminMaker admin = nullptr;
};

// Filled before the listening ports open; read by every network thread.
table& get();

}  // namespace listenerMakers
