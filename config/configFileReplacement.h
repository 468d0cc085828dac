#pragma once
// A new version of a configuration file, written beside it under a temporary
// name and put in place only when complete: the file is never missing or cut
// short, whatever fails. The previous content stays as "<file>.backup".

#include <cstdint>
#include <string>

#include "base/uniString.h"

class configFileReplacement {
public:
    // Throws "Cannot open config file `<path>' for writing". Without
    // keepBackup the old file is replaced and no ".backup" copy is kept.
    explicit configFileReplacement(const uniString::utf8& path, bool keepBackup = true);
    // Without commit() the temporary file is removed and nothing changes.
    ~configFileReplacement();
    configFileReplacement(const configFileReplacement&) = delete;
    configFileReplacement& operator=(const configFileReplacement&) = delete;

    // Throws "I/O error writing to file <path>".
    void write(const uniString::utf8& bytes);
    bool empty() const { return written_ == 0; }
    uint8_t lastByte() const { return last_; }

    // Keeps the old file as the backup copy and renames the new one into
    // place, with the old file's permission bits (owner-only for a new
    // file). Throws "I/O error writing to file <path>"; the old file is then
    // still in place.
    void commit();

private:
    [[noreturn]] void ioError() const;

    std::string path_;
    bool keepBackup_;
    std::string temp_;
    int fd_ = -1;
    uint64_t written_ = 0;
    uint8_t last_ = 0;
    bool committed_ = false;
};
