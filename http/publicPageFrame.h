#pragma once
// The frame every public HTML page of a stream shares (document head, banner
// and navigation bar), the frame of the stream list, and the addresses the
// public pages link to. The addresses are ours and fixed here, never taken
// from a request.

#include <cstddef>

#include "base/uniString.h"

namespace publicPages {

extern const char homePageAddress[];
extern const char helpForumAddress[];
extern const char documentationAddress[];
// A stream's name, URL-encoded, is appended to these two.
extern const char directoryListingAddress[];
extern const char icqContactAddress[];

// The compiler's date text of this build ("Nov 29 2013").
const char* buildDate();

// What the navigation bar of a stream's page links to.
struct navigation {
    size_t streamId = 1;
    bool songHistory = false;  // the stream keeps a song history
    bool listen = false;       // this client passes the admission check
};

// The document head, banner and navigation bar, with the page title after
// "Marovia " in the banner.
uniString::utf8 pageFrame(const char* title, const navigation& nav);

// The banner of the stream list (Help, Documentation, Server Login).
uniString::utf8 streamListFrame();

// The inline listen icon: "<img ... src=\"data:image/png;base64,...\">".
uniString::utf8 listenIcon();

}  // namespace publicPages
