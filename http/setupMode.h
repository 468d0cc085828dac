#pragma once
// The pieces of setup and builder mode that decide something: which folder a
// request reads, whether a posted configuration may be written, what the
// download is called, whether a request came from a page of this origin.
// Each is a plain function, so the rules are tested without a socket.

#include <string>

#include "base/uniString.h"
#include "http/httpRequestInfo.h"

class config;

namespace setupMode {

// "setup", "config_builder", or empty when the request reads no folder file.
std::string folderFor(const uniString::utf8& referer, const uniString::utf8& path);

// The body of "/setup" (builder false) or "/builder": the frame around the
// folder's HTML file, or an error box when the folder's files are missing.
std::string pageFrame(bool builder, const std::string& workingDirectory);

// The file a folder request reads, or empty when the path may not be served:
// a ".." segment, a NUL or a backslash, a missing file, or a file whose real
// path lies outside the folder (a symbolic link out of it).
std::string folderFile(const std::string& workingDirectory, const std::string& folder, const uniString::utf8& path);

// Content type of a folder file, by the folder's own rules.
std::string folderFileType(const std::string& folder, const uniString::utf8& path);

// What POST /config asks: every option of the body applied to target, or the
// first refusal. The body is read whole before the caller writes anything.
// Refused are a new path out of the working folder, and a log (logfile,
// w3clog, streamw3clog_N) that names a file the server reads: mv_serv.conf
// or the file of another path option, resolved as the server opens them
// from the working folder.
struct postedConfiguration {
    bool ok = true;
    std::string key;     // the refused option's name
    std::string reason;  // the text the client and the log get
};
postedConfiguration applyPostedConfiguration(const uniString::utf8& body, config& target);

// The file name and text of a /configs download; the name is fit for a
// quoted head value (no quote, backslash, CR, LF or other control byte).
struct download {
    std::string fileName = "mv_serv.conf";
    std::string text;
};
download configDownload(const uniString::utf8& queryValue);

// Why a state-changing request must be refused, if at all: a browser says it
// came from another site, or Origin or Referer name another host and port
// than Host; while the mode listens on loopback only, a Host that is not
// loopback (a page that rebound its own name to 127.0.0.1) is refused too.
enum class refusal { none, otherSite, hostNotLoopback };
refusal refusalOf(const httpRequestInfo& request, bool loopbackOnly);

// What the page that asked to start broadcasting is told when the start
// failed (the fatal line of the start, without its log section), and, with
// setupFailure, that setup mode could not come back either.
std::string startFailureText(const std::string& failure, const std::string& setupFailure);

// What a refused request is told: why, and the address of the mode's page
// (pageUrl) to open instead.
std::string refusalText(refusal why, const std::string& pageUrl);

}  // namespace setupMode
