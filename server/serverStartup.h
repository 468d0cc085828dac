#pragma once
// The server body: from the choice of configuration to the running server
// (banner, network threads, passwords, lists, listening ports, relays,
// directory client), then the main loop and the shutdown. Setup and builder
// modes run their own small server in here and, when the browser asks to
// start broadcasting, continue into the normal start-up.

#include <ctime>
#include <functional>
#include <string>

#include "config/config.h"
#include "server/runnable.h"

// Process-wide values set by the start-up. (The User-Agent text and the
// public address live in config/serverIdentity.h.)
extern time_t gStartTime;
extern int gPublicPort;
extern int gLegacyPort;  // below 1: no legacy v1 sources

// Makers of the clients that live in higher layers; each returns the runnable
// to schedule, or nothing. Unset, their starts do nothing.
struct startupMakers {
    std::function<runnable*(const config::streamConfig& stream, int restoring)> relay;
    // Whether any relay or backup object of the stream is alive.
    std::function<bool(size_t streamID)> relayAlive;
    std::function<runnable*()> directory;
    std::function<runnable*()> updater;
};
startupMakers& clientMakers();

// Where setup and builder mode listen: 127.0.0.1 unless destip= names
// another address; empty for every address ("any").
std::string setupModeAddress();
// The address and port the mode's log line tells the user to open.
std::string setupModeShownAddress();

// The setup page that asked to start broadcasting waits on socket (now the
// start-up's) for its answer: sent once the server's ports are open, or,
// when the start fails, once setup mode listens again. answer makes the
// reply from the fatal line of the start (empty: started) and, when setup
// mode could not listen again either, from that one's. False, and the
// socket left to the caller, when a start is already under way.
bool awaitBroadcastStart(int socket,
                         std::function<std::string(const std::string& failure, const std::string& setupFailure)> answer);

// Starts the relay of a configured stream unless the stream has moved.
void startRelay(const config::streamConfig& stream);
