#pragma once
// What the server takes on trust from the directory service: the form of its
// directory keys, and the privileges of its own tools.

#include "base/uniString.h"

// A directory key (authhash) as the directory hands them out: exactly 20
// ASCII letters and digits. Anything else is never stored or written.
bool isValidAuthhash(const uniString::utf8& key);

// The key that names this server software to the directory
// (directoryclientkey): exactly 16 ASCII letters and digits.
bool isValidDirectoryClientKey(const uniString::utf8& key);

// The directory's tools name themselves by User-Agent, which anyone can send,
// so a privilege for them holds only when the connection also comes from the
// directory host's address. userAgent is lower-cased by the caller, as for
// isUserAgentOfficial; directoryAddress is a dotted IPv4 address (a name
// never matches: nothing is resolved here).
bool isOfficialAgentFrom(const uniString::utf8& userAgent, const uniString::utf8& peerAddress,
                         const uniString::utf8& directoryAddress);

// Looks the configured directory host (`ypaddr`) up again, off the calling
// thread; start-up and every reload call it. Until the answer is in, no
// address matches.
void refreshDirectoryAddress();
// The address the last look-up gave; empty when none is known.
uniString::utf8 directoryAddress();

// The same against the configured directory host's cached address.
bool isOfficialAgentFromDirectory(const uniString::utf8& userAgent, const uniString::utf8& peerAddress);
