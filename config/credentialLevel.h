#pragma once
// How far a presented credential reaches for one stream. Every check of a
// password or Basic credential against the configuration goes through here,
// so the administration interface and the hidden pages judge alike.

#include <cstddef>

#include "base/uniString.h"

// Lowest first; a level includes those below it.
enum class credentialLevel {
    none = 0,
    source = 1,       // what the stream's source log-in accepts
    streamAdmin = 2,  // the stream's own administrator password
    serverAdmin = 3,  // the server-wide administrator password: every stream
};

// One stream's passwords and their ready-made Basic credentials. Empty means
// none; an empty text never matches.
struct streamCredentials {
    uniString::utf8 sourcePassword;
    uniString::utf8 sourceToken;
    uniString::utf8 streamAdminPassword;  // only the stream's own
    uniString::utf8 streamAdminToken;
    uniString::utf8 serverAdminPassword;
    uniString::utf8 serverAdminToken;
};

// The credentials of stream N from the configuration and its credential
// tables; reads the tables only, never adds to them.
streamCredentials credentialsOfStream(size_t streamId);

// What a request presents: the pass (already cut after its first ':') or,
// when that is empty, the credential of an Authorization header.
struct presentedCredential {
    uniString::utf8 pass;
    uniString::utf8 basic;
    bool fromHeader() const { return pass.empty() && !basic.empty(); }
};

// pass is the raw query value; authorization the raw header value. Only the
// scheme "Basic" (any case) yields a credential.
presentedCredential readPresentedCredential(const uniString::utf8& pass, const uniString::utf8& authorization);

// A pass counts raw or as a Basic credential; a header credential only as
// the latter. A source password reaches administrator rights only where no
// administrator password exists for the stream at all.
credentialLevel classifyCredential(const presentedCredential& presented, const streamCredentials& stream);
credentialLevel classifyCredential(const presentedCredential& presented, size_t streamId);

// Whether the configuration leaves some stream without any administrator
// password of its own or server-wide, so its source password administers it.
bool sourcePasswordAdministers(const streamCredentials& stream);
