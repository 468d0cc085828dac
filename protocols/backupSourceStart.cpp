/*
 * Keeps one process-wide maker callback behind a mutex, and uses it to create a backup source and
 * have it scheduled.
 */
#include "protocols/backupSourceStart.h"

#include <mutex>

#include "server/threadedRunner.h"

namespace {

std::mutex makerLock;

backupSourceMaker& maker() {
    static backupSourceMaker m;
    return m;
}

}  // namespace

void setBackupSourceMaker(backupSourceMaker m) {
    std::lock_guard<std::mutex> g(makerLock);
    maker() = std::move(m);
}

bool startBackupSource(const config::streamConfig& stream, int bitrate, const uniString::utf8& contentType) {
    backupSourceMaker m;
    {
        // The maker is copied out so that it runs without the lock held.
        std::lock_guard<std::mutex> g(makerLock);
        m = maker();
    }
    if (!m) return false;
    runnable* r = m(stream, bitrate, contentType);
    if (!r) return false;
    if (threadedRunner::scheduleRunnable(r)) return true;
    // A runnable that was not scheduled is still owned here.
    delete r;
    return false;
}
