// Reading configuration files: key=value lines, _N stream suffixes,
// includes, the unique token and the fix-ups that need the whole file.
// Nothing is logged here; every complaint becomes a deferred message.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <climits>
#include <string>

#include "base/fileUtil.h"
#include "base/stringUtil.h"
#include "base/urlUtils.h"
#include "config/config.h"
#include "config/directoryTrust.h"

using uniString::utf8;

namespace {

// Longest line accepted, line end excluded.
constexpr size_t maxLineLength = 4095;

// readLine() compares these as prefixes: "/7" refuses "/7.html" and also "/70s".
const char* const reservedStreamPaths[] = {
    "/listen.pls", "/listen.m3u", "/listen.asx", "/listen.xspf", "/listen.qtl", "/7",          "/7.html",
    "/index.html", "/played",     "/played.html", "/admin.cgi", "/statistics", "/stats",       "/streamart",
    "/playingart", "/currentsong", "/nextsong",   "/nextsongs", "/home",       "/home.html",  "/marovia.swf",
    "/crossdomain.xml", "/index.css", "/favicon.ico", "/robots.txt",
};

// Stems of the keys whose values must never reach a log line, misspelt
// ones too ("adminpasword", "adminpw", "tsrncipherky"); a malformed line
// holding one is not quoted back.
const char* const secretStems[] = {"pass", "pasw", "word", "pw", "key", "auth", "hash", "cipher", "secret"};

// A plain substring search in lower case, so it rather hides too much than too little:
// "StreamPassword_2=abc" matches by "pass", and so does any text that merely contains "key".
bool mayHoldSecret(const utf8& text) {
    const std::string lower = stringUtil::toLower(text.toStdString());
    for (const char* w : secretStems)
        if (lower.find(w) != std::string::npos) return true;
    return false;
}

// A line whose secret a wrap may carry onto the next one: a password or key
// line, or one holding a URL (its password may be cut before the "@").
bool mayRunOnWithSecret(const utf8& line) {
    return mayHoldSecret(line) || line.find("://") != utf8::npos || line.find('@') != utf8::npos;
}

// Letters, digits and "_" only. A blank or other sign could mean that a value was run together
// with the key, so such text does not count as a mere name.
bool isPlainName(const utf8& text) {
    if (text.empty()) return false;
    for (uint8_t c : text)
        if (!std::isalnum(c) && c != '_') return false;
    return true;
}

// A malformed line, or the key before its "=", as its message shows it: not
// at all when it may hold a password or key, or be the wrapped rest of a
// secret on the line above (a key that is only a name is shown: it tells
// the typo and holds no value); else with no URL's user name and password.
std::string quoted(const utf8& text, bool belowSecret, bool keyOnly) {
    if (belowSecret || (mayHoldSecret(text) && !(keyOnly && isPlainName(text))))
        return " (not shown: it may hold a password or key)";
    return " -> `" + urlUtils::withoutUserInfo(text).toStdString() + "'";
}

std::string lineRef(size_t lineNo, const utf8& path) {
    return "line " + stringUtil::tos(static_cast<unsigned long>(lineNo)) + " of " + path.toStdString();
}

// The stream number of a key suffix, or 0 when it is missing or outside
// [1, maxStreamID].
size_t streamNumberOf(const std::vector<utf8>& pieces) {
    // Only the piece after the first "_" counts: "streampath_3" gives 3. Text without leading
    // digits makes strtol() return 0, which the range check turns down like any number below 1.
    if (pieces.size() < 2) return 0;
    const utf8 digits = stringUtil::stripWhitespace(pieces[1]);
    const long n = std::strtol(digits.c_str(), nullptr, 10);
    if (n < 1 || static_cast<unsigned long>(n) > config::maxStreamID) return 0;
    return static_cast<size_t>(n);
}

// Releases the entry of a file in the set being read, also on a throw.
class readingFileEntry {
public:
    readingFileEntry(std::vector<std::string>& files, std::string name) : m_files(files) {
        m_files.push_back(std::move(name));
    }
    // Includes nest strictly, so the last element is this file's own entry by the time it is
    // released.
    ~readingFileEntry() { m_files.pop_back(); }
    readingFileEntry(const readingFileEntry&) = delete;
    readingFileEntry& operator=(const readingFileEntry&) = delete;

private:
    std::vector<std::string>& m_files;
};

// Resolves links and relative parts, so that one file reached by two spellings compares equal in
// the include loop check. A path that cannot be resolved stands for itself. The buffer from
// realpath() belongs to the caller and has to be freed.
std::string identityOf(const utf8& path) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) return path.toStdString();
    std::string r(real);
    std::free(real);
    return r;
}

}  // namespace

bool config::load(const utf8& path, bool checkModeWords) {
    lockGuard g(m_lock);
    writeScope w(*this);
    // Stored before the mode words are checked and the file is opened, so the name is kept even
    // when load() returns false.
    modify([&](optionStore& s) { s.configFile.assign(1, path); });
    m_streamOne = false;
    m_optionLines = 0;
    if (checkModeWords && (path == "builder" || path == "setup")) return false;

    // State of an earlier load must not leak into this one. The port starts as ":80", which is
    // what a relayserver line without a relayport line ends up with.
    m_relayServer.clear();
    m_relayPort = ":80";
    m_readingFiles.clear();
    const bool ok = loadFromFile(path, utf8(), true);
    applyAfterLoadFixups(ok);
    return ok;
}

void config::applyAfterLoadFixups(bool readOk) {
    if (!m_relayServer.empty() && !(m_relayServer == "http://")) {
        streamid_assign(1, "1");
        streamrelayurl_assign(1, m_relayServer + m_relayPort);
        m_streamOne = true;
    }
    if (hidestats() == "1") hidestats_assign(0, "stats");
    if (view()->log.empty()) log_assign(0, "1");
    // After a successful read, logfile has the last word over log: not named switches logging on;
    // blank, "none" or "/dev/null" switches it off; any other name leaves log as it was set.
    if (readOk) {
        if (view()->logfile.empty()) {
            log_assign(0, "1");
        } else {
            const utf8 lf = logfile();
            if (lf.empty() || stringUtil::equalsIgnoreCase(lf, "none") || stringUtil::equalsIgnoreCase(lf, "/dev/null"))
                log_assign(0, "0");
        }
    }
}

bool config::loadFromFile(const utf8& path, const utf8& uniqueToken, bool searching) {
    // A copy, so a unique line in an included file does not change the token of the file that
    // includes it. "$" stands for no token.
    utf8 token = uniqueToken.empty() ? utf8("$") : uniqueToken;

    const std::string identity = identityOf(path);
    // The list holds only the files open on the current include chain. Including a file twice in a
    // row is therefore allowed; including it from within itself is not.
    for (const auto& f : m_readingFiles) {
        if (f == identity) {
            m_deferred.push_back("[CONFIG] Include loop: `" + path + "' is already being read and was skipped");
            return false;
        }
    }

    FILE* f = openFile(path, "rb");
    if (!f) {
        m_deferred.push_back("[CONFIG] Could not find `" + path +
                             (searching ? "' - looking for config file to load..." : "'"));
        return false;
    }
    readingFileEntry entry(m_readingFiles, identity);
    struct closer {
        FILE* f;
        ~closer() { std::fclose(f); }
    } closeOnExit{f};

    // A few bytes beyond the limit so that trailing carriage returns do not
    // count against it.
    const size_t keepAtMost = maxLineLength + 16;
    utf8 line;
    bool tooLong = false;
    size_t lineNo = 0;
    bool belowSecret = false;
    // Runs once per physical line, blank and overlong ones too, so that the numbers in the
    // messages match the file. The length is judged after trailing carriage returns are gone: 4095
    // bytes plus "\r" pass, 4096 other bytes do not.
    auto finishLine = [&]() {
        ++lineNo;
        if (!tooLong) {
            while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
            tooLong = line.size() > maxLineLength;
        }
        if (tooLong) {
            belowSecret = false;
            m_deferred.push_back("[CONFIG] Line " + stringUtil::tos(static_cast<unsigned long>(lineNo)) + " of " +
                                 path + " is longer than " +
                                 stringUtil::tos(static_cast<unsigned long>(maxLineLength)) +
                                 " bytes and was ignored");
        } else {
            readLine(line, lineNo, path, token, belowSecret);
        }
        line.clear();
        tooLong = false;
    };

    uint8_t buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        for (size_t i = 0; i < n; ++i) {
            const uint8_t c = buf[i];
            if (c == '\n') {
                finishLine();
            } else if (!tooLong) {
                // Bounds the memory a single line can take. Once the limit is hit the collected
                // part is dropped, and the rest is skipped up to the next line feed.
                if (line.size() >= keepAtMost) {
                    tooLong = true;
                    line.clear();
                } else {
                    line.push_back(c);
                }
            }
        }
    }
    // The last line may lack a line feed. An overlong one has already been emptied, hence the
    // second test.
    if (!line.empty() || tooLong) finishLine();
    return true;
}

// With the token "radio", the file name "logs\$.log" first becomes "logs\radio.log" and then has
// its backslashes converted. Without a token the "$" stays in the name.
utf8 config::valueAsRead(const utf8& written, bool fileName, const utf8& uniqueToken) {
    utf8 value = stringUtil::stripWhitespace(written);
    if (fileName) {
        if (!(uniqueToken == "$")) value = stringUtil::replaceAll(value, "$", uniqueToken);
        convertBackslashes(value);
    }
    return value;
}

// Handles one line in a fixed order: split off the key, take its stream number, map old names,
// look the key up, then adjust and assign the value. Both token and belowSecret are carried from
// line to line by loadFromFile(): a unique line changes the first, and the second tells whether
// the line above may have spilled a secret onto this one.
void config::readLine(const utf8& rawLine, size_t lineNo, const utf8& path, utf8& token, bool& belowSecret) {
    utf8 line = rawLine;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();

    // The state left by the line above is taken before the reset. Blank lines, comments and
    // section headers return with it cleared, so they end a possible wrap.
    const bool wrapped = belowSecret;
    belowSecret = false;
    size_t p = 0;
    while (p < line.size() && (line[p] == ' ' || line[p] == '\t')) ++p;
    if (p == line.size() || line[p] == '#' || line[p] == ';' || line[p] == '[') return;
    belowSecret = mayRunOnWithSecret(line);
    // Must be used for text that is shown from a refused line: besides quoting it, a hidden
    // continuation passes the suspicion on to the next line.
    const auto shown = [&](const utf8& text, bool keyOnly) {
        if (wrapped) belowSecret = true;  // a secret wrapped over three lines
        return quoted(text, wrapped, keyOnly);
    };

    // The first separator counts, so a value may itself contain "=". A carriage return inside the
    // line ends the key too.
    const size_t keyEnd = line.find_first_of("=\r", p);
    if (keyEnd == utf8::npos) {
        m_deferred.push_back("[CONFIG] Invalid statement on " + lineRef(lineNo, path) + shown(line, false));
        return;
    }

    utf8 key = line.substr(p, keyEnd - p);
    // A byte order mark at the start of the file would otherwise become part of the first key,
    // which would then not be found.
    if (key.size() > 2 && key.startsWith("\xEF\xBB\xBF")) key = key.substr(3);

    // A stream key without a suffix belongs to stream 1.
    size_t N = 1;
    if (key.find('_') != utf8::npos) {
        const std::vector<utf8> pieces = stringUtil::tokenize(key, '_');
        N = streamNumberOf(pieces);
        if (N == 0) {
            m_deferred.push_back("[CONFIG] Invalid item on " + lineRef(lineNo, path) +
                                 shown(stringUtil::toLower(stringUtil::stripWhitespace(key)), true) +
                                 " (stream numbers go from 1 to " +
                                 stringUtil::tos(static_cast<unsigned long>(maxStreamID)) + ")");
            return;
        }
        key = pieces[0];
        if (N == 1) m_streamOne = true;
        // A valid suffix registers the stream here, before the key is looked up, and so even if
        // the key is refused below.
        streamid_assign(N, utf8(stringUtil::tos(static_cast<unsigned long>(N))));
    }
    key = stringUtil::toLower(stringUtil::stripWhitespace(key));

    // Old names are replaced before the lookup, but the notice waits until the value is known,
    // because it spells out the whole new line.
    enum { current, deprecatedGlobal, deprecatedStream } renamed = current;
    if (key == "autodumpsourcetime") {
        key = "autodumptime";
        renamed = deprecatedGlobal;
    } else if (key == "streamautodumpsourcetime") {
        key = "streamautodumptime";
        renamed = deprecatedStream;
    } else if (key == "useicy") {
        m_deferred.push_back("[CONFIG] Invalid item on " + lineRef(lineNo, path) + " -> `" + key + "'");
        m_deferred.push_back(utf8("[CONFIG] Remove this item or use the newer 'disableicy' option as required."));
        return;
    }

    const auto it = m_optionMap.find(key);
    bool legacyRelay = false;
    if (it != m_optionMap.end()) {
        // Only keys stored per stream name stream 1; a global key that merely
        // begins with "stream" (streamdatadebug) does not.
        if (N == 1 && (this->*it->second.multi)()) {
            m_streamOne = true;
            streamid_assign(1, "1");
        }
    } else if (key == "relayserver" || key == "relayport") {
        legacyRelay = true;
    } else {
        m_deferred.push_back("[CONFIG] Invalid item on " + lineRef(lineNo, path) + shown(key, true));
        return;
    }

    // For the two legacy keys the iterator is the end of the map, so legacyRelay has to be tested
    // before it is dereferenced.
    utf8 value = valueAsRead(line.substr(keyEnd + 1), !legacyRelay && it->second.fileName, token);

    if (renamed != current) {
        const std::string prefix = renamed == deprecatedStream ? "stream" : "";
        const std::string n = stringUtil::tos(static_cast<unsigned long>(N));
        m_deferred.push_back("[CONFIG] Deprecated statement found on " + lineRef(lineNo, path) + " -> change " +
                             prefix + "autodumpsourcetime_" + n + "=" + value + " to " + prefix + "autodumptime_" +
                             n + "=" + value);
    }

    if (legacyRelay) {
        ++m_optionLines;
        if (key == "relayserver")
            m_relayServer = value.startsWith("http://") ? value : "http://" + value;
        else
            m_relayPort = value.startsWith(":") ? value : ":" + value;
        return;
    }

    const optMapEntry& e = it->second;
    if (e.yesNo) {
        if (stringUtil::equalsIgnoreCase(value, "yes"))
            value = "1";
        else if (stringUtil::equalsIgnoreCase(value, "no"))
            value = "0";
    }
    // The slash is added first because the reserved entries begin with one: "stats" becomes
    // "/stats" and is refused. The emptied value is still assigned below, so the stream ends up
    // with an empty path.
    if (key == "streampath") {
        if (!value.startsWith("/")) value = "/" + value;
        for (const char* reserved : reservedStreamPaths) {
            if (value.startsWith(reserved)) {
                m_deferred.push_back("[CONFIG] Ignoring streampath_" + stringUtil::tos(static_cast<unsigned long>(N)) +
                                     "=" + value + " as this contains a reserved path.");
                value.clear();
                break;
            }
        }
    }
    if ((key == "redirecturl" || key == "streamredirecturl") && !value.empty() && !value.startsWith("http://"))
        value = "http://" + value;
    if (key == "directoryclientkey" && !isValidDirectoryClientKey(value)) {
        // Never quoted: the value is a key.
        m_deferred.push_back("[CONFIG] Invalid directoryclientkey on " + lineRef(lineNo, path) +
                             " (16 letters and digits are needed); the built-in key is kept");
        return;
    }
    // Applies from here on, to later file names in this file and to files included further down;
    // lines above keep what they were given. The value is also stored as an ordinary option.
    if (key == "unique") token = value;
    // Patterns are resolved with the directory of the including file, and each match is read on
    // the spot. The result is not checked: an unreadable include leaves a message but does not
    // fail the load. The include line itself is not counted as an option line, though those inside
    // the included file are, and a reload is abandoned when the count is zero.
    if (key == "include") {
        const utf8 dir = stringUtil::directoryOf(path);
        for (const std::string& match : globFiles(value.toStdString(), dir.toStdString()))
            loadFromFile(utf8(match), token, false);
        return;
    }
    ++m_optionLines;
    (this->*e.assign)(N, value);
}
