// Writing configuration files: the whole-file rewrite of every option and
// the in-place edit of one stream's directory key. Both go through
// configFileReplacement, so a failure leaves the old file as it was.
#include <sys/stat.h>

#include <cstdlib>
#include <mutex>
#include <algorithm>
#include <set>
#include <string>

#include "base/fileUtil.h"
#include "base/logger.h"
#include "base/stringUtil.h"
#include "config/config.h"
#include "config/configFileReplacement.h"
#include "config/directoryTrust.h"

using uniString::utf8;

namespace {

// Every writer of configuration files, so that no two renames and rewrites
// of one file ever meet. Taken after the configuration mutex.
std::mutex gConfigWriteLock;

bool holdsLineBreak(const utf8& value) { return value.find_first_of("\r\n") != utf8::npos; }

void logError(const std::string& text) { gLogger.log(ZYN_logger::makeErrorMessage(utf8(text))); }

std::string tosN(size_t n) { return stringUtil::tos(static_cast<unsigned long>(n)); }

// Appends one entry of the whole-file rewrite. A value that holds a line
// break would become a line of its own when read back, so it is left out.
void writeEntry(utf8& out, const utf8& key, const utf8& value) {
    if (holdsLineBreak(value)) {
        logError(config::logSectionName() + "Not writing `" + key.toStdString() +
                 "' to the config file: its value holds a line break");
        return;
    }
    if (!out.empty()) out += "\n";
    out += key;
    out += "=";
    out += value;
}

}  // namespace

void config::rewriteConfigurationFile(bool onlyChanged, bool log) {
    if (log) gLogger.log(ZYN_logger::makeLogMessage(utf8(logSectionName() + "Rewriting config file")));
    lockGuard g(m_lock);
    std::lock_guard<std::mutex> w(gConfigWriteLock);

    std::set<utf8> excluded = {"include", "dstip", "yport", "showlastsongs", "relayserver", "relayport"};
    if (flashpolicyserverport() == -1) excluded.insert("flashpolicyserverport");
    if (portlegacy() == -1) excluded.insert("portlegacy");
    if (publicport() == -1) excluded.insert("publicport");

    // Per-stream keys are stored by index, so the tables also hold the
    // indices between two streams: written out, those would define every
    // stream up to the highest.
    std::set<size_t> streams;
    for (const auto& [id, record] : streamConfigsHeld(false)) streams.insert(id);
    if (streams.empty()) streams.insert(1);  // stream 1 is always written

    std::map<utf8, utf8> overridden = m_overrides;
    utf8 text;
    for (const auto& [key, e] : m_optionMap) {
        if (excluded.count(key)) continue;
        const utf8 def = (this->*e.defaultString)();
        const auto ov = overridden.find(key);
        if (ov != overridden.end()) {
            if (!(onlyChanged && ov->second == def)) writeEntry(text, key, ov->second);
            overridden.erase(ov);
            continue;
        }
        if (!(this->*e.multi)()) {
            const utf8 v = (this->*e.getString)(0);
            if (!(onlyChanged && v == def)) writeEntry(text, key, v);
            continue;
        }
        const bool isStreamId = key == "streamid";
        const size_t n = std::max<size_t>((this->*e.count)(), *streams.rbegin() + 1);
        for (size_t i = 1; i < n; ++i) {
            const utf8 v = (this->*e.getString)(i);
            // An index between streams holds the default; one set on its own
            // (a stream named by this key alone) is kept, as the reader reads it.
            if (!streams.count(i) && (isStreamId || v == def)) continue;
            // The reader turns an empty path into "/", a path the stream
            // never had (and the one of stream 1): such a line is left out.
            if (key == "streampath" && v.empty()) continue;
            if (isStreamId || !(onlyChanged && v == def)) writeEntry(text, key + "_" + tosN(i), v);
        }
    }

    const utf8 path = getConfigFile();
    try {
        configFileReplacement file(path);
        file.write(text);
        file.commit();
    } catch (const std::exception& ex) {
        logError(logSectionName() + ex.what());
        throw;
    }
}

namespace {

// What the directory-key edit needs to know of one line.
struct lineFacts {
    bool isOption = false;
    utf8 key;  // trimmed, lower-cased, without its suffix
    size_t stream = 1;
    utf8 value;
};

// The reader's rules for a line: leading blanks, comments, key up to "=" or
// a carriage return, byte-order mark, "_N" suffix, trimmed lower-case key.
lineFacts readLineFacts(const config& c, utf8 line) {
    lineFacts f;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    size_t p = 0;
    while (p < line.size() && (line[p] == ' ' || line[p] == '\t')) ++p;
    if (p == line.size() || line[p] == '#' || line[p] == ';' || line[p] == '[') return f;
    const size_t keyEnd = line.find_first_of("=\r", p);
    if (keyEnd == utf8::npos) return f;
    utf8 key = line.substr(p, keyEnd - p);
    if (key.size() > 2 && key.startsWith("\xEF\xBB\xBF")) key = key.substr(3);
    if (key.find('_') != utf8::npos) {
        const std::vector<utf8> pieces = stringUtil::tokenize(key, '_');
        if (pieces.size() < 2) return f;
        const long n = std::strtol(stringUtil::stripWhitespace(pieces[1]).c_str(), nullptr, 10);
        if (n < 1 || static_cast<unsigned long>(n) > config::maxStreamID) return f;  // the reader refuses it
        f.stream = static_cast<size_t>(n);
        key = pieces[0];
    }
    f.key = stringUtil::toLower(stringUtil::stripWhitespace(key));
    f.isOption = c.getOptionMap().count(f.key) != 0;
    f.value = stringUtil::stripWhitespace(line.substr(keyEnd + 1));
    return f;
}

utf8 lineEndOf(const utf8& piece) {
    if (piece.endsWith("\r\n")) return utf8("\r\n");
    if (piece.endsWith("\n")) return utf8("\n");
    if (piece.endsWith("\r")) return utf8("\r");
    return utf8("\n");
}

std::string realPathOf(const utf8& path) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) return path.toStdString();
    std::string r(real);
    std::free(real);
    return r;
}

constexpr size_t kLongestLine = 4095;

bool editOneFile(const config& c, size_t n, const utf8& path, const utf8& authhash, bool& keyWritten,
                 bool& streamSeen, bool topLevel, std::set<std::string>& visiting) {
    const std::string section = config::logSectionName();
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        logError(section + "Could not backup original file `" + path.toStdString() + "'");
        return false;
    }
    FILE* in = openFile(path, "rb");
    if (!in) {
        logError(section + "Could not open `" + path.toStdString() + ".backup'");
        return false;
    }
    utf8 old;
    uint8_t buf[4096];
    size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, in)) > 0) old.append(buf, got);
    const bool readFailed = std::ferror(in) != 0;
    std::fclose(in);
    if (readFailed) {
        logError(section + "Could not open `" + path.toStdString() + ".backup'");
        return false;
    }

    const utf8 newLine = "streamauthhash_" + utf8(tosN(n)) + "=" + authhash;
    try {
        configFileReplacement out(path);
        size_t pos = 0;
        while (pos < old.size()) {
            size_t end = old.find('\n', pos);
            end = end == utf8::npos ? old.size() : end + 1;
            const utf8 piece = old.substr(pos, end - pos);
            pos = end;
            // Over-long lines are refused by the reader; they pass unchanged.
            size_t body = piece.size();
            while (body > 0 && (piece[body - 1] == '\r' || piece[body - 1] == '\n')) --body;
            const lineFacts f = body > kLongestLine ? lineFacts() : readLineFacts(c, piece);
            if (f.isOption && f.key == "streamauthhash" && f.stream == n) {
                out.write(newLine + lineEndOf(piece));
                keyWritten = true;
                continue;
            }
            out.write(piece);
            if (!f.isOption) continue;
            if (f.key == "streamid" && f.stream == n) streamSeen = true;
            if (f.key == "include") {
                const utf8 dir = stringUtil::directoryOf(path);
                for (const std::string& match : globFiles(f.value.toStdString(), dir.toStdString())) {
                    const std::string id = realPathOf(utf8(match));
                    if (visiting.count(id)) continue;  // an include cycle: this file is being edited
                    visiting.insert(id);
                    editOneFile(c, n, utf8(match), authhash, keyWritten, streamSeen, false, visiting);
                    visiting.erase(id);
                }
            }
        }
        if (topLevel) {
            const auto startLine = [&out] {
                if (!out.empty() && out.lastByte() != '\r' && out.lastByte() != '\n') out.write(utf8("\n"));
            };
            if (!streamSeen) {
                startLine();
                out.write("streamid_" + utf8(tosN(n)) + "=" + utf8(tosN(n)));
                streamSeen = true;
            }
            if (!keyWritten) {
                startLine();
                out.write(newLine);
                keyWritten = true;
            }
        }
        out.commit();
    } catch (const std::exception& ex) {
        logError(section + ex.what());
        return false;
    }
    return true;
}

}  // namespace

bool config::editConfigFileEntry(size_t streamId, const utf8& path, const utf8& authhash, bool& keyWritten,
                                 bool& streamSeen, bool topLevel) {
    // Only a well-formed key, or none at all, ever reaches the file.
    if (!authhash.empty() && !isValidAuthhash(authhash)) {
        logError(logSectionName() + "Not writing an invalid authhash for stream " + tosN(streamId) +
                 " to the config file");
        return false;
    }
    std::lock_guard<std::mutex> w(gConfigWriteLock);
    std::set<std::string> visiting{realPathOf(path)};
    return editOneFile(*this, streamId, path, authhash, keyWritten, streamSeen, topLevel, visiting);
}

bool config::writeStreamAuthhash(size_t streamId, const utf8& authhash, bool appendWhenMissing) {
    bool keyWritten = false, streamSeen = false;
    const bool ok = editConfigFileEntry(streamId, getConfigFile(), authhash, keyWritten, streamSeen, appendWhenMissing);
    return ok && keyWritten;
}
