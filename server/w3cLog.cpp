#include "server/w3cLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/addressNames.h"
#include "base/fileUtil.h"
#include "base/gzipUtil.h"
#include "base/logger.h"
#include "base/stringUtil.h"
#include "base/urlUtils.h"
#include "config/config.h"
#include "config/serverIdentity.h"

namespace w3cLog {

namespace {

constexpr size_t archivePieceSize = 16384;
constexpr mode_t archiveMode = 0660;

// Built on first use, so a listener closing during static destruction or a
// test running before main() finds them.
std::mutex& fileLock() {
    static std::mutex m;
    return m;
}
std::map<size_t, FILE*>& files() {
    static std::map<size_t, FILE*> f;
    return f;
}

void logError(const uniString::utf8& text) { gLogger.log(ZYN_logger::makeErrorMessage(text)); }

std::string header() {
    return "#Software: Marovia\n#Version: " + getVersionString().toStdString() +
           "\n#Fields: c-ip c-dns date time cs-uri-stem c-status cs(User-Agent) sc-bytes x-duration avgbandwidth\n";
}

// Under fileLock. Closes whatever the stream had open.
void closeLocked(size_t streamId) {
    auto it = files().find(streamId);
    if (it == files().end()) return;
    if (it->second) fclose(it->second);
    files().erase(it);
}

// Under fileLock. Appends to an existing file and writes the header only
// into an empty one. False (errno kept) when the file cannot be opened.
bool openLocked(const uniString::utf8& fileName, size_t streamId) {
    FILE* f = openFile(fileName, "ab");
    if (!f) return false;
    fseek(f, 0, SEEK_END);
    if (ftell(f) == 0) {
        const std::string h = header();
        fwrite(h.data(), 1, h.size(), f);
        fflush(f);
    }
    files()[streamId] = f;
    return true;
}

bool isOpenLocked(size_t streamId) {
    auto it = files().find(streamId);
    return it != files().end() && it->second;
}

// The oldest copy is compressed outside the lock from a name of its own, so
// a second rotation meanwhile cannot overwrite it.
uniString::utf8 stagingName(const uniString::utf8& copy) {
    static std::atomic<unsigned> counter{0};
    return copy + ".archiving." + stringUtil::tos(static_cast<int>(::getpid())) + "." +
           stringUtil::tos(counter.fetch_add(1) + 1);
}

// Appends the gzip form of source to target and removes source.
void archive(const uniString::utf8& source, const uniString::utf8& target) {
    FILE* in = openFile(source, "rb");
    const int out = ::open(target.c_str(), O_APPEND | O_CREAT | O_WRONLY | O_CLOEXEC, archiveMode);
    if (in && out != -1) {
        const bool ok = appendFileGzipped(in, out, archivePieceSize);
        if (!ok) logError("[W3C] Could not archive " + source + " into " + target);
    }
    if (in) fclose(in);
    if (out != -1) ::close(out);
    ::remove(source.c_str());
}

// Under fileLock: closes the stream's file, shifts the copies and opens the
// file again. Returns the staged oldest copy to archive (empty for none).
uniString::utf8 rotateLocked(const uniString::utf8& fileName, size_t streamId, uniString::utf8& archiveTarget) {
    closeLocked(streamId);
    uniString::utf8 staged;
    const int n = gOptions.logrotates();
    for (int i = n; i >= 1; --i) {
        const uniString::utf8 copy = copyName(fileName, i);
        // The oldest copy is always archived, whatever the server log does.
        if (i == n && fileExists(copy.toStdString())) {
            const uniString::utf8 s = stagingName(copy);
            if (::rename(copy.c_str(), s.c_str()) == 0) {
                staged = s;
                archiveTarget = archiveName(copy, n, ZYN_logger::localTimeText("%Y_%m_%d_%H_%M_%S"));
            }
        }
        ::remove(copy.c_str());
        const uniString::utf8 from = i == 1 ? fileName : copyName(fileName, i - 1);
        ::rename(from.c_str(), copy.c_str());
    }
    if (!openLocked(fileName, streamId)) logError("[W3C] Could not open file " + pathAsOpened(fileName.toStdString()));
    return staged;
}

std::string dateTime() {
    const time_t now = ::time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", 2000 + (t.tm_year % 100), t.tm_mon + 1,
                  t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    return buf;
}

}  // namespace

uniString::utf8 copyName(const uniString::utf8& fileName, int i) {
    const std::string& name = fileName.toStdString();
    const size_t dot = name.rfind('.');
    const std::string number = "_" + stringUtil::tos(i) + ".";
    if (dot == std::string::npos) return uniString::utf8(name + number);
    return uniString::utf8(name.substr(0, dot) + number + name.substr(dot + 1));
}

uniString::utf8 archiveName(const uniString::utf8& copy, int i, const uniString::utf8& timeStamp) {
    return stringUtil::textBeforeLast(copy, "_" + stringUtil::tos(i)) + "_" + timeStamp + ".gz";
}

bool isUnloggedAgent(const uniString::utf8& userAgent) {
    const uniString::utf8 ua = stringUtil::toLower(userAgent);
    return ua == "marovia metadata puller" || ua == "marovia directory tester" ||
           ua.startsWith("marovia-to-vran message sender");
}

void rotate(const uniString::utf8& fileName, size_t streamId) {
    uniString::utf8 staged, target;
    {
        std::lock_guard<std::mutex> hold(fileLock());
        staged = rotateLocked(fileName, streamId, target);
    }
    if (!staged.empty()) archive(staged, target);
}

void open(const uniString::utf8& fileName, size_t streamId) {
    rotate(fileName, streamId);
    std::lock_guard<std::mutex> hold(fileLock());
    if (isOpenLocked(streamId)) return;
    if (openLocked(fileName, streamId)) return;
    const int err = errno;
    const char* text = std::strerror(err);
    logError("[W3C] Could not open file " + pathAsOpened(fileName.toStdString()) + " (" +
             (text && *text ? std::string(text) : stringUtil::tos(err)) + ")");
}

void close(size_t streamId) {
    std::lock_guard<std::mutex> hold(fileLock());
    closeLocked(streamId);
}

void rotateAll(const uniString::utf8& which) {
    if (!which.empty() && !(which == "w3c")) return;
    if (gOptions.w3cenable()) rotate(gOptions.w3clog(), 0);
    for (const auto& entry : gOptions.getStreamConfigs(true)) {
        const size_t id = entry.first;
        if (gOptions.streamw3clog_set(id) && !gOptions.streamw3clog(id).empty()) rotate(gOptions.streamw3clog(id), id);
    }
}

void logLine(size_t streamId, const uniString::utf8& clientAddress, const uniString::utf8& hostName,
             const uniString::utf8& title, const uniString::utf8& userAgent, uint64_t bytesSent, long seconds,
             int averageBitsPerSecond) {
    if (isUnloggedAgent(userAgent)) return;
    // Address and host name come from the peer and the resolver: encoded like
    // the other fields so that no blank or line break can split the record
    // (ordinary addresses and host names pass unchanged).
    std::string line;
    line.reserve(256);
    line += urlUtils::urlEncode(clientAddress.toStdString());
    line += ' ';
    // A listener goes on under its address until its name has come.
    line += urlUtils::urlEncode(
        addressNames::shown(clientAddress.toStdString(), hostName.toStdString(), gOptions.namelookups()));
    line += ' ';
    line += dateTime();
    line += " /stream?title=";
    line += title.empty() ? std::string("Unknown") : urlUtils::urlEncode(ZYN_logger::logExcerpt(title).toStdString());
    line += " 200 ";
    line += urlUtils::urlEncode(ZYN_logger::logExcerpt(userAgent).toStdString());
    line += ' ';
    line += stringUtil::tos(static_cast<unsigned long long>(bytesSent));
    line += ' ';
    line += stringUtil::tos(seconds);
    line += ' ';
    line += stringUtil::tos(averageBitsPerSecond);
    line += '\n';

    std::lock_guard<std::mutex> hold(fileLock());
    FILE* f = nullptr;
    auto it = files().find(streamId);
    if (it != files().end()) f = it->second;
    if (!f) {
        auto server = files().find(0);
        if (server != files().end()) f = server->second;
    }
    if (!f) return;
    if (fwrite(line.data(), 1, line.size(), f) != line.size()) logError("[W3C] Write error");
    fflush(f);
}

}  // namespace w3cLog
