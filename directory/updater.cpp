/*
 * Saves the body of a web reply to disk as the update package, and lets other threads reach the
 * version notice and the queue length of the current instance through static functions. The
 * constructor publishes the instance and the destructor withdraws it, both under the instance
 * lock. The static functions that use the instance hold that lock until they are finished, so it
 * cannot be destroyed under them.
 */
#include "directory/updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/fileUtil.h"
#include "base/logger.h"
#include "base/stringUtil.h"
#include "config/config.h"
#include "server/bandwidth.h"

using uniString::utf8;

namespace {

ZYN_namespace::mutex& gUpdaterLock() {
    static ZYN_namespace::mutex m;
    return m;
}
updater* gUpdaterInstance = nullptr;  // under gUpdaterLock

void debugLine(const utf8& text) {
    if (gOptions.yp2debug()) gLogger.log(ZYN_logger::makeDebugMessage(text));
}

utf8 bytesText(size_t n) { return "[" + utf8(stringUtil::tos(static_cast<unsigned long long>(n))) + " bytes]"; }

void downloadFailed(size_t length) {
    gLogger.log(ZYN_logger::makeErrorMessage("[UPDATER] Error downloading the update package " + bytesText(length)));
}

}  // namespace

updater::updater() : webClient("[UPDATER] ") {
    setMaxBodySize(maxPackageSize);
    stackLock hold(gUpdaterLock());
    gUpdaterInstance = this;
}

updater::~updater() {
    stackLock hold(gUpdaterLock());
    // A newer updater may have taken over the pointer; an older one being destroyed must leave
    // that alone.
    if (gUpdaterInstance == this) gUpdaterInstance = nullptr;
}

// Changes nothing, but returns only after whoever holds the instance lock has let it go.
void updater::lockUnlock() { stackLock hold(gUpdaterLock()); }

int updater::getQueueLength() {
    stackLock hold(gUpdaterLock());
    return gUpdaterInstance ? gUpdaterInstance->queueLength() : 0;
}

void updater::setVersionInfo(const versionInfo& info) {
    stackLock hold(gUpdaterLock());
    if (!gUpdaterInstance) return;
    stackLock own(gUpdaterInstance->updaterLock);
    gUpdaterInstance->m_versionInfo = info;
}

bool updater::getVersionInfo(versionInfo& out) {
    stackLock hold(gUpdaterLock());
    if (!gUpdaterInstance) return false;
    stackLock own(gUpdaterInstance->updaterLock);
    out = gUpdaterInstance->m_versionInfo;
    return true;
}

void updater::countResponseBytes(const responseRecord& reply) {
    if (const uint64_t total = countedReplySize(reply)) bandwidth::add(bandwidth::WEB_PRIVATE, total);
}

// Formats the request once more just to measure it, so head and body are counted as they go out.
void updater::countRequestBytes(const requestRecord& request) {
    const uint64_t size = formatRequest(request).size();
    if (size) bandwidth::add(bandwidth::WEB_PRIVATE, size);
}

utf8 updater::errnoText() {
    // errno is read first, since a later call may change it. Callers must likewise ask before they
    // make another system call.
    const int code = errno;
    const char* text = ::strerror(code);
    return text && *text ? utf8(text) : utf8(stringUtil::tos(code));
}

void updater::gotResponse(const requestRecord&, const responseRecord& reply) {
    stackLock hold(updaterLock);
    // The length only: the package is binary.
    debugLine("[UPDATER] gotResponse\nResponse body=" + bytesText(reply.body.size()) + "\nResponse code=[" +
              utf8(stringUtil::tos(reply.statusCode)) + "]");
    countResponseBytes(reply);
    saveUpdatePackage(reply);
}

void updater::gotFailure(requestRecord&) {
    stackLock hold(updaterLock);
    debugLine("[UPDATER] gotFailure");
}

void updater::saveUpdatePackage(const responseRecord& reply) {
    // A body that ran until the server closed may be cut short: nothing
    // tells a whole package from a part of one.
    if (reply.untilClose) {
        downloadFailed(reply.body.size());
        return;
    }
    std::string dir;
    try {
        dir = currentDirectory();
    } catch (const std::exception&) {
        gLogger.log(ZYN_logger::makeErrorMessage("Error creating file " + errnoText()));
        return;
    }
    const std::string path = dir + packageFileName;
    // mkostemp writes the real name over the six X's, so temp must be a writable string. The file
    // lies beside its target, which keeps the rename within one directory.
    std::string temp = path + ".XXXXXX";
    // Created exclusively, owner read and write only: never executable.
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        gLogger.log(ZYN_logger::makeErrorMessage("Error creating file " + errnoText()));
        return;
    }
    // The data is flushed before the rename, so the final name never points at content that is not
    // yet on disk.
    const bool written = writeFully(fd, reply.body.data(), reply.body.size()) && ::fsync(fd) == 0;
    // Closed even after a failed write, and its result counts, because a write error may show up
    // only here.
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || ::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        downloadFailed(reply.body.size());
        return;
    }
    gLogger.log(ZYN_logger::makeLogMessage("[UPDATER] Downloaded update package " + bytesText(reply.body.size())));
    // Set only once the rename has succeeded; gotResponse holds updaterLock for this change.
    m_versionInfo.downloaded = true;
}
