#pragma once
// The update client: a webClient that keeps the server's version notice and
// saves the body of a request answered with status 200 as the update package
// "mv_serv_update.tar.gz" in the working directory. It only saves: nothing
// here unpacks, installs or runs the package.
//
// A package is saved only when its length was declared (Content-Length or
// chunked) and all of it arrived, into a temporary file that is renamed into
// place once flushed, so an older package is never replaced by a partial one.
//
// One instance per server run, published in a process-wide pointer. Lock
// order: the instance lock (gUpdaterLock), then updaterLock, then the
// webClient queue lock.

#include "base/sync.h"
#include "base/uniString.h"
#include "directory/webClient.h"
#include "server/versionInfo.h"

class updater : public webClient {
public:
    // Packages are larger than directory replies.
    static constexpr uint64_t maxPackageSize = 64ull * 1024 * 1024;
    static constexpr const char* packageFileName = "mv_serv_update.tar.gz";

    updater();
    ~updater() override;

    utf8 name() const override { return "updater"; }

    // Any thread; each holds the instance lock for its whole run.
    static void lockUnlock();
    // 0 when there is no instance.
    static int getQueueLength();
    // Does nothing when there is no instance.
    static void setVersionInfo(const versionInfo& info);
    // False (out untouched) when there is no instance.
    static bool getVersionInfo(versionInfo& out);

    // Counted as private web traffic (bandwidth type 2).
    static void countResponseBytes(const responseRecord& reply);
    static void countRequestBytes(const requestRecord& request);

    // The system's text for errno, or its number when there is none.
    static utf8 errnoText();

protected:
    void gotResponse(const requestRecord& request, const responseRecord& reply) override;
    void gotFailure(requestRecord& request) override;

private:
    void saveUpdatePackage(const responseRecord& reply);  // updaterLock held

    ZYN_namespace::mutex updaterLock;
    versionInfo m_versionInfo;
};
