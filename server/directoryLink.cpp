/*
 * Holds the one process-wide call table, created on first use.
 */
#include "server/directoryLink.h"

#include "config/config.h"

ypListingInfo::ypListingInfo() : updateFrequency(gOptions.ypreportinterval()) {}

directoryCalls& directoryLink() {
    static directoryCalls calls;
    return calls;
}
