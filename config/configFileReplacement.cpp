/*
 * The new content goes to a uniquely named temporary file beside the target, so the closing rename
 * stays inside one directory and swaps the name in one step. The constructor creates that file,
 * write() appends to it as often as needed, and commit() comes last. From then on fd_ is -1 and
 * the destructor has no descriptor to close, while committed_ tells it whether the temporary name
 * must still be removed.
 */
#include "config/configFileReplacement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/stringUtil.h"

configFileReplacement::configFileReplacement(const uniString::utf8& path, bool keepBackup)
    : path_(path.toStdString()), keepBackup_(keepBackup) {
    // mkostemp() overwrites the six X's in place, so it needs a writable, NUL-terminated buffer.
    std::vector<char> name(path_.begin(), path_.end());
    const std::string suffix = ".XXXXXX";
    name.insert(name.end(), suffix.begin(), suffix.end());
    name.push_back('\0');
    if (!path_.empty()) fd_ = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd_ < 0) throwRuntimeError("Cannot open config file `" + path_ + "' for writing");
    temp_ = name.data();
}

configFileReplacement::~configFileReplacement() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_ && !temp_.empty()) ::unlink(temp_.c_str());
}

void configFileReplacement::ioError() const { throwRuntimeError("I/O error writing to file " + path_); }

void configFileReplacement::write(const uniString::utf8& bytes) {
    const uint8_t* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd_, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ioError();
        p += n;
        left -= static_cast<size_t>(n);
    }
    if (!bytes.empty()) last_ = bytes.back();
    written_ += bytes.size();
}

void configFileReplacement::commit() {
    struct stat old {};
    const bool hadFile = ::stat(path_.c_str(), &old) == 0;
    if (hadFile && ::fchmod(fd_, old.st_mode & 07777) != 0) ioError();
    // The data must reach the disk before the rename, or a crash could leave the final name on
    // incomplete content.
    if (::fsync(fd_) != 0) ioError();
    const int fd = fd_;
    // Cleared before close(), so that a throw below cannot make the destructor close the same
    // number again.
    fd_ = -1;
    if (::close(fd) != 0) ioError();

    if (!keepBackup_) {
        if (::rename(temp_.c_str(), path_.c_str()) != 0) ioError();
        committed_ = true;
        return;
    }
    const std::string backup = path_ + ".backup";
    ::unlink(backup.c_str());
    // A hard link keeps the old file in place until the new one replaces it
    // in one step; where links are not possible it moves aside for a moment.
    bool movedAside = false;
    if (hadFile && ::link(path_.c_str(), backup.c_str()) != 0)
        movedAside = ::rename(path_.c_str(), backup.c_str()) == 0;
    if (::rename(temp_.c_str(), path_.c_str()) != 0) {
        if (movedAside) ::rename(backup.c_str(), path_.c_str());
        ioError();
    }
    committed_ = true;
}
