/*
 * Keeps one process-wide version notice and copies it out under a mutex, so callers never share
 * its strings.
 */
#include "server/versionInfo.h"

#include <mutex>

namespace {
std::mutex gUpdateInfoLock;
versionInfo gUpdateInfo;  // under gUpdateInfoLock
}  // namespace

int getUpdateStub(versionInfo&) { return 0; }

bool getUpdateInfo(versionInfo& out) {
    std::lock_guard<std::mutex> g(gUpdateInfoLock);
    getUpdateStub(gUpdateInfo);
    out = gUpdateInfo;
    return out.newVersion;
}
