#include "httplib/httpServer_RequestEntry.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "httplib/httpServer_Handler.h"

namespace {
const char kWakeByte = 0x13;
}

httpServer_RequestEntry::httpServer_RequestEntry() = default;

void httpServer_RequestEntry::openResponsePipe() {
    if (responsePipe[0] != -1) return;
    // Non-blocking: the runner reads the byte without waiting, and an
    // application answering twice never blocks on a full pipe.
    if (::pipe2(responsePipe, O_NONBLOCK | O_CLOEXEC) != 0) {
        responsePipe[0] = responsePipe[1] = -1;
        throw std::runtime_error("httpServer_RequestEntry error creating response pipe");
    }
}

httpServer_RequestEntry::~httpServer_RequestEntry() {
    for (int& fd : responsePipe)
        if (fd != -1) {
            ::close(fd);
            fd = -1;
        }
}

const std::string& httpServer_RequestEntry::getHeader(const std::string& name) const {
    static const std::string none;
    auto it = headers.find(name);
    return it == headers.end() ? none : it->second;
}

bool httpServer_RequestEntry::hasHeader(const std::string& name) const { return headers.count(name) != 0; }

void httpServer_RequestEntry::respond(const char* data, int size, const std::string& contentType) {
    response = httpServer_okResponse(contentType, data, size > 0 ? static_cast<size_t>(size) : 0);
    signalResponse();
}

void httpServer_RequestEntry::signalResponse() {
    responseEvent.set();
    if (responsePipe[1] == -1) return;  // not a queued request: the runner does not wait on it
    const ssize_t n = ::write(responsePipe[1], &kWakeByte, 1);
    (void)n;  // a full pipe already wakes the runner
}
