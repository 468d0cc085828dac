#pragma once
// The version notice: whether a newer server exists, whether its package has
// been downloaded, and the texts the administration pages link to. Copied by
// value between its keepers and the pages.

#include "base/uniString.h"

struct versionInfo {
    bool newVersion = false;   // a newer version is available
    bool downloaded = false;   // its package has been downloaded
    uniString::utf8 version;     // the new version's text
    uniString::utf8 versionUrl;  // target of the install or download link
    uniString::utf8 versionLog;  // address of the page that details the changes
};

// The directory client's hook into the update-check record: it has nothing to
// add, so the record stays as it was; returns 0.
int getUpdateStub(versionInfo& record);
// A copy of the server's version notice for the pages (after getUpdateStub);
// nothing changes it after start-up. Returns its first flag.
bool getUpdateInfo(versionInfo& out);
