#include "server/addressListFile.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/fileUtil.h"
#include "base/logger.h"
#include "base/socketOps.h"
#include "base/stringUtil.h"
#include "config/configFileReplacement.h"

namespace addressListFile {

namespace {

// Matches a 4096-byte fgets buffer: at most 4095 bytes a piece.
constexpr size_t maxPieceSize = 4095;

struct fileCloser {
    FILE* f;
    ~fileCloser() { if (f) fclose(f); }
};

void addLine(std::vector<line>& lines, size_t number, uniString::utf8& piece) {
    // A byte-order mark is skipped wherever a line starts with one; editors
    // that add one to every file also add one to files pasted together.
    if (piece.size() >= 3 && piece[0] == 0xEF && piece[1] == 0xBB && piece[2] == 0xBF) piece.erase(0, 3);
    lines.push_back(line{number, stringUtil::stripWhitespace(piece)});
    piece.clear();
}

// "[BAN] Could not open global ban file `path' for reading", and the like.
uniString::utf8 couldNotOpen(const char* tag, const char* kind, size_t sid, const uniString::utf8& path,
                             const char* purpose) {
    return tag + ("Could not open " + label(sid)) + " " + kind + " file `" + pathAsOpened(path.toStdString()) +
           "' for " + purpose;
}

}  // namespace

bool read(const uniString::utf8& path, std::vector<line>& lines, const char* tag, const char* kind, size_t sid) {
    bool notRegular = false;
    const int fd = openRegularFile(path.toStdString(), notRegular);
    if (fd < 0) {
        if (notRegular)
            log('E', couldNotOpen(tag, kind, sid, path, "reading (not a regular file)"));
        return false;
    }
    FILE* f = fdopen(fd, "rb");
    if (!f) {
        ::close(fd);
        return false;
    }
    fileCloser closer{f};
    std::vector<line> got;
    uniString::utf8 piece;
    size_t number = 0;
    int c;
    while ((c = getc(f)) != EOF) {
        piece.push_back(static_cast<uint8_t>(c));
        if (c == '\n' || piece.size() == maxPieceSize) addLine(got, ++number, piece);
    }
    if (!piece.empty()) addLine(got, ++number, piece);
    if (ferror(f)) return false;
    lines.swap(got);
    return true;
}

bool save(const uniString::utf8& path, const std::vector<uniString::utf8>& lines, const char* tag,
          const char* kind, size_t sid) {
    // Written beside the list and renamed into place: a crash or a full disk
    // never leaves a list cut short.
    uniString::utf8 text;
    for (const uniString::utf8& l : lines) {
        text += l;
        text.push_back('\n');
    }
    const auto reason = [](int err) { return std::string(" (") + (err ? std::strerror(err) : "write failed") + ")"; };
    // Only a regular file is replaced: renaming over a device or a folder
    // would destroy it.
    struct stat existing;
    if (::lstat(path.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode)) {
        log('E', couldNotOpen(tag, kind, sid, path, "writing (not a regular file)"));
        return false;
    }
    std::unique_ptr<configFileReplacement> out;
    try {
        out = std::make_unique<configFileReplacement>(path, false);
    } catch (const std::exception&) {
        log('E', couldNotOpen(tag, kind, sid, path, "writing") + reason(errno));
        return false;
    }
    try {
        out->write(text);
        out->commit();
    } catch (const std::exception&) {
        log('E', tag + ("I/O error writing " + label(sid)) + " " + kind + " file `" + path + "'" + reason(errno));
        return false;
    }
    struct stat st;
    if (lines.empty() && ::stat(path.c_str(), &st) == 0 && st.st_size == 0) ::unlink(path.c_str());
    return true;
}

uniString::utf8 label(size_t sid) {
    if (sid == 0) return "global";
    return uniString::utf8("sid=") + stringUtil::tos(static_cast<unsigned long>(sid));
}

uint32_t resolve(const uniString::utf8& text, uniString::utf8& resolved) {
    resolved.clear();
    uint32_t address = inet_addr(text.c_str());
    if (address != INADDR_NONE) return address;
    uniString::utf8 dotted = lookUp(text);
    if (dotted.empty()) return INADDR_NONE;
    address = inet_addr(dotted.c_str());
    if (address != INADDR_NONE) resolved = dotted;
    return address;
}

uniString::utf8 lookUp(const uniString::utf8& host) {
    if (host.empty()) return {};
    return uniString::utf8(socketOps::hostNameToAddress(host.toStdString(), 0));
}

void log(char type, const uniString::utf8& text) {
    if (type == 'E')
        gLogger.log(ZYN_logger::makeErrorMessage(text));
    else if (type == 'W')
        gLogger.log(ZYN_logger::makeWarnMessage(text));
    else
        gLogger.log(ZYN_logger::makeLogMessage(text));
}

}  // namespace addressListFile
