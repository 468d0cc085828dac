#pragma once
// Who this server says it is: its version, the User-Agent of its outgoing
// requests and its own public address.

#include <mutex>

#include "base/uniString.h"

// "2.2.1.109".
const uniString::utf8& getVersionString();

extern const uniString::utf8 gServerIdentPrefix;  // "Tessaron/2.1 Marovia Server "
// The User-Agent of every outgoing request; the service body fills it with
// the prefix and the version once, before any other thread runs.
extern uniString::utf8 gServerIdent;

// A text that one thread may replace while others read it.
class sharedText {
public:
    uniString::utf8 get() const {
        std::lock_guard<std::mutex> g(lock_);
        return text_;
    }
    void set(const uniString::utf8& text) {
        std::lock_guard<std::mutex> g(lock_);
        text_ = text;
    }

private:
    mutable std::mutex lock_;
    uniString::utf8 text_;
};

// The server's own address: set at start-up and again by a reload while the
// HTTP front end reads it for playlists.
extern sharedText gPublicAddress;
