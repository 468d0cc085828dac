#pragma once
// What the administration pages use of the directory client. The directory
// client fills this in when it exists (setDirectoryClient at start-up);
// until then the stand-in answers: no listing, no station ID, no stored
// action results, no version notice, and actions that start nothing.

#include <cstddef>
#include <map>

#include "base/uniString.h"
#include "server/versionInfo.h"

class directoryClient {
public:
    using formFields = std::map<uniString::utf8, uniString::utf8>;
    virtual ~directoryClient() = default;

    // Queues a directory-key action (cmd 4 check, 6 remove) for stream sid
    // under key; its outcome is fetched later by the "processing" mode of
    // that stream.
    virtual void runAuthHashAction(size_t sid, const uniString::utf8& key, int cmd, const uniString::utf8& path,
                                   const formFields& fields) = 0;
    // Whether an outcome (pending or not) is stored for stream sid under key.
    virtual bool hasAuthHashActionResult(size_t sid, const uniString::utf8& key) = 0;
    // The directory's station ID of a listed stream, 0 when none.
    virtual int stationID(size_t sid) = 0;
    // The key that identifies this server software to the directory.
    virtual uniString::utf8 clientKey() = 0;
    // The server's version notice for the summary page (nothing fills it yet).
    virtual versionInfo updateInfo() = 0;
};

// The client in use: the stand-in until setDirectoryClient names another.
directoryClient& theDirectoryClient();
// The client stays owned by the caller and must outlive every request.
void setDirectoryClient(directoryClient* client);
