#pragma once
// Pieces of the server summary page that depend on nothing but their
// arguments.

#include <cstddef>

#include "admin/directoryClient.h"
#include "base/uniString.h"

// A stream's directory state in words. activeBlock adds the directory ID
// line of a listed stream (its station ID on the directory host ypaddr).
uniString::utf8 summaryStatusText(bool isPublic, int ypStatus, const uniString::utf8& authhash, int ypCode,
                                  bool activeBlock, int stationId, const uniString::utf8& ypaddr);

// The notice row of a new version; empty when the record has none.
uniString::utf8 updateNotice(const versionInfo& v);

// "MP3", "HE-AAC", "OGG Vorbis" or "VZX" for their MIME types, "unknown"
// for none, any other type as it is (escaped).
uniString::utf8 contentTypeName(const uniString::utf8& mime);
