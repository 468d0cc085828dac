#pragma once
// Where each stream stands with the directory service, for the ypstatus
// documents: the first rule that holds decides.

#include <cstddef>
#include <vector>

#include "base/uniString.h"

struct ypStreamStatus {
    enum kind { moved, nosource, privateStream, listed, waiting, notFound, maintenance, error, invalidKey, emptyKey };
    size_t streamId = 0;
    kind status = nosource;
    int value = 0;  // the station number when listed, the status code on error
};

// What one stream's snapshot says. ypStatus and code as streamData::extraInfo holds them.
ypStreamStatus::kind ypStatusOf(bool moved, bool sourceConnected, bool isPublic, int ypStatus,
                                const uniString::utf8& authhash, int code);

// Every stream that exists or is configured (IDs above 0), ascending.
std::vector<ypStreamStatus> takeYPStatus();

uniString::utf8 ypStatusXMLBody(const std::vector<ypStreamStatus>& rows);
uniString::utf8 ypStatusJSONBody(const std::vector<ypStreamStatus>& rows);
