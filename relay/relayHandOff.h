#pragma once
// What a connector gives the pump it hands its connection to.

#include <cstdint>
#include <map>
#include <vector>

#include "base/socketOps.h"
#include "base/uniString.h"
#include "config/config.h"
#include "server/ownRelayEndpoints.h"

struct relayHandOff {
    // The source whose loss started a backup; nothing for a relay.
    struct lostSource {
        int bitrate = 0;  // bit/s, 0 unknown
        uniString::utf8 contentType;
        bool backup = false;  // the connected source is the stream's backup URL
    };

    socketOps::tSOCKET socket = socketOps::cINVALID_SOCKET;
    config::streamConfig stream;
    uniString::utf8 host;
    uniString::utf8 address;
    int port = 0;
    uniString::utf8 path;  // empty for "/"
    std::map<uniString::utf8, uniString::utf8> headers;  // keys in lower case
    lostSource lost;
    std::vector<uint8_t> pending;  // bytes the connector read past the head, as they came
    bool chunked = false;          // the body comes with Transfer-Encoding: chunked
    ownRelayEndpoints::registration endpoint;
};
