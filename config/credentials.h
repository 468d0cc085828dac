#pragma once
// Ready-made HTTP Basic credentials (user "admin") of the source and
// administrator password of every stream, entry 0 for the server-wide ones,
// so request handling compares texts instead of encoding per request.

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/uniString.h"

// One table of credentials by stream id. Readers on request threads only look
// up; a rebuild swaps in a whole new table, so a reader sees either the old
// or the new one, never a half-built map.
class credentialMap {
public:
    using table = std::map<size_t, uniString::utf8>;

    // The stored credential, empty when the stream has none.
    uniString::utf8 find(size_t streamId) const;
    // True only when the stream has a credential and it equals the given one
    // (an empty text never matches).
    bool matches(size_t streamId, const uniString::utf8& credential) const;
    std::shared_ptr<const table> snapshot() const;
    void replace(table entries);

private:
    mutable std::mutex lock_;
    std::shared_ptr<const table> table_ = std::make_shared<const table>();
};

extern credentialMap gPasswordAuthTokens;
extern credentialMap gAdminPasswordAuthTokens;

// The text after "Basic " for user "admin" and the password; empty for an
// empty password, which must never authorize anything.
uniString::utf8 adminBasicCredential(const uniString::utf8& password);

// The passwords a stream configures itself (empty = use the server-wide one).
struct streamPasswords {
    uniString::utf8 adminPassword;
    uniString::utf8 password;
};

// Both tables and the complaint lines of one resolution of every stream's
// passwords against the server-wide ones.
struct credentialTables {
    credentialMap::table source;
    credentialMap::table admin;
    std::vector<std::string> errors;  // ready for the log, one a failing stream
    bool anyFailed = false;
};

credentialTables buildCredentialTables(const uniString::utf8& serverPassword, const uniString::utf8& serverAdminPassword,
                                       const std::map<size_t, streamPasswords>& streams);
