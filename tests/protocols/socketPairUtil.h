#pragma once
// A connected pair of non-blocking local stream sockets: the first end goes
// to the connection object under test, the test reads the second. A buffer
// size other than 0 shrinks both ends, so a reply fills the socket quickly.

#include <sys/socket.h>

#include <string>

#include "base/socketOps.h"

inline bool makeSocketPair(int ends[2], int bufferSize = 0) {
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) return false;
    if (bufferSize) {
        setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &bufferSize, sizeof bufferSize);
        setsockopt(ends[1], SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof bufferSize);
    }
    socketOps::setNonblock(ends[0], true);
    socketOps::setNonblock(ends[1], true);
    return true;
}

// Appends everything the socket holds now.
inline void readAvailable(int socket, std::string& into) {
    char buf[65536];
    for (;;) {
        const ssize_t n = ::recv(socket, buf, sizeof buf, 0);
        if (n <= 0) return;
        into.append(buf, static_cast<size_t>(n));
    }
}
