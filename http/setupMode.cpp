#include "http/setupMode.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <utility>

#include "base/fileUtil.h"
#include "base/serviceUtil.h"
#include "base/stringUtil.h"
#include "config/serverIdentity.h"
#include "http/crossSite.h"
#include "base/urlUtils.h"
#include "config/config.h"

using uniString::utf8;

namespace setupMode {

namespace {

bool hasDotDotSegment(const std::string& path) {
    size_t start = 0;
    for (;;) {
        const size_t end = path.find('/', start);
        if (path.compare(start, end == std::string::npos ? std::string::npos : end - start, "..") == 0 &&
            (end == std::string::npos ? path.size() - start : end - start) == 2)
            return true;
        if (end == std::string::npos) return false;
        start = end + 1;
    }
}

std::string realPath(const std::string& path) {
    char buf[PATH_MAX];
    return ::realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

// Options whose value names a file the server opens or writes.
bool isPathOption(const std::string& base) {
    static const std::set<std::string> names = {
        "logfile",       "w3clog",        "banfile",          "ripfile",         "introfile",
        "backupfile",    "streamintrofile", "streambackupfile", "streambanfile", "streamripfile",
        "streamw3clog",  "include",       "faviconfile",      "robotstxtfile",   "flashpolicyfile",
        "admincssfile",
    };
    return names.count(base) != 0;
}

// One path option's value as the file will give it back, named as the file
// names it ("logfile", "streamw3clog_2").
struct pathReading {
    std::string name;
    utf8 value;
    bool operator<(const pathReading& o) const { return name != o.name ? name < o.name : value < o.value; }
};

// Every path option of c, read back the way the file reader will read the
// lines the writer makes of them. The unique token applies only below its
// own line, so a value is read both with it and without it. An option at its
// default is no line of the file: left out, or with withDefaults taken as
// it is, since the server then opens the default.
std::set<pathReading> pathReadings(const config& c, bool withDefaults = false) {
    std::set<pathReading> out;
    // The token as the reader takes it from its own line (trimmed), not as
    // stored: " /abs/" would hide a path outside behind a leading blank.
    const utf8 token = config::valueAsRead(c.unique(), false, utf8("$"));
    for (const auto& [key, e] : c.getOptionMap()) {
        if (!isPathOption(key.toStdString())) continue;
        const utf8 def = (c.*(e.defaultString))();
        const bool perStream = (c.*(e.multi))();
        const size_t first = perStream ? 1 : 0;
        const size_t end = perStream ? (c.*(e.count))() : 1;
        for (size_t i = first; i < end; ++i) {
            const utf8 stored = (c.*(e.getString))(i);
            if (stored == def && (!withDefaults || def.empty())) continue;
            const std::string name =
                key.toStdString() + (perStream ? "_" + stringUtil::tos(static_cast<unsigned long>(i)) : "");
            if (stored == def) {
                out.insert({name, def});
                continue;
            }
            for (const utf8& t : {token, utf8("$")}) out.insert({name, config::valueAsRead(stored, e.fileName, t)});
        }
    }
    return out;
}

// Options whose file the server writes log lines to; every other path
// option names a file it reads.
bool isLogOption(const std::string& base) { return base == "logfile" || base == "w3clog" || base == "streamw3clog"; }

// The file the setup-started server reads its configuration from.
const char* const savedConfiguration = "mv_serv.conf";

// A path as the server opens it: from the working folder when relative, with
// ".", ".." and the symbolic links of the part that exists resolved.
std::string resolvedPath(const std::string& path) {
    const std::string opened = pathAsOpened(path);
    std::error_code ec;
    const std::filesystem::path p = std::filesystem::weakly_canonical(opened, ec);
    return ec ? opened : p.string();
}

// Whether the server opening log and read opens one file. A read name with
// "%d" (an intro or backup file per bitrate) stands for every bitrate.
bool sameFile(const std::string& log, const std::string& read) {
    const std::string a = resolvedPath(log);
    const std::string b = resolvedPath(read);
    if (a == b) return true;
    const size_t pct = b.find("%d");
    if (pct != std::string::npos && a.size() > b.size() - 2 && a.compare(0, pct, b, 0, pct) == 0 &&
        a.compare(a.size() - (b.size() - pct - 2), std::string::npos, b, pct + 2) == 0) {
        const std::string digits = a.substr(pct, a.size() - (b.size() - 2));
        if (std::all_of(digits.begin(), digits.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) return true;
    }
    // Two names of one file (a hard link, a link the names hide).
    struct stat sa, sb;
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// The first log option of c that names a file the server reads, with what
// that file is; an empty name when there is none.
std::pair<std::string, std::string> logOverReadFile(const config& c) {
    const std::set<pathReading> all = pathReadings(c, true);
    for (const pathReading& log : all) {
        if (!isLogOption(log.name.substr(0, log.name.find('_'))) || log.value.empty()) continue;
        const std::string path = log.value.toStdString();
        if (sameFile(path, savedConfiguration))
            return {log.name, std::string("the configuration file ") + savedConfiguration};
        for (const pathReading& read : all) {
            const std::string key = read.name.substr(0, read.name.find('_'));
            if (isLogOption(key) || read.value.empty()) continue;
            // The built-in style sheets are named, not read from a file.
            if (key == "admincssfile" && (read.value == "v1" || read.value == "v2")) continue;
            if (sameFile(path, read.value.toStdString())) return {log.name, "the file of option " + read.name};
        }
    }
    return {};
}

bool leavesWorkingFolder(const config& c, const pathReading& r) {
    const std::string value = r.value.toStdString();
    if (value.empty()) return false;
    const std::string key = r.name.substr(0, r.name.find('_'));
    // The built-in style sheets are named, not read from a file.
    if (key == "admincssfile" && (value == "v1" || value == "v2")) return false;
    const auto it = c.getOptionMap().find(utf8(key));
    if (it != c.getOptionMap().end() && value == (c.*(it->second.defaultString))().toStdString()) return false;
    return value[0] == '/' || hasDotDotSegment(value);
}

}  // namespace

std::string folderFor(const utf8& referer, const utf8& path) {
    const std::string r = referer.toStdString();
    if (r.find("/setup") != std::string::npos || path == "/setup.txt") return "setup";
    if (r.find("/builder") != std::string::npos || path == "/config_builder.txt") return "config_builder";
    return {};
}

std::string pageFrame(bool builder, const std::string& workingDirectory) {
    const std::string folder = builder ? "config_builder" : "setup";
    const std::string html = workingDirectory + folder + "/" + folder + ".html";
    const std::string script = workingDirectory + folder + "/" + folder + ".js";
    const int64_t htmlSize = fileSize(utf8(html));
    const int64_t scriptSize = fileSize(utf8(script));
    const std::string name = builder ? "Marovia Configuration Builder" : "Marovia VRAN Setup";
    // The help links stay on this server: the folder's own help text.
    const std::string help = builder ? "config_builder.txt" : "setup.txt";

    std::string b = "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\" "
                    "\"http://www.w3.org/TR/html4/loose.dtd\">";
    b += "<html><head><title>" + name + "</title><link href=\"index.css\" rel=\"stylesheet\" type=\"text/css\">";
    if (builder) b += "<link href=\"config_builder.css\" rel=\"stylesheet\" type=\"text/css\">";
    if (htmlSize > 0)
        b += "<script type=\"text/javascript\" language=\"javascript\" src=\"" + folder + ".js\"></script>";
    b += "</head><body style=\"margin: 0px;\">";
    b += "<table width=\"100%\" border=\"0\" cellpadding=\"0\" cellspacing=\"0\">"
         "<tr><td><font class=\"logo\">&nbsp;" + name + "</font></td></tr>"
         "<tr><td align=\"right\"><a target=\"_blank\" title=\"Built: Nov 29 2013\" href=\"" + help +
         "\">Marovia Server v" + getVersionString().toStdString() + "/posix(linux x86)</a></td></tr>"
         "<tr class=\"thr\"><td><table><tr class=\"tnl\"><td><a target=\"_blank\" href=\"" + help +
         "\">Help</a>&nbsp;&nbsp;|&nbsp;&nbsp;<a target=\"_blank\" href=\"" + help +
         "\">Documentation</a></td></tr></table></td></tr></table>";
    if (builder) b += "<br>";
    if (htmlSize > 0 && scriptSize > 0) {
        b += loadLocalFile(utf8(html)).toStdString();
        return b;
    }
    b += "<table width=\"100%\"><tr><td align=\"center\" id=\"counter\">";
    if (builder)
        b += "There was an error finding the files required for running the configuration builder.<br>"
             "Check that there is a 'config_builder' folder in the same folder as the server.<br><br>";
    else
        b += "There was an error finding the files required for running setup.<br>"
             "Check there is a 'setup' folder in the same folder as the server.<br><br>";
    b += "<a href=\"/setup\">Click here</a>";
    b += builder ? " to try loading the configuration builder files again. If this message<br>"
                   "remains, you will need to seek assistance via the "
                 : " to try loading the setup files again. If this message<br>"
                   "remains, you will need to seek assistance via the ";
    b += "<a target=\"_blank\" href=\"" + help + "\">help forum</a>.<br><br>"
         "<input class=\"submit\" type=\"button\" value=\"Exit\" onclick=\"stopServer()\">"
         "</td></tr></table></body>"
         "<script type=\"text/javascript\">function stopServer(){"
         "document.getElementById(\"counter\").innerHTML=\"<span><b>Server Stopped</b></span><br><br>"
         "The server has now been stopped.<br>Please fix the issue shown on the prior page and retry running "
         "setup if required.\";"
         "var x=new XMLHttpRequest();x.open(\"POST\",\"exit\",true);x.send(\"exit\\n\");}</script></html>";
    return b;
}

std::string folderFile(const std::string& workingDirectory, const std::string& folder, const utf8& path) {
    const std::string p = path.toStdString();
    if (p.empty() || p[0] != '/') return {};
    if (p.find('\0') != std::string::npos || p.find('\\') != std::string::npos || hasDotDotSegment(p)) return {};
    const std::string root = realPath(workingDirectory + folder);
    const std::string file = realPath(workingDirectory + folder + p);
    if (root.empty() || file.empty()) return {};
    if (file.compare(0, root.size() + 1, root + "/") != 0) return {};
    return file;
}

std::string folderFileType(const std::string& folder, const utf8& path) {
    const std::string p = path.toStdString();
    std::string type = "text/plain";
    if (p.find(".js") != std::string::npos) type = "text/javascript";
    if (folder == "config_builder") {
        if (p.find(".css") != std::string::npos) type = "text/css";
        if (p.find(".png") != std::string::npos) type = "image/png";
    }
    return type;
}

postedConfiguration applyPostedConfiguration(const utf8& body, config& target) {
    postedConfiguration result;
    const auto refuse = [&](const std::string& key, const std::string& reason) {
        result.ok = false;
        result.key = key;
        result.reason = reason;
        return result;
    };
    std::string bytes = body.toANSI(true);
    // The body arrives as one line; its line end is no part of the last value.
    if (!bytes.empty() && bytes.back() == '\n') bytes.pop_back();
    if (!bytes.empty() && bytes.back() == '\r') bytes.pop_back();
    const std::set<pathReading> before = pathReadings(target);
    for (const std::string& piece : stringUtil::tokenize(bytes, '&')) {
        const std::string decoded = urlUtils::urlDecode(piece).toStdString();
        const size_t eq = decoded.find('=');
        const std::string name = decoded.substr(0, eq);
        const std::string value = eq == std::string::npos ? std::string() : decoded.substr(eq + 1);
        // A line break would add lines of its own to the file; a backslash is
        // no part of any value this server reads.
        for (const std::string* text : {&name, &value}) {
            for (char c : *text) {
                if (c == '\0' || c == '\r' || c == '\n')
                    return refuse(name, "Line break or NUL in option " + stringUtil::stripWhitespace(name));
                if (c == '\\') return refuse(name, "Backslash in option " + stringUtil::stripWhitespace(name));
            }
        }
        try {
            target.setOption(utf8(name), utf8(value));
        } catch (const std::exception& e) {
            return refuse(name, e.what());
        }
    }
    // Judged on what the options became rather than on how the body spelt
    // them: setOption and the reader decide where a file lands, and a value
    // already in the file before this request is left as the operator wrote it.
    const std::set<pathReading> after = pathReadings(target);
    for (const pathReading& r : after) {
        if (before.count(r) || !leavesWorkingFolder(target, r)) continue;
        return refuse(r.name, "Path outside the working folder in option " + r.name);
    }
    // A log written into a file the server reads damages it, the
    // configuration itself included.
    const auto [log, what] = logOverReadFile(target);
    if (!log.empty()) return refuse(log, "Option " + log + " names a file the server reads: " + what);
    return result;
}

download configDownload(const utf8& queryValue) {
    download d;
    const std::string bytes = stringUtil::stripWhitespace(queryValue).toANSI(true);
    for (const std::string& piece : stringUtil::tokenize(bytes, '&')) {
        const std::string decoded = urlUtils::urlDecode(piece).toStdString();
        const size_t eq = decoded.find('=');
        if (eq == std::string::npos) continue;
        const std::string name = decoded.substr(0, eq);
        if (name == "fn")
            d.fileName = decoded.substr(eq + 1);
        else if (name == "body")
            d.text = decoded.substr(eq + 1);
    }
    // The name stands between quotes in the reply head.
    std::string clean;
    const utf8 name = stringUtil::withoutControlBytes(utf8(d.fileName));
    for (uint8_t c : name)
        if (c != '"' && c != '\\') clean.push_back(static_cast<char>(c));
    d.fileName = clean;
    return d;
}

namespace {

// host[:port] of an absolute URL, lower case; empty when there is none.
bool isLoopbackHost(const std::string& hostAndPort) {
    std::string host = hostAndPort;
    if (!host.empty() && host[0] == '[') {
        const size_t close = host.find(']');
        return close != std::string::npos && host.substr(0, close + 1) == "[::1]";
    }
    host = host.substr(0, host.find(':'));
    if (host == "localhost") return true;
    // 127.x.y.z, written as a dotted address.
    int parts[4];
    char tail;
    if (std::sscanf(host.c_str(), "%d.%d.%d.%d%c", &parts[0], &parts[1], &parts[2], &parts[3], &tail) != 4) return false;
    for (int p : parts)
        if (p < 0 || p > 255) return false;
    return parts[0] == 127;
}

}  // namespace

refusal refusalOf(const httpRequestInfo& request, bool loopbackOnly) {
    const std::string host = stringUtil::toLower(request.header("host").toStdString());
    if (loopbackOnly && !isLoopbackHost(host)) return refusal::hostNotLoopback;
    return crossSite::senderOf(request) == crossSite::sender::foreign ? refusal::otherSite : refusal::none;
}

namespace {

// A log line as a sentence of the page: no "[MICROSERVER] " before it, a
// full stop after it.
std::string asSentence(const std::string& line) {
    std::string text = line;
    if (text.size() > 2 && text[0] == '[') {
        const size_t close = text.find("] ");
        if (close != std::string::npos) text.erase(0, close + 2);
    }
    if (!text.empty() && text.back() != '.') text += '.';
    return text;
}

}  // namespace

std::string startFailureText(const std::string& failure, const std::string& setupFailure) {
    if (!setupFailure.empty())
        return asSentence(failure) + " Setup mode could not listen again either, and the server has stopped: " +
               asSentence(setupFailure);
    return asSentence(failure) + " Setup mode is still running: change the settings, save them and start "
                                 "broadcasting again.";
}

std::string refusalText(refusal why, const std::string& pageUrl) {
    const std::string instead = " Open the page at " + pageUrl + " and try again there.";
    switch (why) {
        case refusal::hostNotLoopback:
            return "Refused: setup mode listens on loopback only, and takes changes only from its page opened at a "
                   "loopback address, not at a host name (a guard against DNS rebinding)." + instead;
        case refusal::otherSite:
            return "Refused: the request came from another site's page." + instead;
        case refusal::none:
            break;
    }
    return {};
}

}  // namespace setupMode
