#pragma once
// Whether a browser sent a request on behalf of another site. Browsers attach
// a cached Basic login to such requests too, so a request that changes
// something and is authorized by that login alone is refused when this holds.

#include "http/httpRequestInfo.h"

// Sec-Fetch-Site present and neither "same-origin" nor "none"; without it,
// an Origin naming another host (and port) than the Host header.
bool isCrossSiteRequest(const httpRequestInfo& request);
