#pragma once
// Whether a client may have a stream or a playlist at all (ban list,
// reserved-address list, reserved-only mode), whether a hidden page may be
// shown to it, and which host playlists name. Pure decisions over the lists
// and options; the connection object logs, waits and replies.

#include <cstddef>
#include <functional>

#include "base/uniString.h"
#include "config/credentialLevel.h"
#include "http/httpRequestInfo.h"

namespace httpAdmission {

enum class verdict {
    allowed,
    refused,             // silently
    refusedBanned,       // log "in banned list" and hold the reply back
    refusedNotReserved,  // log "not in reserved list" and hold the reply back
};

struct client {
    uniString::utf8 address;    // dotted IPv4
    uniString::utf8 userAgent;  // lower-cased
    uniString::utf8 path;       // the request path
};

// The lists of stream N when it has its own (file set and non-empty), else
// the server-wide ones.
size_t banListId(size_t streamId);
size_t ripListId(size_t streamId);

// With logAndDelay clear a refusal is always the silent one. Neither a
// User-Agent nor a Referer can lift a ban: the directory's own agent passes
// only from the directory host's address.
verdict check(const client& who, size_t streamId, bool logAndDelay);

// The refusal line for a logged verdict; host is the reverse name when name
// look-ups found one differing from the address, else empty.
uniString::utf8 refusalLine(verdict v, const uniString::utf8& address, const uniString::utf8& host, size_t streamId);

// How a presented credential is checked against stream N's passwords; a
// connection's own check counts its log-ins (loginThrottle).
using credentialCheck = std::function<credentialLevel(const presentedCredential&, size_t streamId)>;

// The hidden-page check: returns hidden && the pass was accepted. The pass
// counts from the stream's source level up, with skipStreamPassword from its
// administrator level up. adminCredential reports whether the page is hidden
// and the Authorization header holds an administrator credential of the
// stream that may serve this request (crossSite::headerLoginServes, as for a
// document); only then is the header checked. The pass is checked only on a
// hidden page, or where a right one shows more (passShowsMore: a stream's
// statistics show its source): elsewhere it opens nothing, and a stale one
// in a bookmark is no guess.
bool isAuthorized(const httpRequestInfo& request, size_t streamId, bool skipStreamPassword, bool& adminCredential,
                  bool hidden, bool passShowsMore, bool& passAccepted, const credentialCheck& check);

// The host text for stream URLs in playlists. serverAddress is the address
// of the client port ("" when it listens on every address).
uniString::utf8 getListenAddress(bool streamPublic, const uniString::utf8& publicAddress,
                                 const uniString::utf8& requestHost, const uniString::utf8& serverAddress,
                                 const uniString::utf8& logPrefix);

}  // namespace httpAdmission
