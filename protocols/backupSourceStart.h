#pragma once
// Starting a backup source for a stream whose source has dropped. The backup
// pump lives in the relay layer, above the sources, so that layer installs a
// maker here; until one is installed a start does nothing.

#include <functional>

#include "base/uniString.h"
#include "config/config.h"
#include "server/runnable.h"

// bitrate: the lost source's, in bit/s; contentType may be empty.
using backupSourceMaker =
    std::function<runnable*(const config::streamConfig& stream, int bitrate, const uniString::utf8& contentType)>;

void setBackupSourceMaker(backupSourceMaker maker);

// Makes the backup source and hands it to the least-loaded network thread.
// False when nothing was started.
bool startBackupSource(const config::streamConfig& stream, int bitrate, const uniString::utf8& contentType);
