#pragma once
// The directory client lives above the server core; the stream registry and
// the pages reach it through these calls, which the process entry fills in.
// Left empty, nothing is listed and no key is asked for.

#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "base/uniString.h"
#include "base/urlUtils.h"

// The directory's details of one listing.
struct ypListingInfo {
    uniString::utf8 name;
    uniString::utf8 genre;
    uniString::utf8 url;
    uniString::utf8 irc;
    uniString::utf8 icq;
    uniString::utf8 xmv;
    int updateFrequency;  // seconds between updates, as the directory asks
    uniString::utf8 backupServer;
    std::vector<uniString::utf8> backupServers;
    uniString::utf8 publicIP;

    ypListingInfo();  // updateFrequency: ypreportinterval
};

// The outcome of one directory-key action. httpStatus 0: no reply yet.
struct ypActionResult {
    int cmd = 0;
    int httpStatus = 0;
    bool noAuthhash = false;  // an update reply that carried no key
    uniString::utf8 body;
};

struct ypAddArgs {
    unsigned key = 0;  // 0: a new listing
    uniString::utf8 authhash;
    size_t streamId = 0;
    int bitrate = 0;
    urlParts publicUrl;
    unsigned maxClients = 0;
    uniString::utf8 mimeType;
    uniString::utf8 relayUrl;
    uniString::utf8 metadata;  // an XML fragment, or empty
    uniString::utf8 source;
    int authHashState = 0;  // 2: the automatic key request gave nothing
};

struct ypUpdateArgs {
    unsigned key = 0;
    uniString::utf8 authhash;
    unsigned listeners = 0;
    long avgListenTime = 0;
    unsigned newSessions = 0;
    unsigned connects = 0;
    urlParts publicUrl;
    uniString::utf8 metadata;
    uniString::utf8 source;
};

struct directoryCalls {
    using fieldMap = std::map<uniString::utf8, uniString::utf8>;
    // {listing key, add queued}
    std::function<std::pair<unsigned, bool>(const ypAddArgs&)> add;
    // {seconds until the next report, update queued}
    std::function<std::pair<int, bool>(const ypUpdateArgs&)> update;
    std::function<void(unsigned key, const uniString::utf8& authhash, const urlParts& publicUrl)> remove;
    // After every reload of the configuration file.
    std::function<void()> settingsReloaded;
    // The listing's state (0 without one); flag and code as the client keeps them.
    std::function<int(unsigned key, ypListingInfo& info, int& flag, int& code)> getListingDetails;
    std::function<int(unsigned key)> getStnID;
    std::function<int(unsigned key)> getID;
    // Key actions are kept by the stream they are for and the caller's key.
    std::function<void(size_t streamId, const uniString::utf8& key, int cmd, const uniString::utf8& path,
                       const fieldMap& fields)>
        runAuthHashAction;
    std::function<bool(size_t streamId, const uniString::utf8& key, ypActionResult& out, bool erase)>
        getAuthHashActionResult;
};

directoryCalls& directoryLink();
