#pragma once
// Whether a browser sent a request on behalf of another site. Browsers attach
// a cached Basic login to such requests too, and a page elsewhere can post
// to a loopback port, so a request that changes something, or reads what
// another site's script could take, is refused when this holds (unless it
// proves itself otherwise, as a pass does).

#include "http/httpRequestInfo.h"

// Sec-Fetch-Site present and neither "same-origin" nor "none"; without it,
// an Origin (and, with refererCounts, a Referer) naming another host and
// port than the Host header. A value without a scheme names no host of ours.
bool isCrossSiteRequest(const httpRequestInfo& request, bool refererCounts);

// A browser opening a page in its window (Sec-Fetch-Mode "navigate" and
// Sec-Fetch-Dest "document"): not a script, an element or a frame of
// another page.
bool isTopLevelNavigation(const httpRequestInfo& request);
