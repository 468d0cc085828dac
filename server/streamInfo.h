#pragma once
// The description and figures of one stream. Every streamData embeds one;
// the pages, the administration interface, the statistics and the relay
// pumps get copies (streamData::getStreamInfo). A plain value: every member
// owns its data.

#include <ctime>
#include <deque>
#include <vector>

#include "base/uniString.h"
#include "base/urlUtils.h"

struct streamInfo {
    struct songHistoryEntry {
        uniString::utf8 title;
        time_t when = 0;
    };

    uniString::utf8 message;      // from the directory's message sender
    uniString::utf8 dj;           // the user name the source logged in with
    uniString::utf8 name;
    uniString::utf8 genre;
    uniString::utf8 url;          // the stream's web address, as the source gave it
    uniString::utf8 xmv;
    uniString::utf8 icq;
    uniString::utf8 irc;
    uniString::utf8 contentType;  // MIME type
    int bitrate = 0;              // kbit/s
    bool isPublic = false;        // asks to be listed in the directory
    bool icyReset = false;
    int icyPrebuffer = 0;
    int maxPayloadSize = 0;       // largest Tessaron payload
    int avgBitrate = 0;           // bit/s
    int maxBitrate = 0;           // bit/s
    int sourcePort = 0;
    int maxUsers = 0;             // configured listener limit
    bool allowPublicRelay = true;
    int maxStreamBitrate = 0;     // configured bitrate limit
    bool sourceIsBackup = false;
    int sourceIsV2 = 0;
    int dataType = 0x7000;        // Tessaron type of the audio frames
    uniString::utf8 relayUrl;     // upstream of a relay pump
    uniString::utf8 backupUrl;    // configured backup source
    uniString::utf8 sourceAddress;
    std::deque<songHistoryEntry> songHistory;  // newest first
    uniString::utf8 backupServer;              // named by the directory listing
    uniString::utf8 authHash;                  // directory key; never logged
    urlParts publicUrl;                        // the stream's own URL
    uniString::utf8 publicIP;                  // named by the directory listing
    std::vector<uniString::utf8> backupServers;
    uniString::utf8 currentUrl;
    uniString::utf8 currentTitle;
    uniString::utf8 comingSoon;
    uniString::utf8 sourceAgent;
    std::vector<uniString::utf8> nextSongs;
};
