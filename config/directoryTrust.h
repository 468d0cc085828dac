#pragma once
// What the server takes on trust from the directory service: the form of its
// directory keys, and the privileges of its own tools.

#include <cstdint>
#include <string>
#include <vector>

#include "base/uniString.h"

// A directory key (authhash) as the directory hands them out: exactly 20
// ASCII letters and digits. Anything else is never stored or written.
bool isValidAuthhash(const uniString::utf8& key);

// The directory's tools name themselves by User-Agent, which anyone can send,
// so a privilege for them holds only when the connection also comes from an
// address that the directory host resolves to. userAgent is lower-cased by
// the caller, as for isUserAgentOfficial. A host name's addresses are kept
// for a minute (a failed look-up for ten seconds), so the resolver is asked
// at most that often whatever the clients claim.
bool isOfficialAgentFrom(const uniString::utf8& userAgent, const uniString::utf8& peerAddress,
                         const uniString::utf8& directoryHost);

// Tests replace the look-up of a host name (its IPv4 addresses in network
// order, empty when none); null puts the resolver back. Either forgets every
// kept answer.
using directoryHostLookup = std::vector<uint32_t> (*)(const std::string& host);
void setDirectoryHostLookup(directoryHostLookup lookup);


// The same against the configured directory host (`ypaddr` of gOptions).
bool isOfficialAgentFromDirectory(const uniString::utf8& userAgent, const uniString::utf8& peerAddress);
