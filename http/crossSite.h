#pragma once
// Whether a login the browser keeps may serve a request. A browser attaches
// a cached Basic login to requests other sites make too (links, images,
// scripts, forms), so such a login serves only what another site gains
// nothing from. A pass in the query proves itself and is not judged here.

#include "http/httpRequestInfo.h"
#include "server/loginThrottle.h"

namespace crossSite {

// Which page sent the request, as far as the request shows it. A browser says
// so in Sec-Fetch-Site, but only to an https or loopback address: over plain
// http on a host name only Origin and Referer tell, a script or an image
// load sends no Origin, and a page may drop its Referer.
enum class sender {
    own,      // Sec-Fetch-Site "same-origin" or "none", else an Origin or Referer naming the Host
    foreign,  // any other Sec-Fetch-Site, else an Origin or Referer naming another host or port
    unknown,  // none of these headers: a bookmark, a tool, or a page that hides itself
};
// Sec-Fetch-Site decides where present; otherwise one foreign Origin or
// Referer makes the request foreign. A value without a scheme ("null" among
// others) names no host of ours, nor does any value when Host is missing.
sender senderOf(const httpRequestInfo& request);

// Whose turns a password presented to an HTTP door takes (loginThrottle):
// its sender's, so that what another site's page makes a browser send never
// waits in front of our own pages' log-ins; without a sender, a browser's
// apart from a tool's, so that it never waits in front of an encoder's.
loginThrottle::kind loginKindOf(const httpRequestInfo& request);

// What a request is answered with: an action changes something; a page is
// HTML that a person opens; a document is what scripts read (with a
// "callback" query value, JSON-P that any page may run as a script).
enum class answer { action, page, document };

// Whether a credential from the Authorization header alone may have the
// answer. Our own pages may have everything. Another site's request gets no
// action and no document, and a page only when it opens in the browser's
// window (frames are refused by the reply head). A browser's request that
// shows no sender gets no action and no JSON-P; a tool's is served. A
// browser is a User-Agent beginning "Mozilla/", as every browser's does; a
// page cannot change its visitor's.
bool headerLoginServes(const httpRequestInfo& request, answer kind);

}  // namespace crossSite
