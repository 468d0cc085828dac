#pragma once
// Thin wrappers over the POSIX file-system calls. No state, no locks; paths
// are byte strings handed straight to the system.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/uniString.h"

// True when the pattern matches at least one path.
bool globExists(const std::string& pattern);

// Paths matching pattern, unsorted. A relative pattern (not starting with
// "/", "./", "../" or two backslashes) is taken relative to baseDir, which is
// prefixed as is (callers pass it with a trailing "/"), or to "./" when empty.
std::vector<std::string> globFiles(const std::string& pattern, const std::string& baseDir);

bool fileExists(const std::string& path);
// Anything stat accepts that is not a directory.
bool isFile(const uniString::utf8& path);
// Size in bytes; 0 when stat fails, so missing and empty look alike.
int64_t fileSize(const uniString::utf8& path);

// Backslashes become slashes in place; true when any was replaced.
bool convertBackslashes(uniString::utf8& text);

// The working directory with one trailing "/"; throws when getcwd fails.
std::string currentDirectory();

// The file the system opens for path, for a log line to name: path itself
// when absolute (or empty), else joined with the working directory (a
// leading "./" dropped); path unchanged when getcwd fails.
std::string pathAsOpened(const std::string& path);

// Whole contents of a file; throws "File name is empty" or "Failed to open <path>".
std::string readFile(const std::string& path);

int unlinkFile(const uniString::utf8& path);
// Writes all length bytes, again after a partial write or an interrupt;
// false when the system refuses (errno says why).
bool writeFully(int fd, const void* data, size_t length);
FILE* openFile(const uniString::utf8& path, const char* mode);

// Opens path for reading only when it names a regular file. The open itself
// never waits (a FIFO or a device named by mistake would otherwise hold the
// caller for ever), and anything that is not a regular file is closed again:
// then -1 with notRegular set. -1 with errno set when the open fails.
int openRegularFile(const std::string& path, bool& notRegular);
