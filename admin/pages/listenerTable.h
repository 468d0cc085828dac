#pragma once
// The stream page's listener table: one row per listener, or grouped by
// address when some address has several listeners, with the kick, ban and
// reserve links of each.

#include <cstddef>
#include <ctime>
#include <vector>

#include "base/uniString.h"
#include "server/stats.h"

// One group of the grouped layout: the listeners of one address.
struct listenerTableRow {
    time_t firstConnectTime = 0;
    uniString::utf8 hostName;
    uniString::utf8 address;
    uniString::utf8 listenerCells;  // holds the place-holders until the group's size is known
    uniString::utf8 kickTarget;
    int listenerCount = 0;
    bool anyReserved = false;
};

bool listenerRowLess(const listenerTableRow& a, const listenerTableRow& b);

// The section, or empty when no listener (kicked ones not counted) makes a
// row. listeners and unique are the stream's figures: equal, one row a listener.
uniString::utf8 listenerTable(size_t sid, const std::vector<stats::clientData>& records, int listeners, int unique,
                              time_t now);

// The icon tags for a listener's client type flags: one, or the relay icon
// and one.
uniString::utf8 clientTypeIcon(unsigned flags);
uniString::utf8 clientIconV1();
uniString::utf8 clientIconV2();
uniString::utf8 clientIconVLC();
uniString::utf8 clientIconIcecast();
uniString::utf8 clientIconHTML5();
uniString::utf8 clientIconRelay();
uniString::utf8 clientIconFoobar2000();
uniString::utf8 clientIconPlyora();
