/*
 * Does one recv into a stack buffer and sorts the result into data, close, failure or nothing yet;
 * input changes only when bytes came.
 */
#include "httplib/socketReceive.h"

#include <sys/socket.h>

#include <cerrno>

bool httplib_wouldBlock(int code) { return code == EAGAIN || code == EWOULDBLOCK || code == EINPROGRESS || code == EINTR; }

bool httplib_receive(int socket, std::string& input, bool& error, int& errorCode, bool& closed, size_t maxBytes) {
    error = closed = false;
    errorCode = 0;
    char buf[httplib_receiveBytes];
    const ssize_t n = ::recv(socket, buf, maxBytes < sizeof buf ? maxBytes : sizeof buf, 0);
    if (n < 0) {
        errorCode = errno;
        // An interrupted call also lands here, with errorCode set but error false.
        error = !httplib_wouldBlock(errorCode);
        return false;
    }
    if (n == 0) {
        closed = true;
        return false;
    }
    input.append(buf, static_cast<size_t>(n));
    return true;
}
