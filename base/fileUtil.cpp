/*
 * Turns the results of stat, glob, getcwd, open and write into booleans, sizes, strings or
 * exceptions. Failure takes a form that differs by function: currentDirectory and readFile throw,
 * while the thin wrappers answer with false, zero, -1 or a null pointer. pathAsOpened builds on
 * currentDirectory and catches its exception, so a log line can still name the path. A descriptor
 * or FILE pointer handed out is the caller's to close.
 */
#include "base/fileUtil.h"

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace {

// Owns one glob result so every return path frees it.
class globResult {
public:
    explicit globResult(const std::string& pattern) { rc_ = ::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &g_); }
    ~globResult() { ::globfree(&g_); }
    globResult(const globResult&) = delete;
    globResult& operator=(const globResult&) = delete;
    // No match, a read error and lack of memory all give a nonzero code, so they count alike as
    // unmatched.
    bool matched() const { return rc_ == 0; }
    const glob_t& get() const { return g_; }

private:
    // Zeroed so that globfree has a null list to work on if glob fails before filling it.
    glob_t g_{};
    int rc_;
};

bool startsWith(const std::string& s, const char* p) { return s.compare(0, std::char_traits<char>::length(p), p) == 0; }

}  // namespace

bool globExists(const std::string& pattern) { return globResult(pattern).matched(); }

std::vector<std::string> globFiles(const std::string& pattern, const std::string& baseDir) {
    std::vector<std::string> result;
    if (pattern.empty()) return result;
    std::string full = pattern;
    if (!(startsWith(pattern, "\\\\") || startsWith(pattern, "/") || startsWith(pattern, "./") ||
          startsWith(pattern, "../")))
        full = (baseDir.empty() ? std::string("./") : baseDir) + pattern;
    globResult g(full);
    if (g.matched())
        for (size_t i = 0; i < g.get().gl_pathc; ++i) result.emplace_back(g.get().gl_pathv[i]);
    return result;
}

bool fileExists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

bool isFile(const uniString::utf8& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

int64_t fileSize(const uniString::utf8& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return 0;
    return static_cast<int64_t>(st.st_size);
}

bool convertBackslashes(uniString::utf8& text) {
    bool changed = false;
    for (auto& c : text)
        if (c == '\\') {
            c = '/';
            changed = true;
        }
    return changed;
}

std::string currentDirectory() {
    char buf[2048] = {0};
    // A path over 2046 characters does not fit with its terminator and ends in the exception.
    if (::getcwd(buf, sizeof(buf) - 1) == nullptr) throw std::runtime_error("Could not get current working directory");
    std::string dir(buf);
    if (dir.empty() || dir.back() != '/') dir += '/';
    return dir;
}

std::string pathAsOpened(const std::string& path) {
    if (path.empty() || path[0] == '/') return path;
    // "././a" is cut down to "a", but a bare "./" is kept.
    std::string rest = path;
    while (rest.size() > 2 && rest.compare(0, 2, "./") == 0) rest.erase(0, 2);
    try {
        return currentDirectory() + rest;
    } catch (const std::exception&) {
        return path;
    }
}

std::string readFile(const std::string& path) {
    if (path.empty()) throw std::runtime_error("File name is empty");
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("Failed to open " + path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int unlinkFile(const uniString::utf8& path) { return ::unlink(path.c_str()); }

FILE* openFile(const uniString::utf8& path, const char* mode) { return ::fopen(path.c_str(), mode); }

int openRegularFile(const std::string& path, bool& notRegular) {
    notRegular = false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    // Tested on the open descriptor, not the path, so the answer holds for the very file the
    // caller gets even if the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        notRegular = true;
        return -1;
    }
    return fd;
}

bool writeFully(int fd, const void* data, size_t length) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    size_t done = 0;
    while (done < length) {
        const ssize_t n = ::write(fd, bytes + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        // Zero counts as failure, since trying again could loop for ever. After 4 of 10 bytes are
        // written, the next call starts at offset 4 with 6 left.
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}
